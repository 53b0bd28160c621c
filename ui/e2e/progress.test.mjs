// End to end: long work on the page, in Debian's Chromium against its own
// `zorvane-cli serve`. The server runs with ZORVANE_TEST_READ_DELAY_MS, the
// test seam that makes a snapshot read its files one at a time, each after
// that wait, so a small folder takes seconds on any machine, whatever its
// number of cores, and its progress can be watched and cancelled.
// Screenshots go with the others (build/e2e-screenshots/, "progress-…").
//
//   node --test ui/e2e/        (after the build: needs build/zorvane-cli)
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import readline from 'node:readline'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { CHROMIUM } from '../scripts/page-server.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const root = path.resolve(here, '..', '..')
const cli = process.env.ZORVANE_CLI ?? path.join(root, 'build', 'zorvane-cli')
const shots = process.env.ZORVANE_E2E_SHOTS ?? path.join(root, 'build', 'e2e-screenshots')

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-e2e-progress-'))
const home = path.join(tmp, 'home')
const dataHome = path.join(tmp, 'data')
const big = path.join(tmp, '大文件夹')
const FILES = 80
const env = {
  PATH: process.env.PATH,
  HOME: home,
  XDG_DATA_HOME: dataHome,
  LANG: 'C.UTF-8',
  ZORVANE_TEST_READ_DELAY_MS: '100',
}

let server
let context
let page
let url

const toast = (text) => page.locator('.el-message__content', { hasText: text })
const dialog = (title) => page.locator('.el-dialog', { has: page.locator('.el-dialog__header', { hasText: title }) })

async function shot(name) {
  fs.mkdirSync(shots, { recursive: true })
  await page.screenshot({ path: path.join(shots, `progress-${name}.png`), animations: 'disabled' })
}

// The bar's figure, once it is above `after`.
async function valueAbove(bar, after) {
  await page.waitForFunction(
    ([el, v]) => Number(el.getAttribute('aria-valuenow')) > v,
    [await bar.elementHandle(), after],
    { timeout: 60000 },
  )
  return Number(await bar.getAttribute('aria-valuenow'))
}

before(async () => {
  fs.mkdirSync(home, { recursive: true })
  fs.mkdirSync(big, { recursive: true })
  for (let i = 0; i < FILES; i++) fs.writeFileSync(path.join(big, `文件${i}.txt`), `内容 ${i}\n`.repeat(200))
  server = spawn(cli, ['serve'], { env, stdio: ['ignore', 'pipe', 'inherit'] })
  url = await new Promise((resolve, reject) => {
    readline.createInterface({ input: server.stdout }).once('line', resolve)
    server.once('exit', (code) => reject(new Error(`serve exited (${code})`)))
  })
  context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    ...CHROMIUM,
    viewport: { width: 1280, height: 820 },
    locale: 'zh-CN',
  })
  page = context.pages()[0] ?? (await context.newPage())
})

after(async () => {
  await context?.close()
  if (server && server.exitCode === null) server.kill('SIGKILL')
  fs.rmSync(tmp, { recursive: true, force: true })
})

test('a large folder added through the dialog shows the bar moving; 取消快照 ends it with no version', async () => {
  await page.goto(url)
  await page.getByText('还没有版本库').waitFor()
  await page.locator('.side-entry', { hasText: '添加版本库' }).click()
  const add = dialog('添加版本库')
  await add.getByPlaceholder('输入文件夹的完整路径，或点击右侧按钮选择目录...').fill(big)
  await add.getByRole('button', { name: '下一步' }).click()
  await add.locator('.el-switch').click() // no automatic snapshots
  await add.getByRole('button', { name: '创建并首次快照' }).click()

  const bar = add.getByRole('progressbar')
  await bar.waitFor({ timeout: 60000 })
  const first = Number(await bar.getAttribute('aria-valuenow'))
  const later = await valueAbove(bar, first)
  assert.ok(later > first)
  assert.match(await add.locator('.work-text').textContent(), /^正在快照 \d+\/\d+ 个文件 · \d+%$/)
  await shot('add-dialog')

  await add.getByRole('button', { name: '取消快照' }).click()
  await page.locator('.el-message--info', { hasText: '快照已取消' }).waitFor({ timeout: 30000 })
  assert.equal(await page.locator('.el-message--error').count(), 0)
  await add.waitFor({ state: 'hidden' })
  const listed = JSON.parse(execFileSync(cli, ['call', 'list_repos'], { env, encoding: 'utf8' }))
  assert.equal(listed.length, 1)
  assert.equal(listed[0].versionCount, 0)
  await page.locator('.repo-row', { hasText: '大文件夹' }).locator('.repo-count', { hasText: '0' }).waitFor()
})

test('a manual snapshot shows its progress in the status bar and ends with its version', async () => {
  await page.locator('.btn-snapshot').click()
  await dialog('手动快照').getByRole('button', { name: '创建快照' }).click()
  const status = page.locator('.status-bar')
  const bar = status.getByRole('progressbar')
  await bar.waitFor({ timeout: 60000 })
  await valueAbove(bar, 0)
  assert.match(await status.locator('.work-text').textContent(), /^正在快照 \d+\/\d+ 个文件 · \d+%$/)
  assert.equal(await status.getByRole('button', { name: '取消快照' }).count(), 1)
  await page.locator('.repo-row', { hasText: '大文件夹' }).locator('.repo-dot.working').waitFor() // the side bar marks it
  await dialog('手动快照').evaluate((el) => (el.style.visibility = 'hidden')) // the status bar below it
  await page.evaluate(() =>
    document.querySelectorAll('.el-overlay').forEach((el) => (el.style.background = 'transparent')),
  )
  await shot('status-bar')
  await toast(`快照 v1 完成：新增 ${FILES}`).waitFor({ timeout: 120000 })
  await bar.waitFor({ state: 'detached' })
})
