// The file preview against the demo back end, with answers the test chooses.
import { afterEach, expect, test, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import ElementPlus from 'element-plus'
import FilePreview from '../src/components/repo/FilePreview.vue'
import { mockApi } from '../demo/mock.js'

let wrapper

async function settle() {
  for (let i = 0; i < 4; i++) {
    await flushPromises()
    await nextTick()
  }
}

afterEach(() => {
  wrapper?.unmount()
  vi.restoreAllMocks()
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
  wrapper = mount(FilePreview, {
    props: { repoId: 'r', file: { path: 'a.md' }, version: { seq: 3 } },
    global: { plugins: [ElementPlus] },
    attachTo: document.body,
  })
  await settle()
  const links = [...wrapper.element.querySelectorAll('.markdown-body a')]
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
