// The component kit as the pages use it: only the Element Plus components,
// services and directive that appear in the interface, each with its own
// style sheet (and those of the pieces it is built from), in Simplified
// Chinese. Registering the whole kit would ship and parse several times as
// much script and style as the page needs on every start.
//
// A component used in a template must be listed here; its style sheet comes
// from the kit's per-component style entry (`…/style/css`), which pulls in
// the sheets it depends on.
import {
  ElButton,
  ElDialog,
  ElEmpty,
  ElIcon,
  ElInput,
  ElInputNumber,
  ElLoading,
  ElMessage,
  ElMessageBox,
  ElOption,
  ElRadioButton,
  ElRadioGroup,
  ElSelect,
  ElSlider,
  ElStep,
  ElSteps,
  ElSwitch,
  ElTable,
  ElTableColumn,
  ElTag,
  ElTooltip,
  provideGlobalConfig,
} from 'element-plus'
import zhCn from 'element-plus/es/locale/lang/zh-cn'
import 'element-plus/es/components/base/style/css'
import 'element-plus/es/components/button/style/css'
import 'element-plus/es/components/dialog/style/css'
import 'element-plus/es/components/empty/style/css'
import 'element-plus/es/components/icon/style/css'
import 'element-plus/es/components/input/style/css'
import 'element-plus/es/components/input-number/style/css'
import 'element-plus/es/components/loading/style/css'
import 'element-plus/es/components/message/style/css'
import 'element-plus/es/components/message-box/style/css'
import 'element-plus/es/components/option/style/css'
import 'element-plus/es/components/radio-button/style/css'
import 'element-plus/es/components/radio-group/style/css'
import 'element-plus/es/components/select/style/css'
import 'element-plus/es/components/slider/style/css'
import 'element-plus/es/components/step/style/css'
import 'element-plus/es/components/steps/style/css'
import 'element-plus/es/components/switch/style/css'
import 'element-plus/es/components/table/style/css'
import 'element-plus/es/components/table-column/style/css'
import 'element-plus/es/components/tag/style/css'
import 'element-plus/es/components/tooltip/style/css'

// Registered under their own names (ElButton answers to <el-button>). Some
// of these (ElOption, ElStep, ElTableColumn, the radio pieces) have an
// install function that does nothing, so they are registered directly.
export const KIT_COMPONENTS = [
  ElButton,
  ElDialog,
  ElEmpty,
  ElIcon,
  ElInput,
  ElInputNumber,
  ElOption,
  ElRadioButton,
  ElRadioGroup,
  ElSelect,
  ElSlider,
  ElStep,
  ElSteps,
  ElSwitch,
  ElTable,
  ElTableColumn,
  ElTag,
  ElTooltip,
]

// A Vue plugin: app.use(kit).
export const kit = {
  install(app) {
    for (const component of KIT_COMPONENTS) app.component(component.name, component)
    // v-loading, and the toast and box services with the app's context (its
    // locale and stacking order).
    app.use(ElLoading)
    app.use(ElMessage)
    app.use(ElMessageBox)
    provideGlobalConfig({ locale: zhCn }, app, true)
  },
}
