import { ElMessageBox } from 'element-plus'

// Every box that asks before deleting or overwriting starts with the focus
// on "取消", so an Enter pressed out of habit never confirms. The kit first
// focuses the box itself (its own autofocus would pick the confirm button);
// once the kit is done placing that first focus, it moves on to the cancel
// button.
const CANCEL_CLASS = 'confirm-cancel'

function focusCancelOnOpen() {
  const onFocus = (ev) => {
    const box = ev.target instanceof Element ? ev.target.closest('.el-message-box') : null
    if (!box) return
    document.removeEventListener('focusin', onFocus, true)
    queueMicrotask(() => box.querySelector('.' + CANCEL_CLASS)?.focus())
  }
  document.addEventListener('focusin', onFocus, true)
  return () => document.removeEventListener('focusin', onFocus, true)
}

// Asks before a destructive action with a warning box. Resolves with true
// when the user confirmed; dismissing the box in any way is false.
export async function confirmAction(text, title, confirmButtonText) {
  const stop = focusCancelOnOpen()
  try {
    await ElMessageBox.confirm(text, title, {
      type: 'warning',
      confirmButtonText,
      cancelButtonText: '取消',
      cancelButtonClass: CANCEL_CLASS,
      autofocus: false,
    })
    return true
  } catch {
    return false
  } finally {
    stop()
  }
}
