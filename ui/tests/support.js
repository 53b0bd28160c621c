// What the interface tests share: mounting the whole page on the demo back
// end, reading toasts and boxes, and holding back answers of the demo back
// end to show what the page does while it waits.
import { afterEach, beforeEach, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { ElMessage, ElMessageBox } from 'element-plus'
import { kit } from '../src/kit.js'
import App from '../src/App.vue'
import { mockApi, resetMockData } from '../demo/mock.js'

export let wrapper

export async function settle() {
  for (let i = 0; i < 6; i++) {
    await flushPromises()
    await nextTick()
  }
}

export async function mountApp() {
  wrapper = mount(App, { global: { plugins: [kit] }, attachTo: document.body })
  await settle()
  return wrapper
}

// Resets the demo data before, and the page, its toasts and boxes after
// every test of the file that calls this.
export function useFreshPage() {
  beforeEach(() => {
    resetMockData()
  })
  afterEach(async () => {
    wrapper?.unmount()
    wrapper = null
    vi.restoreAllMocks()
    releaseHolds()
    ElMessage.closeAll()
    ElMessageBox.close()
    await settle()
    document.body.innerHTML = ''
  })
}

export const toasts = () => [...document.querySelectorAll('.el-message__content')].map((e) => e.textContent.trim())
// The box opened last (a closed one may still be fading out).
export const messageBox = () => [...document.querySelectorAll('.el-message-box')].at(-1)
export const boxText = () => messageBox().querySelector('.el-message-box__message').textContent.trim()
export async function answerBox(buttonText) {
  const button = [...messageBox().querySelectorAll('button')].find((b) => b.textContent.trim() === buttonText)
  button.click()
  await settle()
}
export const fileRow = (path) => wrapper.findAll('.file-row').find((r) => r.find('.file-path').text() === path)
export const repoRow = (name) => wrapper.findAll('.repo-row').find((r) => r.find('.repo-name').text() === name)
export const versionCards = () => wrapper.findAll('.version-card')
export const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text)

// Holds the answers of one demo operation for the calls `which` picks (all
// by default) until release() lets them through, in the order asked; calls
// after the release pass at once. The operation becomes a mock function, so
// tests can also see how it was called.
const holders = new Map()
export function hold(op, which = () => true) {
  let entry = holders.get(op)
  if (!entry) {
    entry = { original: mockApi[op], holds: [] }
    holders.set(op, entry)
    mockApi[op] = vi.fn((...args) => {
      const h = entry.holds.find((x) => x.active && x.which(...args))
      if (!h) return entry.original(...args)
      return new Promise((resolve, reject) => h.held.push(() => entry.original(...args).then(resolve, reject)))
    })
  }
  const h = { which, held: [], active: true }
  entry.holds.push(h)
  return {
    async release() {
      h.active = false
      while (h.held.length) await h.held.shift()()
      await settle()
    },
  }
}

function releaseHolds() {
  for (const [op, entry] of holders) mockApi[op] = entry.original
  holders.clear()
}

export { mockApi }

// Opens the settings page from the side bar.
export async function openSettings() {
  await wrapper
    .findAll('.side-entry')
    .find((e) => e.text() === '设置')
    .trigger('click')
  await settle()
}

// Opens a row's context menu (`menu` names it: '.repo-menu', '.file-menu')
// and chooses `item`.
export async function chooseMenuItem(menu, row, item) {
  await row.trigger('contextmenu')
  await settle()
  ;[...document.querySelectorAll(menu + ' .ctx-item')].find((e) => e.textContent.trim() === item).click()
  await settle()
}
