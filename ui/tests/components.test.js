// The interface against the offline demo back end: texts, dialogs, toasts.
import { expect, test } from 'vitest'
import { vi } from 'vitest'
import {
  answerBox,
  fileRow,
  hold,
  messageBox,
  mockApi,
  mountApp,
  settle,
  toasts,
  useFreshPage,
  versionCards,
  wrapper,
} from './support.js'

useFreshPage()

test('start-up selects the first folder and shows its files, history and summary', async () => {
  await mountApp()
  expect(wrapper.find('.path-pill').text()).toBe('/home/demo/文档/项目文档')
  expect(wrapper.find('.repo-row.active').text()).toContain('项目文档')
  expect(wrapper.find('.col-header .badge').text()).toBe('12 个受管 · 3 个待变更')
  expect(fileRow('README.md').find('.change-badge').text()).toBe('M')
  expect(fileRow('report.pdf').find('.change-badge').text()).toBe('D')
  expect(fileRow('docs/会议纪要.txt').find('.file-meta').text()).toMatch(/^未纳入版本 · 980 B · /)
  expect(wrapper.find('.btn-trash').text()).toBe('🗑 回收站 (2)')
  expect(wrapper.find('.version-item.selected .v-label').text()).toBe('v5')
  expect(wrapper.find('.detail-body').text()).toContain('在左侧选择文件后查看版本差异')
  expect(wrapper.find('.side-footer').text()).toMatch(/^对象去重率 [\d.]+%占用 .+ · 3 个版本库$/)
})

test('start-up asks for the storage summary only after the first file list has arrived', async () => {
  const files = hold('listFiles')
  const summary = vi.spyOn(mockApi, 'storageStats')
  await mountApp()
  expect(wrapper.find('.repo-row.active').text()).toContain('项目文档')
  expect(summary).not.toHaveBeenCalled()
  await files.release()
  expect(summary).toHaveBeenCalledTimes(1)
  expect(wrapper.find('.side-footer').text()).toMatch(/^对象去重率 /)
})

test('a snapshot shows its counts, closes the dialog and selects the new version', async () => {
  await mountApp()
  await wrapper.find('.btn-snapshot').trigger('click')
  await settle()
  const input = document.querySelector('input[placeholder="如：定稿第一版 / 提交评审前"]')
  input.value = '  提交评审前  '
  input.dispatchEvent(new Event('input'))
  ;[...document.querySelectorAll('.el-dialog button')].find((b) => b.textContent.trim() === '创建快照').click()
  await settle()
  expect(toasts()).toContain('快照 v6 完成：新增 1 · 修改 2 · 删除 0')
  expect(wrapper.find('.version-item.selected .v-label').text()).toBe('v6')
  expect(wrapper.find('.version-item.selected .card-msg').text()).toBe('💬 提交评审前')
  expect(wrapper.find('.repo-row.active .repo-count').text()).toBe('6')
})

test('rollback in file mode asks with the folder-wide seq', async () => {
  await mountApp()
  await fileRow('docs/需求说明.md').trigger('click')
  await settle()
  expect(wrapper.find('.version-col .col-title').text()).toBe('文件版本历史')
  const newest = versionCards()[0]
  expect(newest.find('.v-label').text()).toBe('v4')
  expect(newest.find('.v-global').text()).toBe('全局 v5')
  expect(wrapper.findAll('.pill')[0].text()).toBe('v3 → v4')

  await versionCards()[3].trigger('click')
  await settle()
  expect(wrapper.findAll('.pill')[0].text()).toBe('v1（首次纳入）')
  expect(wrapper.findAll('.pill')[0].attributes('title')).toBe('全局版本 v0 → v1')

  await versionCards()[0].trigger('click')
  await settle()
  await wrapper.find('.btn-rollback').trigger('click')
  await settle()
  expect(messageBox().querySelector('.el-message-box__title').textContent.trim()).toBe('确认回滚')
  expect(messageBox().querySelector('.el-message-box__message').textContent.trim()).toBe(
    '将把文件「docs/需求说明.md」恢复到 v5 的状态。回滚前会自动创建「回滚前快照」，当前内容不会丢失。',
  )
  await answerBox('确认回滚')
  expect(toasts()).toContain('内容已是目标状态，无需回滚')
})

test('a tag chip removes the tag of its own card, not of the selected one', async () => {
  await mountApp()
  const cards = versionCards()
  expect(cards[0].find('.tag-chip').text()).toBe('v1.0')
  const chip = cards[2].find('.tag-chip')
  expect(chip.text()).toBe('评审版')
  expect(chip.attributes('title')).toBe('点击移除标签 评审版')
  await chip.trigger('click')
  await settle()
  const versions = await mockApi.listVersions((await mockApi.listRepos())[0].id, null)
  expect(versions.map((v) => [v.seq, v.tags])).toEqual([
    [5, ['v1.0']],
    [4, []],
    [3, []],
    [2, []],
    [1, []],
  ])
  expect(versionCards()[2].find('.tag-chip').exists()).toBe(false)
  expect(wrapper.find('.version-item.selected .v-label').text()).toBe('v5')
})

test('untracking the selected file returns to folder mode and ignores the path', async () => {
  await mountApp()
  await fileRow('docs/需求说明.md').trigger('click')
  await settle()
  // A right click on a file closes an open folder menu and opens the file menu.
  await wrapper.findAll('.repo-row')[1].trigger('contextmenu')
  await settle()
  expect(document.querySelector('.repo-menu')).not.toBeNull()
  await fileRow('docs/需求说明.md').trigger('contextmenu')
  await settle()
  expect(document.querySelector('.repo-menu')).toBeNull()
  const item = [...document.querySelectorAll('.file-menu .ctx-item')].find((e) => e.textContent === '🚫 移出版本跟踪')
  item.click()
  await settle()
  expect(messageBox().querySelector('.el-message-box__message').textContent.trim()).toBe(
    '将移除「docs/需求说明.md」的全部版本历史并停止跟踪（文件本身不会被删除，且不会再被自动纳入）。此操作不可撤销。',
  )
  await answerBox('移除')
  expect(toasts()).toContain('已停止跟踪「docs/需求说明.md」')
  expect(wrapper.find('.version-col .col-title').text()).toBe('版本库历史')
  expect(wrapper.find('.detail-title').text()).toBe('选择文件查看差异')
  expect(fileRow('docs/需求说明.md')).toBeUndefined()
  const repoId = (await mockApi.listRepos())[0].id
  expect(await mockApi.getRepoGlobs(repoId)).toEqual(['docs/需求说明.md'])
})

test("removing a folder with its data names the data directory with the folder's separator", async () => {
  await mountApp()
  const row = wrapper.findAll('.repo-row').find((r) => r.text().includes('项目文档'))
  await row.trigger('contextmenu')
  await settle()
  ;[...document.querySelectorAll('.repo-menu .ctx-item')]
    .find((e) => e.textContent === '🔥 移除并彻底删除版本数据')
    .click()
  await settle()
  expect(messageBox().querySelector('.el-message-box__title').textContent.trim()).toBe('移除并删除版本数据')
  expect(messageBox().querySelector('.el-message-box__message').textContent.trim()).toBe(
    '将移除版本库「项目文档」并彻底删除版本数据（/home/demo/文档/项目文档/.zorvane）。文件夹中的普通文件不受影响。此操作不可撤销。',
  )
  await answerBox('确认移除')
  expect(toasts()).toContain('已移除版本库「项目文档」')
  // The selection moves to the first remaining folder.
  expect(wrapper.find('.path-pill').text()).toBe('/home/demo/设计/设计稿')
  expect(wrapper.findAll('.repo-row')).toHaveLength(2)
})
