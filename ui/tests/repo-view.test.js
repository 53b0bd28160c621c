// The repository view on the demo back end: it shows and acts on one folder
// at a time, and asks before it deletes or overwrites.
import { describe, expect, test, vi } from 'vitest'
import {
  answerBox,
  boxText,
  button,
  chooseMenuItem,
  fileRow,
  hold,
  messageBox,
  mockApi,
  mountApp,
  repoRow,
  settle,
  toasts,
  useFreshPage,
  versionCards,
  wrapper,
} from './support.js'

useFreshPage()

const repoId = async (name) => (await mockApi.listRepos()).find((r) => r.name === name).id
const labels = () => wrapper.findAll('.version-card .v-label').map((l) => l.text())
const title = () => wrapper.find('.repo-view .title').text()

describe('choosing another folder', () => {
  test('drops everything of the old folder at once; its late answers never land in the new one', async () => {
    await mountApp()
    const design = await repoId('设计稿')
    const docs = await repoId('项目文档')
    const filter = wrapper.find('.filter-row input')
    await filter.setValue('docs')
    await versionCards()[2].trigger('click')
    await settle()
    expect(wrapper.find('.btn-trash').text()).toBe('🗑 回收站 (2)')

    const forDesign = (id) => id === design
    const held = [hold('listFiles', forDesign), hold('listTrash', forDesign), hold('listVersions', forDesign)]
    await repoRow('设计稿').trigger('click')
    await settle()
    expect(title()).toBe('设计稿')
    expect(wrapper.findAll('.file-row')).toHaveLength(0)
    expect(versionCards()).toHaveLength(0)
    expect(wrapper.find('.btn-trash').text()).toBe('🗑 回收站')
    expect(wrapper.find('.filter-row input').element.value).toBe('')
    expect(wrapper.find('.btn-rollback').attributes('disabled')).toBeDefined()
    expect(wrapper.find('.btn-tag').attributes('disabled')).toBeDefined()
    for (const h of held) await h.release()
    expect(labels()).toEqual(['v3', 'v2', 'v1'])

    // The old folder's answers arrive after the user went on.
    const late = [hold('listFiles', (id) => id === docs), hold('listVersions', (id) => id === docs)]
    await repoRow('项目文档').trigger('click')
    await settle()
    await repoRow('设计稿').trigger('click')
    await settle()
    for (const h of late) await h.release()
    expect(title()).toBe('设计稿')
    expect(labels()).toEqual(['v3', 'v2', 'v1'])
    expect(fileRow('README.md')).toBeUndefined()

    // Actions use the new folder's own ids and numbers.
    const rollback = hold('rollback')
    await wrapper.find('.btn-rollback').trigger('click')
    await settle()
    expect(boxText()).toBe('将把整个版本库恢复到 v3 的状态。回滚前会自动创建「回滚前快照」，当前内容不会丢失。')
    await answerBox('确认回滚')
    expect(mockApi.rollback).toHaveBeenCalledWith(design, null, 3)
    await rollback.release()
  })

  test('a late history of a file chosen before does not replace the file chosen last', async () => {
    await mountApp()
    const slow = hold('listVersions', (id, path) => path === 'docs/需求说明.md')
    await fileRow('docs/需求说明.md').trigger('click')
    await settle()
    await fileRow('config.json').trigger('click')
    await settle()
    const configLabels = labels()
    await slow.release()
    expect(wrapper.find('.detail-title').text()).toBe('config.json')
    expect(labels()).toEqual(configLabels)
  })
})

test('the marker tells how the folder takes snapshots: automatic, manual only, or paused', async () => {
  await mountApp()
  const marker = () => [wrapper.find('.page-toolbar .repo-mode'), wrapper.find('.status-bar .repo-mode')]
  const shown = () => marker().map((m) => [m.text(), m.classes('live-dot')])
  expect(shown()).toEqual([
    ['自动快照中', true],
    ['监听运行中', true],
  ])
  // A folder added without automatic snapshots, paused and then resumed.
  await repoRow('工作笔记').trigger('click')
  await settle()
  expect(shown()).toEqual([
    ['监听已暂停', false],
    ['监听已暂停', false],
  ])
  await wrapper.find('.btn-pause').trigger('click')
  await settle()
  expect(shown()).toEqual([
    ['仅手动快照', false],
    ['仅手动快照', false],
  ])
  // The global switch off: no folder takes automatic snapshots.
  await wrapper
    .findAll('.side-entry')
    .find((e) => e.text() === '设置')
    .trigger('click')
  await settle()
  await wrapper.find('.settings-view .el-switch').trigger('click')
  button('保存').click()
  await settle()
  await repoRow('项目文档').trigger('click')
  await settle()
  expect(shown()).toEqual([
    ['仅手动快照', false],
    ['仅手动快照', false],
  ])
})

test('every box that deletes or overwrites starts with the focus on 取消', async () => {
  await mountApp()
  const focused = () => document.activeElement?.textContent.trim()
  const boxes = [
    ['确认回滚', () => wrapper.find('.btn-rollback').trigger('click')],
    ['移出版本跟踪', () => chooseMenuItem('.file-menu', fileRow('README.md'), '🚫 移出版本跟踪')],
    ['移除版本库', () => chooseMenuItem('.repo-menu', repoRow('设计稿'), '🚫 移除版本库（保留数据）')],
    ['移除并删除版本数据', () => chooseMenuItem('.repo-menu', repoRow('设计稿'), '🔥 移除并彻底删除版本数据')],
    [
      '彻底删除',
      async () => {
        await wrapper.find('.btn-trash').trigger('click')
        await settle()
        ;[...document.querySelectorAll('.el-dialog button')].find((b) => b.textContent.trim() === '彻底删除').click()
      },
    ],
  ]
  for (const [boxTitle, open] of boxes) {
    await open()
    await settle()
    expect(messageBox().querySelector('.el-message-box__title').textContent.trim()).toBe(boxTitle)
    expect(focused(), boxTitle).toBe('取消')
    await answerBox('取消')
  }
  expect((await mockApi.listRepos()).map((r) => r.name)).toEqual(['项目文档', '设计稿', '工作笔记'])
})

test('a failed action names what failed before the back end message', async () => {
  await mountApp()
  const osError = 'Operation not permitted (os error 1)'
  const cases = [
    [
      'rollback',
      '回滚失败：',
      async () => {
        await wrapper.find('.btn-rollback').trigger('click')
        await settle()
        await answerBox('确认回滚')
      },
    ],
    [
      'takeSnapshot',
      '快照失败：',
      async () => {
        await wrapper.find('.btn-snapshot').trigger('click')
        await settle()
        button('创建快照').click()
      },
    ],
    ['setRepoPaused', '暂停监听失败：', () => wrapper.find('.btn-pause').trigger('click')],
    ['removeTag', '移除标签失败：', () => wrapper.find('.tag-chip').trigger('click')],
  ]
  for (const [op, prefix, act] of cases) {
    const spy = vi.spyOn(mockApi, op).mockRejectedValue(osError)
    await act()
    await settle()
    expect(toasts()).toContain(prefix + osError)
    spy.mockRestore()
  }
})

test('the keyboard moves through files, versions and folders', async () => {
  await mountApp()
  const key = async (el, k) => {
    el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }))
    await settle()
  }
  const selectedFile = () => wrapper.find('.file-row.selected .file-path').text()
  const first = fileRow('README.md').element
  first.focus()
  await key(first, 'Enter')
  expect(selectedFile()).toBe('README.md')
  await key(document.activeElement, 'ArrowDown')
  expect(selectedFile()).toBe('assets/banner.jpg')
  expect(document.activeElement.querySelector('.file-path').textContent).toBe('assets/banner.jpg')
  await key(document.activeElement, 'ArrowUp')
  expect(selectedFile()).toBe('README.md')
  expect(wrapper.find('.detail-title').text()).toBe('README.md')

  const card = versionCards()[0].element
  card.focus()
  await key(card, 'ArrowDown')
  expect(wrapper.find('.version-item.selected .v-label').text()).toBe(versionCards()[1].find('.v-label').text())
  expect(document.activeElement).toBe(versionCards()[1].element)

  const row = repoRow('设计稿').element
  expect(row.tabIndex).toBe(0)
  await key(row, 'Enter')
  expect(wrapper.find('.repo-view .title').text()).toBe('设计稿')
})
