// The file preview against the demo back end, with answers the test chooses.
import { afterEach, expect, test, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { kit } from '../src/kit.js'
import FilePreview from '../src/components/repo/FilePreview.vue'
import { fileRow, hold, mockApi, mountApp, settle, useFreshPage, wrapper } from './support.js'

useFreshPage()

let preview
afterEach(() => {
  preview?.unmount()
  preview = null
})

const markdownRecord = (text) => ({
  kind: 'text',
  path: 'a.md',
  size: text.length,
  encoding: 'UTF-8',
  truncated: false,
  source: '3',
  text,
})

test('a click on a preview link moves the interface only for web addresses, and then into a new tab', async () => {
  vi.spyOn(mockApi, 'readFile').mockResolvedValue(
    markdownRecord('[网页](https://example.com/x) [相对](other.md) [锚点](#top) <a href="javascript:void 0">脚本</a>'),
  )
  preview = mount(FilePreview, {
    props: { repoId: 'r', file: { path: 'a.md' }, version: { seq: 3 } },
    global: { plugins: [kit] },
    attachTo: document.body,
  })
  await settle()
  const links = [...preview.element.querySelectorAll('.markdown-body a')]
  expect(links.map((a) => a.textContent)).toEqual(['网页', '相对', '锚点', '脚本'])
  const clicked = links.map((a) => {
    const ev = new MouseEvent('click', { bubbles: true, cancelable: true })
    a.dispatchEvent(ev)
    return [a.textContent, ev.defaultPrevented, a.getAttribute('target')]
  })
  expect(clicked).toEqual([
    ['网页', false, '_blank'],
    ['相对', true, null],
    ['锚点', true, null],
    ['脚本', true, null],
  ])
})

test('choosing another file in preview mode reads it once, at its own newest version', async () => {
  await mountApp()
  const repo = (await mockApi.listRepos())[0].id
  await fileRow('docs/需求说明.md').trigger('click')
  await settle()
  await wrapper
    .findAll('.mode-switch label')
    .find((b) => b.text() === '预览')
    .trigger('click')
  await settle()
  const newest = (await mockApi.listVersions(repo, 'config.json'))[0].seq
  const reads = vi.spyOn(mockApi, 'readFile')
  await fileRow('config.json').trigger('click')
  await settle()
  expect(reads.mock.calls).toEqual([[repo, 'config.json', newest]])
  expect(wrapper.find('.plain-text').text()).toContain('演示项目')
})

test('in preview mode the content is asked for before the diff, and the diff loading does not cover it', async () => {
  await mountApp()
  await fileRow('docs/需求说明.md').trigger('click')
  await settle()
  // A shown mask of the detail pane's own loading (hidden ones stay; the
  // preview has a loading of its own).
  const covered = () =>
    wrapper
      .findAll('.detail-body .el-loading-mask')
      .some((m) => !m.element.closest('.file-preview') && m.element.style.display !== 'none')
  // In diff mode the diff's loading covers the detail pane.
  const diffs = hold('getDiff')
  await fileRow('config.json').trigger('click')
  await settle()
  expect(covered()).toBe(true)
  await diffs.release()
  await wrapper
    .findAll('.mode-switch label')
    .find((b) => b.text() === '预览')
    .trigger('click')
  await settle()
  const reads = vi.spyOn(mockApi, 'readFile')
  const heldDiffs = hold('getDiff')
  const diffCalls = mockApi.getDiff.mock
  const before = diffCalls.calls.length
  await fileRow('docs/需求说明.md').trigger('click')
  await settle()
  expect(reads).toHaveBeenCalledTimes(1)
  expect(diffCalls.calls.length).toBe(before + 1)
  expect(reads.mock.invocationCallOrder[0]).toBeLessThan(diffCalls.invocationCallOrder[before])
  // The diff is still loading; the preview is shown uncovered.
  expect(covered()).toBe(false)
  expect(wrapper.find('.markdown-body').exists()).toBe(true)
  await heldDiffs.release()
})
