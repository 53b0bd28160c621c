// Long work on the page: the progress bar in the status bar, the dialogs and
// the side bar, cancelling it, and versions recorded elsewhere — against the
// demo back end, which reports progress the way the back end does.
import { afterEach, expect, test, vi } from 'vitest'
import { demoWork } from '../demo/mock.js'
import { button, fileRow, mockApi, mountApp, repoRow, settle, useFreshPage, versionCards, wrapper } from './support.js'

useFreshPage()

// Hands out the steps of the demo's work one by one.
function stepByStep(steps) {
  const waiting = []
  demoWork.steps = steps
  demoWork.pace = () => new Promise((resolve) => waiting.push(resolve))
  return async function step() {
    await vi.waitFor(() => expect(waiting.length).toBeGreaterThan(0))
    waiting.shift()()
    await settle()
  }
}

afterEach(() => {
  demoWork.steps = 0
  demoWork.pace = () => new Promise((r) => setTimeout(r, 150))
})

const infoToasts = () =>
  [...document.querySelectorAll('.el-message--info .el-message__content')].map((e) => e.textContent.trim())
const errorToasts = () => [...document.querySelectorAll('.el-message--error')].length
const bars = () => [...document.querySelectorAll('[role="progressbar"]')]

async function openSnapshotDialog() {
  await wrapper.find('.btn-snapshot').trigger('click')
  await settle()
  button('创建快照').click()
  await settle()
}

test('a snapshot shows its progress in the status bar, the dialog and the side bar, and reaches its end', async () => {
  await mountApp()
  const step = stepByStep(4)
  await openSnapshotDialog()
  await step() // 0 of 4
  await step() // 1 of 4
  expect(wrapper.find('.status-bar').text()).toContain('正在快照 1/4 个文件 · 25%')
  expect(document.querySelector('.el-dialog .work-text').textContent).toBe('正在快照 1/4 个文件 · 25%')
  expect(bars().map((b) => b.getAttribute('aria-valuenow'))).toEqual(['25', '25'])
  expect(repoRow('项目文档').find('.repo-dot').classes()).toContain('working')
  await step()
  await step()
  expect(bars()[0].getAttribute('aria-valuenow')).toBe('75')
  await step() // done
  await vi.waitFor(() => expect(versionCards()).toHaveLength(6))
  expect(bars()).toHaveLength(0)
  expect(wrapper.find('.status-bar').text()).toContain('内容无变化不生成版本')
  expect(repoRow('项目文档').find('.repo-dot').classes()).not.toContain('working')
})

test('取消快照 ends the run with an info toast and no version', async () => {
  await mountApp()
  const step = stepByStep(6)
  await openSnapshotDialog()
  await step()
  await step()
  expect(bars().length).toBeGreaterThan(0)
  const cancel = [...document.querySelectorAll('.el-dialog .work-cancel')][0]
  expect(cancel.textContent.trim()).toBe('取消快照')
  cancel.click()
  await settle()
  await step()
  await vi.waitFor(() => expect(infoToasts()).toContain('快照已取消'))
  expect(errorToasts()).toBe(0)
  expect(bars()).toHaveLength(0)
  expect(versionCards()).toHaveLength(5)
  expect(repoRow('项目文档').find('.repo-count').text()).toBe('5')
})

// Goes through the add-folder dialog up to its 创建并首次快照.
async function addFolderThroughTheDialog() {
  ;[...document.querySelectorAll('.side-entry')].find((e) => e.textContent.includes('添加版本库')).click()
  await settle()
  button('浏览...').click()
  await settle()
  button('下一步').click()
  await settle()
  button('创建并首次快照').click()
  await settle()
}

test('the add-folder dialog shows the first snapshot’s bar; cancelled, the folder stays with no version', async () => {
  await mountApp()
  const step = stepByStep(5)
  await addFolderThroughTheDialog()
  await step()
  await step()
  const dialogBar = document.querySelector('.el-dialog [role="progressbar"]')
  expect(dialogBar.getAttribute('aria-valuenow')).toBe('20')
  expect(document.querySelector('.el-dialog .work-text').textContent).toBe('正在快照 1/5 个文件 · 20%')
  document.querySelector('.el-dialog .work-cancel').click()
  await settle()
  await step()
  await vi.waitFor(() => expect(infoToasts()).toContain('快照已取消'))
  expect(errorToasts()).toBe(0)
  await vi.waitFor(() => expect(repoRow('新建项目')).toBeTruthy())
  expect(repoRow('新建项目').find('.repo-count').text()).toBe('0')
})

test('a snapshot taken elsewhere refreshes the counts and the version list, and the selection stays', async () => {
  await mountApp()
  const id = (await mockApi.listRepos())[0].id
  await versionCards()[1].trigger('click')
  await settle()
  const chosen = versionCards()[1].find('.v-label').text()
  demoWork.external(id)
  await vi.waitFor(() => expect(versionCards()).toHaveLength(6))
  await vi.waitFor(() => expect(repoRow('项目文档').find('.repo-count').text()).toBe('6'))
  expect(wrapper.find('.status-bar').text()).toContain('累计 6 个版本')
  expect(wrapper.find('.version-item.selected .v-label').text()).toBe(chosen)
})

test('a version announced twice (its run, then the history’s follower) is fetched once', async () => {
  await mountApp()
  const id = (await mockApi.listRepos())[0].id
  const r = demoWork.external(id)
  await vi.waitFor(() => expect(versionCards()).toHaveLength(6))
  const lists = [vi.spyOn(mockApi, 'listRepos'), vi.spyOn(mockApi, 'listVersions')]
  vi.useFakeTimers()
  try {
    demoWork.emit('history-changed', { repoId: id, change: 'recorded', seq: r.seq, versions: 6 })
    vi.advanceTimersByTime(5000) // past every pause the page takes before reloading
  } finally {
    vi.useRealTimers()
  }
  await settle()
  for (const list of lists) expect(list).not.toHaveBeenCalled()
})

test('a tag set by another program shows on its card, and the version selected stays selected', async () => {
  await mountApp()
  const id = (await mockApi.listRepos())[0].id
  await versionCards()[2].trigger('click')
  await settle()
  const chosen = versionCards()[2].find('.v-label').text()
  const versionId = (await mockApi.listVersions(id, null))[2].id
  demoWork.tagElsewhere(id, versionId, '别处的标签')
  await vi.waitFor(() => expect(versionCards()[2].text()).toContain('别处的标签'))
  const selected = wrapper.find('.version-item.selected')
  expect(selected.find('.v-label').text()).toBe(chosen)
})

test('re-adding a folder that has history says so and names its latest version', async () => {
  await mountApp()
  const real = mockApi.addRepo
  vi.spyOn(mockApi, 'addRepo').mockImplementation(async (...args) => ({
    ...(await real(...args)),
    existingHistory: true,
    versionCount: 3,
  }))
  await addFolderThroughTheDialog()
  const texts = [...document.querySelectorAll('.el-message__content')].map((e) => e.textContent.trim())
  expect(texts).toContain('版本库「新建项目」已添加：沿用文件夹中已有的版本历史，最新版本 v3')
})

test('a binary file’s diff says so instead of showing garbled lines', async () => {
  await mountApp()
  await vi.waitFor(() => expect(fileRow('assets/logo.png')).toBeTruthy())
  await fileRow('assets/logo.png').trigger('click')
  await settle()
  await vi.waitFor(() => expect(wrapper.find('.detail-body').text()).toContain('二进制文件，无法显示文本差异'))
  expect(wrapper.findAll('.diff-row')).toHaveLength(0)
})

test('a folder whose stored ignore rules are invalid says why in the file column', async () => {
  vi.spyOn(mockApi, 'listFiles').mockRejectedValue('忽略规则 [abc 无效: 字符类“[”未闭合')
  await mountApp()
  await vi.waitFor(() => expect(wrapper.find('.files-error').exists()).toBe(true))
  expect(wrapper.find('.files-error').text()).toBe('忽略规则 [abc 无效: 字符类“[”未闭合')
  expect(wrapper.text()).not.toContain('暂无文件')
})
