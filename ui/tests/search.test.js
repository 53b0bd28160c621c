// The search page on the demo back end.
import { expect, test, vi } from 'vitest'
import { button, hold, mockApi, mountApp, settle, useFreshPage, wrapper } from './support.js'

useFreshPage()

async function search(text) {
  const box = wrapper.find('.search-view .query input')
  await box.setValue(text)
  button('搜索').click()
  await settle()
}

async function openSearch() {
  await wrapper
    .findAll('.side-entry')
    .find((e) => e.text() === '全局搜索')
    .trigger('click')
  await settle()
}

test('while the first search runs no hint says to type; the highlight follows the query searched', async () => {
  await mountApp()
  await openSearch()
  const slow = hold('search')
  await search('评审')
  expect(wrapper.find('.search-view').text()).not.toContain('输入关键词开始搜索')
  await slow.release()
  const marked = () => wrapper.findAll('.snippet mark').map((m) => m.text())
  expect(marked()).toEqual(['评审'])
  await wrapper.find('.search-view .query input').setValue('下周')
  await settle()
  expect(marked()).toEqual(['评审'])
})

test('a hit opens its folder with the file selected and previewed', async () => {
  await mountApp()
  await openSearch()
  await search('logo')
  const hit = wrapper.findAll('.hit').find((h) => h.find('.hit-path').text() === 'icons/logo.svg')
  await hit.trigger('click')
  await settle()
  expect(wrapper.find('.repo-view .title').text()).toBe('设计稿')
  expect(wrapper.find('.file-row.selected .file-path').text()).toBe('icons/logo.svg')
  expect(wrapper.find('.detail-title').text()).toBe('icons/logo.svg')
  expect(wrapper.find('.mode-switch .is-active').text()).toBe('预览')
  expect(wrapper.find('.file-preview .image-wrap img').exists()).toBe(true)
})

test('results cut at the limit say so', async () => {
  await mountApp()
  await openSearch()
  const hit = (i) => ({
    repoId: 'r',
    repoName: '库',
    path: `f${i}.txt`,
    matchType: 'name',
    snippet: '',
    size: 1,
    mtime: 0,
    seq: 1,
  })
  for (const [count, note] of [
    [49, false],
    [50, true],
  ]) {
    vi.spyOn(mockApi, 'search').mockResolvedValue(Array.from({ length: count }, (_, i) => hit(i)))
    await search('f')
    expect(wrapper.findAll('.hit')).toHaveLength(count)
    expect(wrapper.find('.cut-note').exists()).toBe(note)
  }
  expect(wrapper.find('.cut-note').text()).toBe('结果较多，仅显示前 50 条，请输入更具体的关键词')
})
