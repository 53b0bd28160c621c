// Long texts and diffs are drawn in blocks: the 1 MiB preview in blocks of
// lines laid out only in view, the 5,000-line diff built block by block after
// its first block; either way all of the content ends up on the page, in
// order and escaped.
import { afterEach, expect, test, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { kit } from '../src/kit.js'
import DiffTable from '../src/components/repo/DiffTable.vue'
import FilePreview from '../src/components/repo/FilePreview.vue'
import { mockApi, settle } from './support.js'

let mounted
afterEach(() => {
  mounted?.unmount()
  mounted = null
  vi.restoreAllMocks()
})

const TAGS = ['eq', 'add', 'del']
const diffOf = (mark, count = 5000) => ({
  path: 'src/a.ts',
  fromSeq: 1,
  toSeq: 2,
  added: 0,
  deleted: 0,
  encoding: 'UTF-8',
  truncated: true,
  missingObjects: 0,
  lines: Array.from({ length: count }, (_, i) => ({
    tag: TAGS[i % 3],
    leftNo: TAGS[i % 3] === 'add' ? null : i + 1,
    rightNo: TAGS[i % 3] === 'del' ? null : i + 1,
    text: `${mark} <b>${i}</b>`,
  })),
})
const rowTexts = () =>
  mounted
    .findAll('.diff-row')
    .map((r) => [r.classes()[1], ...r.findAll('[role=cell]').map((c) => c.element.textContent)])

test('a 5,000-line diff shows its first rows at once and all of them soon after, in order and escaped', async () => {
  mounted = mount(DiffTable, { props: { diff: diffOf('A') }, attachTo: document.body })
  expect(mounted.findAll('.diff-row')).toHaveLength(200)
  await vi.waitFor(() => expect(mounted.findAll('.diff-row')).toHaveLength(5000), { timeout: 20000 })
  const rows = rowTexts()
  expect(rows.slice(0, 3)).toEqual([
    ['eq', '1', '1', ' A <b>0</b>'],
    ['add', '', '2', '+A <b>1</b>'],
    ['del', '3', '', '-A <b>2</b>'],
  ])
  expect(rows[4999]).toEqual(['add', '', '5000', '+A <b>4999</b>'])
  expect(mounted.find('.diff-rows b').exists()).toBe(false)

  // A new diff while the old one is still being built: only the new rows.
  await mounted.setProps({ diff: diffOf('B') })
  await mounted.setProps({ diff: diffOf('C', 450) })
  await vi.waitFor(() => expect(mounted.findAll('.diff-row')).toHaveLength(450), { timeout: 20000 })
  await new Promise((r) => setTimeout(r, 50))
  expect(rowTexts().map((r) => r[3].slice(1, 2))).toEqual(Array(450).fill('C'))
})

test('a 1 MiB text is shown whole, in blocks of lines', async () => {
  const text = Array.from({ length: 13000 }, (_, i) => `${i}  第 ${i} 行：一段中文和 <i>ASCII</i> text`).join('\n')
  vi.spyOn(mockApi, 'readFile').mockResolvedValue({
    kind: 'text',
    path: 'a.txt',
    size: text.length,
    encoding: 'UTF-8',
    truncated: false,
    source: 'disk',
    text,
  })
  mounted = mount(FilePreview, {
    props: { repoId: 'r', file: { path: 'a.txt' }, version: null },
    global: { plugins: [kit] },
    attachTo: document.body,
  })
  await settle()
  const pre = mounted.find('.plain-text')
  expect(pre.element.textContent).toBe(text)
  expect(mounted.findAll('.plain-text .text-block').length).toBeGreaterThan(50)
  expect(pre.find('i').exists()).toBe(false)
})
