// The settings page on the demo back end.
import { expect, test } from 'vitest'
import { button, mockApi, mountApp, settle, useFreshPage, wrapper } from './support.js'

useFreshPage()

async function openSettings() {
  await wrapper
    .findAll('.side-entry')
    .find((e) => e.text() === '设置')
    .trigger('click')
  await settle()
}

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
