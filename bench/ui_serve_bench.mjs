#!/usr/bin/env node
// Interface benchmark with the real back end: `zorvane-cli serve` over real
// folders generated into a temporary directory, the page in Debian's Chromium
// (headless, playwright-core). Where ui_bench.mjs times the page's own work
// on synthetic answers, this one times what a user waits for:
//
//   load     page load (navigation start) → first file row painted, with the
//            30,000-file folder selected
//   open     click on the 30,000-file folder in the side bar → its rows painted
//   preview  click on a 1 MiB text file (preview mode) → its text painted
//   diff     click on a file whose latest version changed a 5,000-line text
//            (diff mode) → the diff painted
//
// Goals: load ≤ 500 ms, open / preview / diff ≤ 300 ms. Each measure is
// broken down by the page's requests (sent → answer's head arrived → its
// last byte arrived, as offsets from the click or the navigation start) so
// that the back end's time, the transport and the page's own work can be
// told apart; the same requests are also timed from Node, without a page.
//
// Usage: scripts/build && node bench/ui_serve_bench.mjs [rounds]
//   ZORVANE_CLI=path   another build's zorvane-cli (default build/zorvane-cli)
//   KEEP=DIR           generate the folders into DIR and keep them (reused by
//                      the next run with the same DIR)
//   SHOTS=DIR          screenshots of the painted list, preview and diff
//   PAGE=DIR           the page's files from DIR (ui/dist) instead of the
//                      program's own copy, for trying a change quickly
import { spawn, execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import readline from 'node:readline'
import { createRequire } from 'node:module'
import { fileURLToPath } from 'node:url'
import { instrument, median } from './ui_page.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const root = path.join(here, '..')
const uiDir = path.join(root, 'ui')
const require = createRequire(path.join(uiDir, 'package.json'))
const { chromium } = require('playwright-core')
const { CHROMIUM } = await import(path.join(uiDir, 'scripts', 'page-server.mjs'))

const ROUNDS = Number(process.argv[2] ?? 7)
const cli = process.env.ZORVANE_CLI ?? path.join(root, 'build', 'zorvane-cli')
const FILES = 30000
const BIG_TEXT = '说明/长文本.txt' // exactly 1 MiB
const DIFF_FILE = '源码/长文件.ts' // 5,200 lines, every 37th changed between v1 and v2

const work = process.env.KEEP ?? fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-ui-bench-'))
const big = path.join(work, '大仓库')
const small = path.join(work, '小仓库')
const env = {
  PATH: process.env.PATH,
  HOME: path.join(work, 'home'),
  XDG_DATA_HOME: path.join(work, 'data'),
  LANG: 'C.UTF-8',
}

function write(dir, rel, content) {
  const file = path.join(dir, rel)
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, content)
}
const call = (command, args) =>
  JSON.parse(execFileSync(cli, ['call', command, JSON.stringify(args)], { env, encoding: 'utf8', maxBuffer: 1 << 28 }))

const EXTS = ['md', 'txt', 'ts', 'js', 'json', 'css', 'vue', 'rs', 'log', 'docx', 'xlsx', 'pdf', 'png']
const smallFile = (i) => `// 文件 ${i}\n` + `line ${i} of a small file, with some text to hash\n`.repeat(1 + (i % 23))
const bigFile = (i) => `${String(i).padStart(8, '0')}  第 ${i} 行：一段中文和 some ASCII text to fill the line.\n`
function diffFile(version) {
  const lines = []
  for (let i = 0; i < 5200; i++) {
    const fn = version === 2 && i % 37 === 5 ? 'legacyCompute' : 'compute'
    lines.push(`    const value${i} = ${fn}(input[${i}], options.factor) // 第 ${i} 行：处理结果写入缓存`)
  }
  return lines.join('\n') + '\n'
}

// The 30,000-file folder: 60 modules × 10 directories × 50 files, two
// versions, and pending changes (modified, added and deleted files) since.
function generate() {
  if (fs.existsSync(path.join(work, 'ids.json'))) return JSON.parse(fs.readFileSync(path.join(work, 'ids.json')))
  fs.mkdirSync(env.HOME, { recursive: true })
  console.log(`generating ${FILES} files in ${big} …`)
  const names = []
  for (let i = 0; names.length < FILES - 2; i++) {
    const rel = `模块${String(i % 60).padStart(2, '0')}/目录-${Math.floor(i / 60) % 10}/file-${String(i).padStart(5, '0')}.${EXTS[i % EXTS.length]}`
    names.push(rel)
  }
  names.forEach((rel, i) => write(big, rel, smallFile(i)))
  let text = ''
  for (let i = 0; Buffer.byteLength(text) < 1 << 20; i++) text += bigFile(i)
  write(big, BIG_TEXT, Buffer.from(text).subarray(0, 1 << 20))
  write(big, DIFF_FILE, diffFile(1))
  for (let i = 0; i < 20; i++) write(small, `笔记-${i}.txt`, smallFile(i))

  const add = (dir, name) => call('add_repo', { path: dir, name, autoSnapshot: false, extraGlobs: [] })
  const t0 = Date.now()
  const bigRepo = add(big, '大仓库') // the first folder: the one a fresh page selects
  console.log(`first snapshot: ${((Date.now() - t0) / 1000).toFixed(1)} s`)
  execFileSync('sleep', ['1.1']) // folders are listed by their creation second
  const smallRepo = add(small, '小仓库')
  write(big, DIFF_FILE, diffFile(2))
  names.forEach((rel, i) => i % 100 === 7 && write(big, rel, smallFile(i) + 'changed\n'))
  call('take_snapshot', { repoId: bigRepo.id, message: '第二版', includeLarge: false })
  names.forEach((rel, i) => {
    if (i % 150 === 11) write(big, rel, smallFile(i) + 'pending\n')
    if (i % 300 === 13) fs.rmSync(path.join(big, rel))
  })
  for (let i = 0; i < 100; i++) write(big, `新增/新文件-${i}.txt`, smallFile(i))
  const ids = { big: bigRepo.id, small: smallRepo.id }
  fs.writeFileSync(path.join(work, 'ids.json'), JSON.stringify(ids))
  return ids
}

const ids = generate()
const bigCount = call('list_files', { repoId: ids.big }).length

// The back end alone: list_files through `zorvane-cli call` (a new process
// each time, so it includes opening the folder's database).
const cliTimes = []
for (let r = 0; r < 3; r++) {
  const t0 = performance.now()
  execFileSync(cli, ['call', 'list_files', JSON.stringify({ repoId: ids.big })], { env, maxBuffer: 1 << 28 })
  cliTimes.push(performance.now() - t0)
}

const server = spawn(cli, ['serve'], { env, stdio: ['ignore', 'pipe', 'inherit'] })
process.on('exit', () => server.kill('SIGKILL')) // also when a step fails
const first = await new Promise((resolve, reject) => {
  readline.createInterface({ input: server.stdout }).once('line', resolve)
  server.once('exit', (code) => reject(new Error(`serve exited (${code})`)))
})
const address = first.trim()
const base = address.replace(/\?.*$/, '')
const token = new URL(address).searchParams.get('token')

// The same requests from Node, without a page: the server's time to the whole
// answer, and its size.
async function post(name, args) {
  const t0 = performance.now()
  const res = await fetch(`${base}api/invoke/${name}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Zorvane-Token': token },
    body: JSON.stringify(args),
  })
  const head = performance.now() - t0
  const body = await res.text()
  return { head, total: performance.now() - t0, bytes: Buffer.byteLength(body) }
}
const direct = {}
for (const [label, name, args] of [
  ['list_files', 'list_files', { repoId: ids.big }],
  // As the page asks for it (a build before the columns answers the array).
  ['(columns)', 'list_files', { repoId: ids.big, columns: true }],
  ['read_file', 'read_file', { repoId: ids.big, filePath: BIG_TEXT, seq: null }],
  ['get_diff', 'get_diff', { repoId: ids.big, filePath: DIFF_FILE, fromSeq: 1, toSeq: 2 }],
]) {
  const runs = []
  for (let r = 0; r < 5; r++) runs.push(await post(name, args))
  direct[label] = {
    total: median(runs.map((x) => x.total)),
    head: median(runs.map((x) => x.head)),
    bytes: runs[0].bytes,
  }
}

// The page as the program serves it (the one built into it).
const served = async (file) =>
  process.env.PAGE
    ? fs.statSync(path.join(process.env.PAGE, file)).size
    : (await (await fetch(base + file)).arrayBuffer()).byteLength
const js = await served('assets/index.js')
const css = await served('assets/index.css')

const browser = await chromium.launch(CHROMIUM)
const page = await browser.newPage({ viewport: { width: 1280, height: 820 } })
page.on('pageerror', (e) => console.error('page error:', e.message))
await page.addInitScript(instrument)
// PAGE=DIR: the page's three files from DIR (say ui/dist after a change),
// the commands still from the program.
if (process.env.PAGE) {
  const types = { html: 'text/html; charset=utf-8', js: 'text/javascript', css: 'text/css' }
  await page.route(/\/(assets\/index\.(js|css)|index\.html)?(\?.*)?$/, (route) => {
    const rel = new URL(route.request().url()).pathname.slice(1) || 'index.html'
    route.fulfill({
      body: fs.readFileSync(path.join(process.env.PAGE, rel)),
      headers: { 'Content-Type': types[rel.split('.').pop()], 'Cache-Control': 'no-store' },
    })
  })
}

const rowsPainted = (count) =>
  page.evaluate(
    (count) =>
      window.__paintedWhen(
        () =>
          document.querySelector('.col-header .badge')?.textContent.startsWith(`${count} 个受管`) &&
          document.querySelector('.file-row') &&
          window.__overlayGone('.file-list-wrap'),
      ),
    count,
  )
// The page's requests since the last call, as offsets from t0: sent, answer
// head arrived (fetch resolved), last byte arrived (network timing).
const requests = (t0) =>
  page.evaluate((t0) => {
    const out = window.__log.map(([kind, name, t]) => ({ kind, name, at: t - t0 }))
    for (const a of window.__answers()) out.push({ kind: 'end', name: a.name, at: a.end - t0 })
    window.__log = []
    performance.clearResourceTimings()
    return out.sort((x, y) => x.at - y.at)
  }, t0)

// 1. Page load → first row, the big folder selected (it is the first one).
const load = []
const scripts = []
for (let r = 0; r < ROUNDS; r++) {
  await page.goto(r === 0 ? address : base) // the token stays in the tab's session storage
  const at = await page.evaluate(() => window.__firstRowPainted)
  // The page's own files: when each had arrived, and when the script had run.
  const files = await page.evaluate(() => {
    const n = performance.getEntriesByType('navigation')[0]
    const res = performance.getEntriesByType('resource').filter((e) => /index\.(js|css)$/.test(e.name))
    return [
      { kind: 'end', name: 'index.html', at: n.responseEnd },
      ...res.map((e) => ({ kind: 'end', name: e.name.split('/').pop(), at: e.responseEnd })),
      { kind: 'ran', name: 'script (DOMContentLoaded)', at: n.domContentLoadedEventEnd },
    ]
  })
  load.push({ at, log: [...files, ...(await requests(0))] })
  scripts.push(files.at(-1).at)
  await page.evaluate(() => window.__startedUp())
}

// 2. Open the big folder from the small one.
const open = []
for (let r = 0; r < ROUNDS; r++) {
  await page.locator('.repo-row', { hasText: '小仓库' }).click()
  await page.locator('.col-header .badge', { hasText: '20 个受管' }).waitFor()
  await page.evaluate(() => window.__afterPaint())
  await requests(0)
  const painted = rowsPainted(bigCount)
  const t0 = await page.locator('.repo-row', { hasText: '大仓库' }).evaluate((el) => {
    const t = performance.now()
    el.click()
    return t
  })
  const at = await painted
  open.push({ ms: at - t0, log: await requests(t0) })
}

// Selects one file by clicking its row (found through the filter) and times
// click → painted; `painted(arg)` runs in the page and resolves with the time
// of the frame that showed the file.
async function clickFile(file, painted, arg) {
  const filter = page.locator('.filter-row input')
  await filter.fill(path.basename(file))
  const row = page.locator('.file-row', { has: page.locator('.file-path', { hasText: file }) })
  await row.waitFor()
  await page.evaluate(() => window.__afterPaint())
  await requests(0)
  const done = page.evaluate(painted, arg)
  const t0 = await row.evaluate((el) => {
    const t = performance.now()
    el.click()
    return t
  })
  const at = await done
  return { ms: at - t0, log: await requests(t0) }
}
// Another file first, so that every click loads its file anew.
const OTHER = '模块01/目录-0/file-00001.txt'
const otherShown = (file) => window.__paintedWhen(() => document.querySelector('.detail-title')?.textContent === file)

// 3. The 1 MiB text in preview mode.
await page.locator('.file-row').first().click()
await page.locator('.mode-switch').getByText('预览').click()
const previewShown = (file) =>
  window.__paintedWhen(() => {
    const bar = document.querySelector('.preview-bar')
    return (
      bar?.textContent.includes(file) &&
      document.querySelector('.preview-body .plain-text')?.textContent.length > 0 &&
      window.__overlayGone('.file-preview') &&
      window.__overlayGone('.detail-body')
    )
  })
const preview = []
for (let r = 0; r < ROUNDS; r++) {
  await clickFile(OTHER, otherShown, OTHER)
  preview.push(await clickFile(BIG_TEXT, previewShown, BIG_TEXT))
}
if (process.env.SHOTS) await page.screenshot({ path: path.join(process.env.SHOTS, 'serve-bench-preview.png') })

// 4. The 5,000-line diff.
await page.locator('.mode-switch').getByText('差异').click()
const diffShown = (file) =>
  window.__paintedWhen(() => {
    const head = document.querySelector('.diff-table .diff-head')
    return (
      head?.textContent.includes(file) &&
      document.querySelector('.diff-table .diff-row') &&
      window.__overlayGone('.detail-body')
    )
  })
const diff = []
for (let r = 0; r < ROUNDS; r++) {
  await clickFile(OTHER, otherShown, OTHER)
  diff.push(await clickFile(DIFF_FILE, diffShown, DIFF_FILE))
}
const diffRows = await page.locator('.diff-table .diff-row').count()
if (process.env.SHOTS) {
  await page.screenshot({ path: path.join(process.env.SHOTS, 'serve-bench-diff.png') })
  await page.locator('.filter-row input').fill('')
  await page.screenshot({ path: path.join(process.env.SHOTS, 'serve-bench-list.png') })
}

const version = browser.version()
await browser.close()
server.kill('SIGTERM')
await new Promise((r) => server.once('exit', r))
if (!process.env.KEEP) fs.rmSync(work, { recursive: true, force: true })

// The median round of a measure with its requests: "name sent +x, head +y,
// body +z, parsed +w" (ms from the start of the measure).
function breakdown(rounds, ms) {
  const sorted = [...rounds].sort((a, b) => ms(a) - ms(b))
  const mid = sorted[Math.floor(sorted.length / 2)]
  const byName = new Map()
  for (const { kind, name, at } of mid.log) {
    if (!byName.has(name)) byName.set(name, [])
    byName.get(name).push(`${kind} ${at.toFixed(0)}`)
  }
  return [...byName].map(([name, parts]) => `      ${name}: ${parts.join(', ')}`).join('\n')
}
const fmt = (x) => x.toFixed(0).padStart(6)
const row = (label, xs, goal) =>
  console.log(`${label.padEnd(38)}${fmt(median(xs))}${fmt(Math.min(...xs))}${fmt(Math.max(...xs))}   ≤ ${goal} ms`)
const kib = (n) => `${(n / 1024).toFixed(0)} KiB`

console.log(
  `Chromium ${version} (headless), viewport 1280×820, ${ROUNDS} rounds; load average ${os
    .loadavg()
    .map((x) => x.toFixed(2))
    .join(' ')}`,
)
console.log(
  `zorvane-cli: ${cli}; page: index.js ${kib(js)}, index.css ${kib(css)} (as served)`,
)
console.log(`folder: ${bigCount} files; diff rows painted: ${diffRows}`)
console.log('measure                                median   min   max')
row(
  'page load → first row',
  load.map((x) => x.at),
  500,
)
row(
  'click folder → rows painted',
  open.map((x) => x.ms),
  300,
)
row(
  'click 1 MiB text → preview painted',
  preview.map((x) => x.ms),
  300,
)
row(
  'click file → 5,000-line diff painted',
  diff.map((x) => x.ms),
  300,
)
console.log('\nmedian rounds, request by request (ms from navigation start / click):')
console.log(`  page load (DOMContentLoaded ${fmt(median(scripts)).trim()} ms)`)
console.log(breakdown(load, (x) => x.at))
console.log('  open folder')
console.log(breakdown(open, (x) => x.ms))
console.log('  preview')
console.log(breakdown(preview, (x) => x.ms))
console.log('  diff')
console.log(breakdown(diff, (x) => x.ms))
console.log('\nthe back end alone (median of 5, from Node over loopback: answer head / whole answer, size):')
for (const [label, d] of Object.entries(direct))
  console.log(
    `  ${label.padEnd(11)} ${d.head.toFixed(0).padStart(5)} / ${d.total.toFixed(0).padStart(5)} ms  ${kib(d.bytes)}`,
  )
console.log(`  zorvane-cli call list_files (new process): ${cliTimes.map((x) => x.toFixed(0)).join(', ')} ms`)
