// End to end: the real interface, in Debian's Chromium, against
// `zorvane-cli serve` on a temporary data directory with real folders. One
// browser and one server for the whole run; the cases follow one user's
// session in order, each building on the last. A screenshot of every page
// and dialog goes to build/e2e-screenshots/ (ZORVANE_E2E_SHOTS elsewhere),
// taken at 1280×820 (ZORVANE_E2E_VIEWPORT=1024x660 for the smallest window).
//
//   node --test ui/e2e/        (after the build: needs build/zorvane-cli)
import { test, before, after, beforeEach } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import readline from 'node:readline'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { CHROMIUM } from '../scripts/page-server.mjs'
import { png } from './png.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const root = path.resolve(here, '..', '..')
const cli = process.env.ZORVANE_CLI ?? path.join(root, 'build', 'zorvane-cli')
const shots = process.env.ZORVANE_E2E_SHOTS ?? path.join(root, 'build', 'e2e-screenshots')
// The window the page is shown in: the desktop window's size, or another
// (ZORVANE_E2E_VIEWPORT=1024x660, the window's smallest, for its screenshots).
const [WIDTH, HEIGHT] = (process.env.ZORVANE_E2E_VIEWPORT ?? '1280x820').split('x').map(Number)

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-e2e-'))
const home = path.join(tmp, 'home')
const dataHome = path.join(tmp, 'data')
const docs = path.join(tmp, '项目文档')
const notes = path.join(tmp, '笔记')
const env = { PATH: process.env.PATH, HOME: home, XDG_DATA_HOME: dataHome, LANG: 'C.UTF-8' }
const settingsFile = path.join(dataHome, 'com.zorvane.app', 'settings.json')

const ORIGINAL_NOTES = '第一行\n第二行\n第三行\n'
const HOSTILE_MARKDOWN =
  '# 说明文档\n\n正文 **加粗**。\n\n' +
  '<img src="data:image/gif;base64,AAAA" onerror="window.__pwned = 1; document.title = \'pwned\'">\n\n' +
  '<script>window.__pwned = 2</script>\n'
const SCRIPTED_HTML =
  '<!doctype html><html><body><h1>静态页面</h1>' +
  "<script>document.body.innerHTML = '脚本运行了'; parent.document.title = 'pwned'</script>" +
  '</body></html>\n'

let server // the serve process
let base // http://127.0.0.1:PORT/
let token
let port
let serverErr = ''
let context
let page
const problems = [] // console errors, page errors, policy violations, failed requests
let shotNo = 0

function write(dir, rel, content) {
  const file = path.join(dir, rel)
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, content)
}

function cliCall(command, args) {
  const out = execFileSync(cli, ['call', command, JSON.stringify(args)], { env, encoding: 'utf8' })
  return JSON.parse(out)
}

async function shot(name, on = page) {
  await on.waitForTimeout(150) // let a toast or dialog settle
  const file = path.join(shots, `${String(++shotNo).padStart(2, '0')}-${name}.png`)
  await on.screenshot({ path: file, animations: 'disabled' })
}

// Lets the page handle what has arrived and paint it: two frames.
const painted = (on = page) =>
  on.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))

const NO_TOKEN = '此页面需要 zorvane-cli serve 输出的完整地址（含令牌）才能连接本机服务'

const toast = (text) => page.locator('.el-message__content', { hasText: text })
const dialog = (title) => page.locator('.el-dialog', { has: page.locator('.el-dialog__header', { hasText: title }) })
const messageBox = (title) => page.locator('.el-message-box', { hasText: title })
const fileRow = (name) => page.locator('.file-row', { has: page.locator('.file-path', { hasText: name }) })
const repoRow = (name) => page.locator('.repo-row', { hasText: name })
const sideEntry = (name) => page.locator('.side-entry', { hasText: name })

// Shows the folder again, freshly loaded (as a user does by switching pages).
async function reopenFolder(name) {
  await sideEntry('全局搜索').click()
  await repoRow(name).click()
  await page.locator('.repo-view .title', { hasText: name }).waitFor()
}

// A raw request, so that Host and the other headers are exactly as given.
function rawRequest({ method = 'POST', path: p, headers = {}, body = '' }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: p, headers, setHost: false }, (res) => {
      res.resume()
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers }))
    })
    req.on('error', reject)
    if (body) req.write(body)
    req.end()
  })
}

before(async () => {
  // Only this file's numbered shots go: the other end-to-end files run
  // beside this one and write theirs into the same folder.
  fs.mkdirSync(shots, { recursive: true })
  for (const name of fs.readdirSync(shots)) {
    if (/^\d\d-.*\.png$/.test(name)) fs.rmSync(path.join(shots, name))
  }
  fs.mkdirSync(home, { recursive: true })
  write(docs, 'notes.txt', ORIGINAL_NOTES)
  write(docs, 'old.txt', '旧文件的内容\n')
  write(docs, '说明.md', HOSTILE_MARKDOWN)
  write(docs, 'site/page.html', SCRIPTED_HTML)
  write(docs, 'logo.png', png(64, 48))
  write(docs, 'common.txt', 'alpha 共同关键词 在文档里\n')
  write(notes, 'b.txt', 'beta 共同关键词 在笔记里\n')
  write(notes, 'scratch.bin', Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7919) % 256)))

  server = spawn(cli, ['serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] })
  server.stderr.on('data', (d) => (serverErr += d))
  const first = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: server.stdout })
    lines.once('line', resolve)
    server.once('exit', (code) => reject(new Error(`serve exited (${code}): ${serverErr}`)))
  })
  const m = /^http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64})$/.exec(first)
  assert.ok(m, `first line of serve: ${first}`)
  port = Number(m[1])
  token = m[2]
  base = `http://127.0.0.1:${port}/`

  context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    ...CHROMIUM,
    viewport: { width: WIDTH, height: HEIGHT },
    locale: 'zh-CN',
  })
  page = context.pages()[0] ?? (await context.newPage())
  // Expected: the HTML preview's script, which the frame's sandbox blocks.
  const expected = [/Blocked script execution in 'about:srcdoc'/]
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !expected.some((re) => re.test(msg.text()))) problems.push(msg.text())
  })
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`)
  })
  await page.addInitScript(() =>
    document.addEventListener('securitypolicyviolation', (e) =>
      console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}`),
    ),
  )
})

// Toasts of the step before would cover this step's dialogs in the
// screenshots; they are hidden (the kit removes them a few seconds later).
beforeEach(async () => {
  await page
    ?.locator('.el-message')
    .evaluateAll((els) => els.forEach((el) => (el.style.visibility = 'hidden')))
    .catch(() => {})
})

after(async () => {
  await context?.close()
  if (server && server.exitCode === null) server.kill('SIGKILL')
  fs.rmSync(tmp, { recursive: true, force: true })
})

test('opens from the printed address and drops the token from the address bar', async () => {
  await page.goto(`${base}?token=${token}`)
  await page.getByText('还没有版本库').waitFor()
  assert.equal(page.url(), base)
  assert.equal(await page.title(), 'Zorvane')
  await shot('empty')
})

test('adds a folder by typing its path and takes the first snapshot', async () => {
  await sideEntry('添加版本库').click()
  const add = dialog('添加版本库')
  await add.getByPlaceholder('输入文件夹的完整路径，或点击右侧按钮选择目录...').fill(docs)
  await shot('add-folder-step-1')
  await add.getByRole('button', { name: '下一步' }).click()
  await add.locator('.el-switch').click() // no automatic snapshots: the versions stay the test's own
  await shot('add-folder-step-2')
  await add.getByRole('button', { name: '创建并首次快照' }).click()
  await toast('版本库「项目文档」创建完成，首次快照 v1').waitFor()
  await repoRow('项目文档').waitFor()
  await fileRow('notes.txt').waitFor()
  await shot('folder-added')
})

test('shows changes as M, A and D, and snapshots them by hand with the counts', async () => {
  write(docs, 'notes.txt', '第一行\n第二行（修改）\n第三行\n')
  write(docs, 'new.txt', '新文件\n')
  fs.rmSync(path.join(docs, 'old.txt'))
  await reopenFolder('项目文档')
  for (const [name, badge] of [
    ['notes.txt', 'M'],
    ['new.txt', 'A'],
    ['old.txt', 'D'],
  ]) {
    assert.equal(await fileRow(name).locator('.change-badge').textContent(), badge, name)
  }
  assert.equal(await fileRow('common.txt').locator('.change-badge').count(), 0)
  await shot('changes-badges')

  await page.locator('.btn-snapshot').click()
  const snap = dialog('手动快照')
  // The dialog puts the focus in its first field.
  await page.waitForFunction(() => document.activeElement?.placeholder === '如：定稿第一版 / 提交评审前')
  await snap.getByPlaceholder('如：定稿第一版 / 提交评审前').fill('第二版')
  await shot('snapshot-dialog')
  await snap.getByRole('button', { name: '创建快照' }).click()
  await toast('快照 v2 完成：新增 1 · 修改 1 · 删除 1').waitFor()
  await page.locator('.card-msg', { hasText: '第二版' }).waitFor()
  // What is recorded is no longer a change; a deleted file stays listed as
  // deleted while the latest version says so.
  assert.deepEqual(await page.locator('.change-badge').allTextContents(), ['D'])
  assert.equal(await fileRow('old.txt').locator('.change-badge').textContent(), 'D')
  await shot('snapshot-taken')
})

test("opens a file's history and its diff", async () => {
  await fileRow('notes.txt').click()
  await page.locator('.col-title', { hasText: '文件版本历史' }).waitFor()
  await page.locator('.diff-table').waitFor()
  assert.equal(await page.locator('.version-card').count(), 2)
  const rows = await page
    .locator('.diff-table .diff-row')
    .evaluateAll((rs) =>
      rs.map((r) => [r.classList[1], ...[...r.querySelectorAll('[role=cell]')].map((c) => c.textContent)]),
    )
  assert.deepEqual(rows, [
    ['eq', '1', '1', ' 第一行'],
    ['del', '2', '', '-第二行'],
    ['add', '', '2', '+第二行（修改）'],
    ['eq', '3', '3', ' 第三行'],
  ])
  assert.deepEqual(await page.locator('.detail-header .pill').allTextContents(), ['v1 → v2', '+1', '-1', 'UTF-8'])
  // The text can be selected and copied, the line numbers stay out of it.
  const selectable = await page
    .locator('.diff-table .diff-row')
    .first()
    .evaluate((row) => [...row.children].map((c) => getComputedStyle(c).userSelect))
  assert.deepEqual(selectable, ['none', 'none', 'text'])
  await shot('file-history-diff')
})

test('previews Markdown without running what it hides', async () => {
  const seen = problems.length
  await fileRow('说明.md').click()
  await page.locator('.mode-switch').getByText('预览').click()
  const md = page.locator('.markdown-body')
  await md.locator('h1', { hasText: '说明文档' }).waitFor()
  await md.locator('img').waitFor({ state: 'attached' })
  await page.waitForTimeout(200) // a broken image's error event would have fired
  assert.equal(await md.locator('[onerror], script').count(), 0)
  assert.equal(await page.evaluate(() => window.__pwned), undefined)
  assert.equal(await page.title(), 'Zorvane')
  // The sanitiser parses the text in an inert document of its own; the
  // browser checks the handler there against the page's policy, which
  // blocks it (and says so), before the sanitiser drops it.
  const reported = problems.splice(seen)
  assert.ok(
    reported.every((p) => /inline event handler|policy violation: script-src-attr inline/.test(p)),
    reported.join('\n'),
  )
  await shot('preview-markdown')
})

test('a previewed Markdown file stays inside its pane and its links never move the page', async () => {
  write(
    docs,
    '链接.md',
    '# 链接\n\n<style>.sidebar { display: none }</style>\n\n' +
      '<div class="el-overlay">想盖住整个窗口</div>\n\n' +
      `[本机的另一页](http://127.0.0.1:${port}/?from=preview) [相对链接](说明.md)\n`,
  )
  await reopenFolder('项目文档')
  await fileRow('链接.md').click()
  await page.locator('.mode-switch').getByText('预览').click()
  const md = page.locator('.markdown-body')
  await md.locator('h1', { hasText: '链接' }).waitFor()
  assert.ok(await page.locator('.sidebar').isVisible(), 'the preview restyled the page')
  const pane = await page.locator('.detail-body').boundingBox()
  const overlay = await md.locator('.el-overlay').boundingBox()
  assert.ok(
    overlay.x >= pane.x && overlay.y >= pane.y && overlay.x + overlay.width <= pane.x + pane.width + 0.5,
    `drawn at ${JSON.stringify(overlay)}, outside ${JSON.stringify(pane)}`,
  )
  await shot('preview-markdown-contained')
  // Inside its pane the overlay still covers the links: out of the way.
  await md.locator('.el-overlay').evaluate((el) => el.remove())

  const where = page.url()
  await md.getByText('相对链接').click()
  await md.getByText('本机的另一页').waitFor()
  assert.equal(page.url(), where)
  const [tab] = await Promise.all([context.waitForEvent('page'), md.getByText('本机的另一页').click()])
  assert.notEqual(tab, page)
  await tab.waitForURL(/\/\?from=preview$/)
  assert.equal(await tab.evaluate(() => window.opener), null)
  await tab.close()
  assert.equal(page.url(), where)
  assert.equal(await page.title(), 'Zorvane')
  // The file never entered the history: gone, it leaves no trace.
  fs.rmSync(path.join(docs, '链接.md'))
})

test('previews HTML in a sandboxed frame whose script does not run', async () => {
  await fileRow('site/page.html').click()
  const frame = page.locator('iframe.html-frame')
  await frame.waitFor()
  assert.equal(await frame.getAttribute('sandbox'), '')
  const body = page.frameLocator('iframe.html-frame').locator('body')
  await body.locator('h1', { hasText: '静态页面' }).waitFor()
  assert.equal(await body.innerText(), '静态页面')
  assert.equal(await page.title(), 'Zorvane')
  await shot('preview-html')
})

test('previews an image', async () => {
  await fileRow('logo.png').click()
  const img = page.locator('.image-wrap img')
  await img.waitFor()
  await page.waitForFunction(() => document.querySelector('.image-wrap img')?.complete)
  assert.deepEqual(await img.evaluate((el) => [el.naturalWidth, el.naturalHeight]), [64, 48])
  await shot('preview-image')
})

test('a tall image fits in the pane', async () => {
  write(docs, 'tall.png', png(200, 2400))
  await reopenFolder('项目文档')
  await fileRow('tall.png').click()
  await page.locator('.mode-switch').getByText('预览').click()
  await page.waitForFunction(() => document.querySelector('.image-wrap img')?.complete)
  const pane = await page.locator('.detail-body').boundingBox()
  const img = await page.locator('.image-wrap img').boundingBox()
  assert.ok(
    img.y >= pane.y && img.y + img.height <= pane.y + pane.height,
    `${JSON.stringify(img)} in ${JSON.stringify(pane)}`,
  )
  assert.ok(Math.abs(img.width / img.height - 200 / 2400) < 0.01, 'the image keeps its proportions')
  await shot('preview-tall-image')
  // The file never entered the history: gone, it leaves no trace.
  fs.rmSync(path.join(docs, 'tall.png'))
  await reopenFolder('项目文档')
})

test('a long text previews whole: it scrolls to its last line and selects as one text', async () => {
  const lines = Array.from(
    { length: 1500 },
    (_, i) => `第 ${i + 1} 行 line ${i + 1}` + (i % 7 ? '' : ' 长行'.repeat(40)),
  )
  const text = lines.join('\n') + '\n'
  write(docs, 'long.txt', text)
  await reopenFolder('项目文档')
  await fileRow('long.txt').click()
  await page.locator('.mode-switch').getByText('预览').click()
  const pre = page.locator('.preview-body .plain-text')
  await pre.getByText('第 1 行 line 1', { exact: false }).first().waitFor()
  // The text is drawn in blocks; selected whole, it is the file's text.
  assert.ok((await pre.locator('.text-block').count()) > 1)
  const selected = await pre.evaluate((el) => {
    const range = document.createRange()
    range.selectNodeContents(el)
    getSelection().removeAllRanges()
    getSelection().addRange(range)
    const s = getSelection().toString()
    getSelection().removeAllRanges()
    return s
  })
  assert.equal(selected.replace(/\n$/, ''), text.replace(/\n$/, ''))
  // Scrolled to the end (again while blocks coming into view find their
  // real height), the last line is painted inside the pane.
  const last = pre.locator('.text-block').last()
  await page.waitForFunction(() => {
    const body = document.querySelector('.preview-body')
    body.scrollTop = body.scrollHeight
    const pane = body.getBoundingClientRect()
    const end = document.querySelector('.plain-text .text-block:last-child').getBoundingClientRect()
    return end.bottom > pane.top && end.bottom <= pane.bottom
  })
  assert.match(await last.textContent(), /第 1500 行 line 1500\n$/)
  await shot('preview-long-text-end')
  fs.rmSync(path.join(docs, 'long.txt'))
  await reopenFolder('项目文档')
})

test('rolls a file back after the confirmation and the old content is on disk', async () => {
  await fileRow('notes.txt').click()
  await page.locator('.mode-switch').getByText('差异').click()
  await page.locator('.version-card').last().click()
  await page.locator('.btn-rollback').click()
  const box = messageBox('确认回滚')
  await box.getByText('将把文件「notes.txt」恢复到 v1 的状态').waitFor()
  await shot('rollback-confirm')
  await box.getByRole('button', { name: '确认回滚' }).click()
  await toast(/^回滚完成，已生成快照 v3$/).waitFor()
  assert.equal(fs.readFileSync(path.join(docs, 'notes.txt'), 'utf8'), ORIGINAL_NOTES)
  await shot('rolled-back')
})

test('restores a deleted file from the trash dialog', async () => {
  await page.locator('.btn-trash', { hasText: '回收站 (1)' }).click()
  const trash = dialog('回收站 · 已删除文件')
  await trash.locator('.el-table__row', { hasText: 'old.txt' }).waitFor()
  await shot('trash-dialog')
  await trash.getByRole('button', { name: '恢复' }).click()
  await toast('已恢复「old.txt」').waitFor()
  assert.equal(fs.readFileSync(path.join(docs, 'old.txt'), 'utf8'), '旧文件的内容\n')
  await fileRow('old.txt').waitFor()
  await shot('restored')
})

test('tags a version and removes the tag by its chip', async () => {
  await page.locator('.file-badge').click() // back to the folder's history
  await page.locator('.col-title', { hasText: '版本库历史' }).waitFor()
  await page.locator('.btn-tag').click()
  const tag = dialog('打标签')
  await tag.getByPlaceholder('如：v1.0 / 交付客户版').fill('交付版')
  await shot('tag-dialog')
  await tag.getByRole('button', { name: '保存' }).click()
  await toast('标签「交付版」已添加').waitFor()
  const chip = page.locator('.tag-chip', { hasText: '交付版' })
  await chip.waitFor()
  await shot('tagged')
  await chip.click()
  await chip.waitFor({ state: 'detached' })
})

test('shows the folder menu, its ignore-rule dialog and the removal question', async () => {
  await repoRow('项目文档').click({ button: 'right' })
  await page.locator('.repo-menu').waitFor()
  await shot('folder-menu')
  await page.locator('.repo-menu .ctx-item', { hasText: '编辑忽略规则' }).click()
  const globs = dialog('忽略规则 · 项目文档')
  await globs.waitFor()
  await shot('ignore-rules-dialog')
  await globs.getByRole('button', { name: '取消' }).click()
  await repoRow('项目文档').click({ button: 'right' })
  await page.locator('.repo-menu .ctx-item', { hasText: '移除版本库（保留数据）' }).click()
  const remove = messageBox('移除版本库')
  await remove.waitFor()
  await shot('remove-folder-confirm')
  await remove.getByRole('button', { name: '取消' }).click()
  await remove.waitFor({ state: 'detached' })
  await repoRow('项目文档').waitFor()
})

test('an invalid ignore rule is refused with the walk’s reason, and nothing is saved', async () => {
  const docsId = cliCall('list_repos', {}).find((r) => r.name === '项目文档').id
  const stored = cliCall('get_repo_globs', { repoId: docsId })
  await repoRow('项目文档').click({ button: 'right' })
  await page.locator('.repo-menu .ctx-item', { hasText: '编辑忽略规则' }).click()
  const globs = dialog('忽略规则 · 项目文档')
  const input = globs.getByPlaceholder('输入 glob 后回车')
  await input.fill('[abc')
  await input.press('Enter')
  await globs.getByRole('button', { name: '保存' }).click()
  await toast('忽略规则 [abc 无效: 字符类“[”未闭合').waitFor()
  await shot('ignore-rule-refused')
  assert.deepEqual(cliCall('get_repo_globs', { repoId: docsId }), stored)
  await globs.getByRole('button', { name: '取消' }).click()
  await globs.waitFor({ state: 'hidden' })
  await fileRow('notes.txt').waitFor()
})

let notesId
test('a folder added with zorvane-cli call appears without a reload', async () => {
  await page.evaluate(() => (window.__samePage = true))
  notesId = cliCall('add_repo', { path: notes, name: '', autoSnapshot: false, extraGlobs: [] }).id
  await repoRow('笔记').waitFor({ timeout: 15000 })
  assert.equal(await page.evaluate(() => window.__samePage), true)
  await shot('folder-from-elsewhere')
})

test('versions and tags recorded by another process reach the open page', async () => {
  await repoRow('项目文档').click()
  await page.locator('.col-title', { hasText: '版本库历史' }).waitFor()
  const docsId = cliCall('list_repos', {}).find((r) => r.name === '项目文档').id
  const before = cliCall('list_versions', { repoId: docsId, filePath: null })
  const count = before.length
  await page.locator('.version-card').first().waitFor()
  // An older version selected by the user stays selected through it all.
  await page.locator('.version-card').nth(1).click()
  const chosen = `v${before[1].seq}`
  await page.locator('.version-item.selected .v-label', { hasText: chosen }).waitFor()

  write(docs, 'elsewhere.txt', '另一个进程写的\n')
  const snap = cliCall('take_snapshot', { repoId: docsId, message: '命令行快照', includeLarge: false })
  assert.equal(snap.seq, before[0].seq + 1)
  await page.locator('.card-msg', { hasText: '命令行快照' }).waitFor({ timeout: 5000 })
  await repoRow('项目文档')
    .locator('.repo-count', { hasText: String(count + 1) })
    .waitFor({ timeout: 5000 })
  await page.locator('.status-bar', { hasText: `累计 ${count + 1} 个版本` }).waitFor({ timeout: 5000 })
  await fileRow('elsewhere.txt').waitFor()
  assert.equal(await page.locator('.version-item.selected .v-label').textContent(), chosen)

  cliCall('set_tag', { repoId: docsId, versionId: before[1].id, name: '别处的标签' })
  await page.locator('.version-item.selected .tag-chip', { hasText: '别处的标签' }).waitFor({ timeout: 5000 })
  await shot('history-from-elsewhere')
  cliCall('remove_tag', { repoId: docsId, versionId: before[1].id, name: '别处的标签' })
  await page.locator('.tag-chip', { hasText: '别处的标签' }).waitFor({ state: 'detached', timeout: 5000 })
})

test('choosing another folder shows nothing of the old one, and acts only on the new one', async () => {
  await repoRow('项目文档').click()
  await page.locator('.version-card').nth(1).click()
  await page.locator('.filter-row input').fill('txt')
  // The new folder's lists are held back until the page has been looked at.
  let release
  const gate = new Promise((r) => (release = r))
  let asked
  const held = new Promise((r) => (asked = r))
  await page.route('**/api/invoke/list_*', async (route) => {
    if (route.request().postDataJSON()?.repoId === notesId) {
      asked()
      await gate
    }
    await route.continue()
  })
  await repoRow('笔记').click()
  await held
  await page.locator('.repo-view .title', { hasText: '笔记' }).waitFor()
  assert.equal(await page.locator('.version-card').count(), 0)
  assert.equal(await page.locator('.file-row').count(), 0)
  assert.equal(await page.locator('.filter-row input').inputValue(), '')
  assert.ok(await page.locator('.btn-rollback').isDisabled())
  assert.ok(await page.locator('.btn-tag').isDisabled())
  assert.equal(await page.locator('.btn-trash').textContent(), '🗑 回收站')
  await shot('folder-switch-waiting')
  release()
  await fileRow('b.txt').waitFor()
  await page.locator('.version-card').first().waitFor()
  await page.unroute('**/api/invoke/list_*')
  assert.deepEqual(await page.locator('.version-card .v-label').allTextContents(), ['v1'])

  // The rollback question names the new folder's version, and its focus is
  // on 取消: Enter closes it without rolling anything back.
  await page.locator('.btn-rollback').click()
  const box = messageBox('确认回滚')
  await box.getByText('将把整个版本库恢复到 v1 的状态').waitFor()
  assert.equal(await page.evaluate(() => document.activeElement?.textContent.trim()), '取消')
  await shot('rollback-confirm-focus-cancel')
  await page.keyboard.press('Enter')
  await box.waitFor({ state: 'hidden' })
  assert.equal(cliCall('list_versions', { repoId: notesId, filePath: null }).length, 1)

  // A slow answer for the folder left behind never lands in the one shown.
  let releaseOld
  const oldGate = new Promise((r) => (releaseOld = r))
  let oldAsked
  const oldHeld = new Promise((r) => (oldAsked = r))
  await page.route('**/api/invoke/list_files', async (route) => {
    if (route.request().postDataJSON()?.repoId !== notesId) {
      oldAsked()
      await oldGate
    }
    await route.continue()
  })
  await repoRow('项目文档').click()
  await oldHeld
  await repoRow('笔记').click()
  await fileRow('b.txt').waitFor()
  await page.locator('.version-card').first().waitFor()
  const late = page.waitForResponse((r) => r.url().endsWith('/api/invoke/list_files'))
  releaseOld()
  await late
  await painted()
  await page.unroute('**/api/invoke/list_files')
  assert.equal(await page.locator('.repo-view .title').textContent(), '笔记')
  assert.deepEqual(await page.locator('.file-path').allTextContents(), ['b.txt', 'scratch.bin'])
  assert.deepEqual(await page.locator('.version-card .v-label').allTextContents(), ['v1'])
})

test('a page opened without its token says only how to open it; the served script holds no demo data', async () => {
  const wrong = token.replace(/.$/, (c) => (c === '0' ? '1' : '0'))
  for (const address of [base, `${base}?token=${wrong}`]) {
    const other = await context.newPage()
    await other.goto(address)
    await other.getByText(NO_TOKEN, { exact: true }).waitFor()
    assert.equal(await other.locator('button, input, a, [tabindex], .sidebar, .repo-row').count(), 0, address)
    if (address === base) await shot('no-token', other)
    await other.close()
  }
  const script = await (await fetch(`${base}assets/index.js`)).text()
  for (const demo of ['工作笔记', '设计稿', '演示数据', '/home/demo/']) assert.ok(!script.includes(demo), demo)
})

test('searches across both folders with highlighted snippets', async () => {
  await sideEntry('全局搜索').click()
  await page.getByPlaceholder('搜索文件名或文件内容...').fill('共同关键词')
  await page.getByPlaceholder('搜索文件名或文件内容...').press('Enter')
  const hits = page.locator('.hit')
  await hits.nth(1).waitFor()
  const found = await hits.evaluateAll((els) =>
    els.map((el) => [
      el.querySelector('.hit-path').textContent,
      el.querySelector('.el-tag').textContent,
      el.querySelector('.snippet mark')?.textContent,
    ]),
  )
  assert.deepEqual(found.sort(), [
    ['b.txt', '笔记', '共同关键词'],
    ['common.txt', '项目文档', '共同关键词'],
  ])
  await shot('search')
})

test('cleans up unreferenced objects from the storage page', async () => {
  cliCall('untrack_file', { repoId: notesId, path: 'scratch.bin' }) // its content is now unreferenced
  await sideEntry('存储统计').click()
  const row = page.locator('.table-card .el-table__row', { hasText: '笔记' })
  await row.waitFor()
  await shot('storage')
  await row.getByRole('button', { name: '清理' }).click()
  const box = messageBox('清理无引用对象')
  await box.waitFor()
  await shot('clean-up-confirm')
  await box.getByRole('button', { name: '开始清理' }).click()
  await toast(/^清理完成，释放 \d+(\.\d)? (B|KB)$/).waitFor()
  await shot('cleaned-up')
})

test('saves the settings into settings.json', async () => {
  await sideEntry('设置').click()
  const hotkey = page.getByPlaceholder('如 Ctrl+Alt+S')
  await hotkey.waitFor()
  await shot('settings')
  await hotkey.fill('Ctrl+Alt+Z')
  const glob = page.locator('.settings-view').getByPlaceholder('输入 glob 后回车')
  await glob.fill('*.bak')
  await glob.press('Enter')
  await page.locator('.option-row', { hasText: '旧版本压缩存储' }).locator('.el-switch').click()
  await page.locator('.option-row', { hasText: '最小快照间隔' }).locator('.el-select').click()
  await page.locator('.el-select-dropdown__item:visible', { hasText: '30 分钟' }).click()
  await shot('settings-changed')
  await page.locator('.settings-view .page-toolbar').getByRole('button', { name: '保存' }).click()
  await toast('设置已保存').waitFor()
  const saved = JSON.parse(fs.readFileSync(settingsFile, 'utf8'))
  assert.equal(saved.manualHotkey, 'Ctrl+Alt+Z')
  assert.equal(saved.compressEnabled, false)
  assert.equal(saved.minIntervalSecs, 1800)
  assert.ok(saved.globalGlobs.includes('*.bak'))
  await shot('settings-saved')
})

test('a very long folder name is cut and the buttons stay reachable; a long error wraps', async () => {
  const longName = '一个名字非常非常长的版本库用来检查工具栏的布局'.repeat(4)
  const dir = path.join(tmp, 'long')
  write(dir, 'a.txt', 'a\n')
  cliCall('add_repo', { path: dir, name: longName, autoSnapshot: false, extraGlobs: [] })
  await repoRow(longName).click()
  const title = page.locator('.repo-view .page-toolbar .title')
  await title.waitFor()
  assert.equal(await title.getAttribute('title'), longName)
  assert.ok(await title.evaluate((el) => el.scrollWidth > el.clientWidth), 'the name is cut')
  for (const button of ['.btn-open', '.btn-trash', '.btn-snapshot', '.btn-pause']) {
    const box = await page.locator(button).boundingBox()
    assert.ok(box.x >= 0 && box.x + box.width <= WIDTH, `${button} at ${JSON.stringify(box)}`)
  }
  await shot('long-folder-name')

  await sideEntry('添加版本库').click()
  const add = dialog('添加版本库')
  const missing = '/没有这个目录/' + 'x'.repeat(300)
  await add.getByPlaceholder('输入文件夹的完整路径，或点击右侧按钮选择目录...').fill(missing)
  await add.getByRole('button', { name: '下一步' }).click()
  await add.getByRole('button', { name: '创建并首次快照' }).click()
  const error = toast('添加版本库失败：目录不存在: ' + missing)
  await error.waitFor()
  const box = await page.locator('.el-message', { has: error }).boundingBox()
  assert.ok(box.x >= 0 && box.x + box.width <= WIDTH, `toast at ${JSON.stringify(box)}`)
  assert.ok(await error.evaluate((el) => el.scrollWidth <= el.clientWidth), 'the text stays inside its toast')
  await shot('long-error')
  await add.getByRole('button', { name: '取消' }).click()
})

test('at the smallest window size a diff and a preview keep readable room', async () => {
  await page.setViewportSize({ width: 1024, height: 660 })
  try {
    await repoRow('项目文档').click()
    await fileRow('notes.txt').click()
    await page.locator('.mode-switch').getByText('差异').click()
    await page.locator('.diff-table').waitFor()
    const width = (await page.locator('.detail-body').boundingBox()).width
    assert.ok(width >= 340, `the detail pane is ${width} px wide`)
    await shot('small-window-diff')
    const seen = problems.length
    await fileRow('说明.md').click()
    await page.locator('.mode-switch').getByText('预览').click()
    await page.locator('.markdown-body h1').waitFor()
    await shot('small-window-preview')
    // The sanitiser's own parse of this file's handler is reported (see the
    // Markdown preview above); nothing else may be.
    const reported = problems.splice(seen)
    assert.ok(
      reported.every((p) => /inline event handler|policy violation: script-src-attr inline/.test(p)),
      reported.join('\n'),
    )
    await sideEntry('设置').click()
    await page.getByPlaceholder('如 Ctrl+Alt+S').waitFor()
    await shot('small-window-settings')
    await repoRow('项目文档').click()
  } finally {
    await page.setViewportSize({ width: WIDTH, height: HEIGHT })
  }
})

test('thins old versions: the 版本保留 settings, then 清理旧版本… from the folder menu', async () => {
  // Everything older than this hour's newest version, month by month: all
  // of this session's versions but the latest are old enough to go.
  await sideEntry('设置').click()
  const section = page.locator('.retention')
  await section.waitFor()
  for (const field of ['.keep-all', '.keep-daily', '.keep-weekly']) {
    const input = section.locator(field + ' input')
    await input.fill('0')
    await input.press('Tab')
  }
  await section.locator('.rule', { hasText: '保留最近 0 小时的全部版本，0 天内每天最新的一个，0 周内' }).waitFor()
  await shot('retention-settings')
  await page.locator('.settings-view .page-toolbar').getByRole('button', { name: '保存' }).click()
  await toast('设置已保存').waitFor()
  const saved = JSON.parse(fs.readFileSync(settingsFile, 'utf8'))
  assert.deepEqual(saved.retention, { enabled: false, keepAllHours: 0, keepDailyDays: 0, keepWeeklyWeeks: 0 })

  await repoRow('项目文档').click()
  const cards = page.locator('.version-card')
  await cards.first().waitFor()
  const before = await cards.count()
  const docsId = cliCall('list_repos', {}).find((r) => r.name === '项目文档').id
  const dry = cliCall('prune_versions', { repoId: docsId, dryRun: true })
  assert.ok(dry.removed.length > 0)

  await repoRow('项目文档').click({ button: 'right' })
  await page.locator('.repo-menu .ctx-item', { hasText: '清理旧版本…' }).click()
  const prune = dialog('清理旧版本 · 项目文档')
  const question = new RegExp(
    `^将删除 ${dry.removed.length} 个旧版本，释放 \\d+(\\.\\d+)? (B|KB|MB)；已打标签的版本和最新版本始终保留$`,
  )
  await prune.locator('.prune-text', { hasText: question }).waitFor()
  await page.waitForFunction(() => document.activeElement?.textContent.trim() === '取消')
  await shot('prune-dialog')
  await prune.getByRole('button', { name: '清理' }).click()
  await toast(new RegExp(`^已删除 ${dry.removed.length} 个旧版本，释放 `)).waitFor()
  await page.waitForFunction(
    (n) => document.querySelectorAll('.version-card').length === n,
    before - dry.removed.length,
  )
  await shot('pruned')
  const left = cliCall('list_versions', { repoId: docsId, filePath: null }).map((v) => v.seq)
  for (const seq of dry.removed) assert.ok(!left.includes(seq), `v${seq} is gone`)
  execFileSync(cli, ['verify', docsId], { env, encoding: 'utf8' }) // throws unless sound
})

test('refuses requests from outside the page, and runs none of them', async () => {
  const before = fs.readFileSync(settingsFile, 'utf8')
  const host = `127.0.0.1:${port}`
  const body = JSON.stringify({ settings: { manualHotkey: 'Ctrl+Alt+X' } })
  const json = { 'Content-Type': 'application/json' }
  const wrong = token.replace(/.$/, (c) => (c === '0' ? '1' : '0'))
  const cases = [
    ['no token', { Host: host, ...json }, 403],
    ['a wrong token', { Host: host, 'X-Zorvane-Token': wrong, ...json }, 403],
    ['a foreign Host', { Host: `rebound.example:${port}`, 'X-Zorvane-Token': token, ...json }, 403],
    ['a cross-site Origin', { Host: host, Origin: 'http://attacker.example', 'X-Zorvane-Token': token, ...json }, 403],
    ['a body that is not JSON', { Host: host, 'X-Zorvane-Token': token, 'Content-Type': 'text/plain' }, 415],
  ]
  for (const [what, headers, status] of cases) {
    const r = await rawRequest({ path: '/api/invoke/save_settings', headers, body })
    assert.equal(r.status, status, what)
    assert.equal(r.headers['access-control-allow-origin'], undefined, what)
  }
  // An oversized body: refused before it is sent whole.
  const big = await new Promise((resolve) => {
    const req = http.request(
      {
        host: '127.0.0.1',
        port,
        method: 'POST',
        path: '/api/invoke/save_settings',
        headers: { ...json, 'X-Zorvane-Token': token, 'Content-Length': 64 * 1024 * 1024 + 1 },
      },
      (res) => {
        res.resume()
        resolve(res.statusCode)
        req.destroy()
      },
    )
    req.on('error', (e) => resolve(`no answer: ${e.code}`)) // settles nothing once answered
    req.write(Buffer.alloc(1024 * 1024, 0x20)) // one MiB of it, then wait for the answer
  })
  assert.equal(big, 413)
  assert.equal(fs.readFileSync(settingsFile, 'utf8'), before)

  // The page's own files: no token needed, the window's policy, no CORS.
  const r = await fetch(base)
  assert.equal(r.status, 200)
  assert.match(r.headers.get('content-security-policy'), /default-src 'none'; script-src 'self'/)
  assert.equal(r.headers.get('x-content-type-options'), 'nosniff')
  assert.equal(r.headers.get('referrer-policy'), 'no-referrer')
  assert.equal(r.headers.get('access-control-allow-origin'), null)
})

test('ran without console errors or policy violations, and stops on SIGTERM with exit 0', async () => {
  assert.deepEqual(problems, [])
  await page.close()
  const code = await new Promise((resolve) => {
    server.once('exit', (c) => resolve(c))
    server.kill('SIGTERM')
  })
  assert.equal(code, 0, serverErr)
})
