// Retention on the demo back end: the settings section and pruning from the
// folder menu.
import { expect, test } from 'vitest'
import {
  button,
  chooseMenuItem,
  mockApi,
  mountApp,
  openSettings,
  repoRow,
  settle,
  toasts,
  useFreshPage,
  versionCards,
  wrapper,
} from './support.js'
import { formatBytes } from '../src/utils/format.js'

useFreshPage()

test('the 版本保留 section explains the rule with its numbers and saves them with the settings', async () => {
  await mountApp()
  await openSettings()
  const section = wrapper.find('.retention')
  expect(section.find('.card-title').text()).toBe('版本保留')
  expect(section.find('.rule').text()).toBe(
    '保留最近 24 小时的全部版本，30 天内每天最新的一个，52 周内每周最新的一个，更早的每月最新的一个；已打标签的版本和最新版本始终保留',
  )
  await section.find('.retention-switch').trigger('click')
  await section.find('.keep-all input').setValue('48')
  await section.find('.keep-weekly input').setValue('8')
  await settle()
  expect(section.find('.rule').text()).toContain('保留最近 48 小时的全部版本')
  expect(section.find('.rule').text()).toContain('8 周内每周最新的一个')
  button('保存').click()
  await settle()
  expect((await mockApi.getSettings()).retention).toEqual({
    enabled: true,
    keepAllHours: 48,
    keepDailyDays: 30,
    keepWeeklyWeeks: 8,
  })
})

test('清理旧版本… shows the dry run, asks, and prunes only when confirmed', async () => {
  const settings = await mockApi.getSettings()
  await mockApi.saveSettings({
    ...settings,
    retention: { ...settings.retention, keepAllHours: 0, keepDailyDays: 0, keepWeeklyWeeks: 0 },
  })
  await mountApp()
  const folder = (await mockApi.listRepos()).find((r) => r.name === '项目文档')
  const before = versionCards().length
  const dry = await mockApi.pruneVersions(folder.id, true)
  expect(dry.removed.length).toBeGreaterThan(0)
  const dialogText = () => document.querySelector('.prune-text').textContent.trim()

  // 取消 leaves everything as it was.
  await chooseMenuItem('.repo-menu', repoRow('项目文档'), '🧹 清理旧版本…')
  expect(dialogText()).toBe(
    `将删除 ${dry.removed.length} 个旧版本，释放 ${formatBytes(dry.freedBytes)}；已打标签的版本和最新版本始终保留`,
  )
  button('取消').click()
  await settle()
  expect((await mockApi.listVersions(folder.id, null)).length).toBe(before)

  await chooseMenuItem('.repo-menu', repoRow('项目文档'), '🧹 清理旧版本…')
  button('清理').click()
  await settle()
  expect(toasts()).toContain(`已删除 ${dry.removed.length} 个旧版本，释放 ${formatBytes(dry.freedBytes)}`)
  expect(versionCards().length).toBe(before - dry.removed.length)
  const seqs = versionCards().map((c) => c.find('.v-label').text())
  for (const seq of dry.removed) expect(seqs).not.toContain('v' + seq)

  // Nothing left to prune: the dialog says so and offers nothing to confirm.
  await chooseMenuItem('.repo-menu', repoRow('项目文档'), '🧹 清理旧版本…')
  expect(dialogText()).toBe('将删除 0 个旧版本，释放 0 B；已打标签的版本和最新版本始终保留')
  expect(button('清理').disabled).toBe(true)
})
