// The settings page on the demo back end.
import { expect, test, vi } from 'vitest'
import {
  answerBox,
  boxText,
  button,
  mockApi,
  mountApp,
  openSettings,
  repoRow,
  settle,
  useFreshPage,
  wrapper,
} from './support.js'

useFreshPage()

test('values the controls cannot show are kept as stored until the user changes them', async () => {
  for (const stored of [
    { debounceSecs: 60, minIntervalSecs: 120, maxAutoFileSizeMb: 2048 },
    { debounceSecs: 0, minIntervalSecs: 600, maxAutoFileSizeMb: 100 },
  ]) {
    const before = { ...(await mockApi.getSettings()), ...stored }
    await mockApi.saveSettings(before)
    await mountApp()
    await openSettings()
    expect(wrapper.find('.slider-value').text()).toBe(stored.debounceSecs + ' 秒')
    const selects = wrapper.findAll('.settings-view .el-select').map((s) => s.text())
    expect(selects.slice(0, 2)).toEqual([
      stored.minIntervalSecs === 120 ? '120 秒' : '10 分钟',
      stored.maxAutoFileSizeMb === 2048 ? '2048 MB' : '100 MB',
    ])
    // Another setting changes; the odd values go back exactly as they came.
    await wrapper.find('.hotkey input').setValue('Ctrl+Alt+K')
    button('保存').click()
    await settle()
    expect(await mockApi.getSettings()).toEqual({ ...before, manualHotkey: 'Ctrl+Alt+K' })
    wrapper.unmount()
  }
})

test('a settings page that could not load says so and cannot save', async () => {
  vi.spyOn(mockApi, 'getSettings').mockRejectedValue('permission denied')
  await mountApp()
  await openSettings()
  expect(wrapper.find('.settings-view .page-content').text()).toBe('读取设置失败：permission denied')
  expect(button('保存').disabled).toBe(true)
})

test('leaving the page with unsaved edits asks first; 取消 stays with the edits', async () => {
  await mountApp()
  await openSettings()
  // Nothing edited: leaving asks nothing.
  await repoRow('设计稿').trigger('click')
  await settle()
  expect(wrapper.find('.repo-view .title').text()).toBe('设计稿')

  await openSettings()
  await wrapper.find('.hotkey input').setValue('Ctrl+Alt+K')
  await repoRow('项目文档').trigger('click')
  await settle()
  expect(boxText()).toBe('设置有未保存的修改，离开此页将丢弃这些修改。')
  await answerBox('取消')
  expect(wrapper.find('.hotkey input').element.value).toBe('Ctrl+Alt+K')
  await wrapper
    .findAll('.side-entry')
    .find((e) => e.text() === '存储统计')
    .trigger('click')
  await settle()
  await answerBox('离开')
  expect(wrapper.find('.storage-view').exists()).toBe(true)
  expect((await mockApi.getSettings()).manualHotkey).toBe('Ctrl+Alt+S')
})

test('the global ignore-rule input keeps blanks that were not added', async () => {
  await mountApp()
  await openSettings()
  const input = wrapper.find('.settings-view .glob-input input')
  await input.setValue('   ')
  await input.trigger('keyup', { key: 'Enter' })
  expect(input.element.value).toBe('   ')
  await input.setValue(' *.bak ')
  await input.trigger('keyup', { key: 'Enter' })
  expect(input.element.value).toBe('')
  expect(wrapper.findAll('.settings-view .glob-box .el-tag').at(-1).text()).toBe('*.bak')
})
