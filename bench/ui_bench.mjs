#!/usr/bin/env node
// Interface benchmark: how the built page (ui/dist) copes with a large folder
// in a real browser. A loopback server speaks the local-server bridge of
// docs/bridge.md with synthetic data: a folder of 30,000 files and diffs of
// 5,000 lines. Debian's Chromium (headless) drives the page; the timings are
// taken inside the page with performance.now():
//
//   list    from the list_files answer reaching the page (its last byte
//           received by the browser) to the first frame painted with the
//           file rows (loading overlay gone)
//   filter  per keystroke in the file filter: input event to painted frame
//   diff    from the get_diff answer reaching the page to the first frame
//           painted with its first rows (and, for the record, until all
//           5,000 rows are in the page: they are built block by block)
//
// Goals: list < 300 ms, filter < 50 ms, diff < 500 ms.
// Usage: (cd ui && npm ci && npm run build) && node bench/ui_bench.mjs [rounds]
import path from 'node:path'
import { createRequire } from 'node:module'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const uiDir = path.join(here, '..', 'ui')
const require = createRequire(path.join(uiDir, 'package.json'))
const { chromium } = require('playwright-core')
const { startServer, CHROMIUM } = await import(path.join(uiDir, 'scripts', 'page-server.mjs'))
const { instrument, median } = await import('./ui_page.mjs')
const { fileListColumns } = await import(path.join(uiDir, 'src', 'api', 'fileList.js'))

const ROUNDS = Number(process.argv[2] ?? 5)
const FILES = 30000
const DIFF_LINES = 5000
const now = Math.floor(Date.now() / 1000)

const BIG = 'bbbbbbbb-0000-4000-8000-000000000001'
const SMALL = 'ssssssss-0000-4000-8000-000000000002'
const repo = (id, name, path, versionCount, fileCount) => ({
  id,
  name,
  path,
  autoSnapshot: true,
  paused: false,
  createdAt: now - 86400 * 30,
  versionCount,
  fileCount,
  lastSnapshotAt: now - 3600,
})
const REPOS = [repo(SMALL, '小仓库', '/bench/small', 3, 20), repo(BIG, '大仓库', '/bench/big', 12, FILES)]

const EXTS = ['md', 'txt', 'ts', 'js', 'json', 'png', 'css', 'vue', 'docx', 'xlsx', 'pdf', 'rs', 'log']
const hex = (i) => (i * 2654435761 >>> 0).toString(16).padStart(8, '0').repeat(8)
function fileList(count) {
  const out = []
  for (let i = 0; i < count; i++) {
    const ext = EXTS[i % EXTS.length]
    const status = i % 97 === 0 ? 'mod' : i % 211 === 0 ? 'add' : i % 401 === 0 ? 'del' : 'same'
    out.push({
      path: `模块${String(i % 60).padStart(2, '0')}/子目录-${i % 9}/file-${String(i).padStart(5, '0')}.${ext}`,
      blobHash: hex(i),
      size: (i * 7919) % 5000000,
      mtime: now - (i % 40) * 86400 - (i % 3600),
      versionCount: status === 'add' ? 0 : 1 + (i % 12),
      status,
    })
  }
  return out.sort((a, b) => (a.path < b.path ? -1 : 1))
}
const BIG_FILES = fileList(FILES)
const SMALL_FILES = fileList(20)
const BIG_COLUMNS = fileListColumns(BIG_FILES)
const SMALL_COLUMNS = fileListColumns(SMALL_FILES)

function versions(filePath) {
  const out = []
  for (let seq = 12; seq >= 1; seq--) {
    out.push({
      id: seq,
      seq,
      kind: seq % 3 ? 'auto' : 'manual',
      message: seq % 3 ? '' : `第 ${seq} 次手动快照`,
      createdAt: now - (12 - seq) * 7200,
      tags: seq === 12 ? ['最新'] : [],
      added: filePath ? 0 : 3,
      modified: filePath ? 1 : 40,
      deleted: 0,
      fileSeq: filePath ? seq : null,
    })
  }
  return out
}

// A 5,000-line diff of a long source file: mostly equal lines with a change
// every few dozen lines.
function diff(filePath, fromSeq, toSeq) {
  const lines = []
  let left = 0
  let right = 0
  for (let i = 0; lines.length < DIFF_LINES; i++) {
    const text = `    const value${i} = compute(input[${i}], options.factor * ${toSeq}) // 第 ${i} 行：处理结果写入缓存`
    if (i % 37 === 5) {
      lines.push({ tag: 'del', leftNo: ++left, rightNo: null, text: text.replace('compute', 'legacyCompute') })
      if (lines.length < DIFF_LINES) lines.push({ tag: 'add', leftNo: null, rightNo: ++right, text })
    } else {
      lines.push({ tag: 'eq', leftNo: ++left, rightNo: ++right, text })
    }
  }
  return {
    path: filePath,
    fromSeq,
    toSeq,
    added: lines.filter((l) => l.tag === 'add').length,
    deleted: lines.filter((l) => l.tag === 'del').length,
    encoding: 'UTF-8',
    truncated: true,
    missingObjects: 0,
    lines,
  }
}

const SETTINGS = {
  autoSnapshotEnabled: true,
  debounceSecs: 3,
  minIntervalSecs: 600,
  maxAutoFileSizeMb: 100,
  globalGlobs: ['.zorvane/'],
  compressEnabled: true,
  launchOnStartup: false,
  closeToTray: true,
  manualHotkey: 'Ctrl+Alt+S',
}

async function commands(name, args) {
  switch (name) {
    case 'list_repos':
      return REPOS
    case 'storage_stats':
      return { totalPhysicalBytes: 1 << 30, totalLogicalBytes: 3 << 30, dedupPct: 66.7, repos: [] }
    case 'list_files':
      // In columns when the page asks for them (as the back end answers).
      if (args.columns === true) return args.repoId === BIG ? BIG_COLUMNS : SMALL_COLUMNS
      return args.repoId === BIG ? BIG_FILES : SMALL_FILES
    case 'list_trash':
      return []
    case 'list_versions':
      return versions(args.filePath)
    case 'get_diff':
      return diff(args.filePath, args.fromSeq, args.toSeq)
    case 'get_settings':
      return SETTINGS
    default:
      return null
  }
}

const fmt = (x) => x.toFixed(1).padStart(7)

// PAGE=DIR: another build of the page (say the one before a change).
const server = await startServer({ dist: process.env.PAGE ?? path.join(uiDir, 'dist'), commands })
const browser = await chromium.launch(CHROMIUM)
const page = await browser.newPage({ viewport: { width: 1280, height: 820 } })
page.on('pageerror', (e) => console.error('page error:', e.message))
await page.addInitScript(instrument)
await page.goto(server.url)
await page.locator('.repo-row.active', { hasText: '小仓库' }).waitFor()
await page.locator('.file-row').first().waitFor()

// 1. list_files answer → painted list, switching between the small and the big folder.
const listTimes = []
for (let r = 0; r < ROUNDS; r++) {
  const painted = page.evaluate(() =>
    window.__paintedWhen(
      () =>
        document.querySelector('.col-header .badge')?.textContent.startsWith('30000 个受管') &&
        document.querySelector('.file-row') &&
        window.__overlayGone('.file-list-wrap'),
    ),
  )
  await page.locator('.repo-row', { hasText: '大仓库' }).click()
  const paintedAt = await painted
  const answeredAt = await page.evaluate(() => window.__answeredAt('list_files'))
  listTimes.push(paintedAt - answeredAt)
  if (process.env.TRACE) console.log(await page.evaluate((p) => { const l = window.__log.map(([k, n, t]) => `${k} ${n} ${(t - p).toFixed(1)}`); window.__log = []; return l.join('\n') }, paintedAt))
  await page.locator('.repo-row', { hasText: '小仓库' }).click()
  await page.locator('.col-header .badge', { hasText: '20 个受管' }).waitFor()
}
await page.locator('.repo-row', { hasText: '大仓库' }).click()
await page.locator('.col-header .badge', { hasText: '30000 个受管' }).waitFor()
const rowsInDom = await page.locator('.file-row').count()

// 2. Filter keystrokes: type a query one character at a time, then delete it
// again one character at a time (each deletion widens the list).
const filterTimes = await page.evaluate(async (rounds) => {
  const input = document.querySelector('.filter-row input')
  const times = []
  const query = 'file-12'
  for (let r = 0; r < rounds; r++) {
    const steps = []
    for (let i = 1; i <= query.length; i++) steps.push(query.slice(0, i))
    for (let i = query.length - 1; i >= 0; i--) steps.push(query.slice(0, i))
    for (const text of steps) {
      const t0 = performance.now()
      input.value = text
      input.dispatchEvent(new Event('input', { bubbles: true }))
      const t1 = await window.__afterPaint()
      times.push({ text, ms: t1 - t0 })
    }
  }
  return times
}, ROUNDS)

// 3. get_diff answer → painted 5,000-line diff: select a file, then switch
// between two versions (each answer is a new 5,000-line diff).
await page.locator('.file-row').first().click()
await page.locator('.diff-table .diff-row').first().waitFor()
const diffTimes = []
const diffAllTimes = []
for (let r = 0; r < ROUNDS; r++) {
  const card = page.locator('.version-card').nth(1 + (r % 2))
  const seq = 12 - (1 + (r % 2))
  // The first rows painted, and all 5,000 rows in the page.
  const painted = page.evaluate(
    (seq) =>
      window.__paintedWhen(
        () =>
          document.querySelector('.pill')?.getAttribute('title') === `全局版本 v${seq - 1} → v${seq}` &&
          document.querySelector('.diff-table .diff-row') &&
          window.__overlayGone('.detail-body'),
      ),
    seq,
  )
  const complete = page.evaluate(
    (seq) =>
      window.__paintedWhen(
        () =>
          document.querySelector('.pill')?.getAttribute('title') === `全局版本 v${seq - 1} → v${seq}` &&
          document.querySelectorAll('.diff-table .diff-row').length === 5000 &&
          window.__overlayGone('.detail-body'),
      ),
    seq,
  )
  await card.click()
  const paintedAt = await painted
  const completeAt = await complete
  const answeredAt = await page.evaluate(() => window.__answeredAt('get_diff'))
  diffTimes.push(paintedAt - answeredAt)
  diffAllTimes.push(completeAt - answeredAt)
  if (process.env.TRACE) console.log(await page.evaluate((p) => { const l = window.__log.map(([k, n, t]) => `${k} ${n} ${(t - p).toFixed(1)}`); window.__log = []; return l.join('\n') }, paintedAt))
}

// With SHOTS=DIR the painted large list and diff are saved for a look.
if (process.env.SHOTS) {
  await page.locator('.filter-row input').fill('')
  await page.screenshot({ path: path.join(process.env.SHOTS, 'bench-30000-files-5000-line-diff.png') })
  await page.locator('.diff-rows').evaluate((el) => el.closest('.detail-body').scrollTo(0, 99000))
  await page.locator('.file-list').evaluate((el) => el.scrollTo(0, 750000))
  await page.waitForTimeout(300)
  await page.screenshot({ path: path.join(process.env.SHOTS, 'bench-scrolled-to-the-ends.png') })
}
const version = browser.version()
await browser.close()
await server.close()

const typing = filterTimes.map((t) => t.ms)
console.log(`Chromium ${version} (headless), viewport 1280×820, ${ROUNDS} rounds`)
console.log(`file list: ${FILES} files, ${rowsInDom} rows in the document after painting`)
console.log('measure                          median      max   goal')
console.log(`list_files answer → painted list ${fmt(median(listTimes))} ${fmt(Math.max(...listTimes))}   < 300 ms`)
console.log(`filter keystroke → painted       ${fmt(median(typing))} ${fmt(Math.max(...typing))}   < 50 ms`)
console.log(`get_diff answer → painted diff   ${fmt(median(diffTimes))} ${fmt(Math.max(...diffTimes))}   < 500 ms`)
console.log(`  … all 5,000 rows in the page    ${fmt(median(diffAllTimes))} ${fmt(Math.max(...diffAllTimes))}`)
const slowest = [...filterTimes].sort((a, b) => b.ms - a.ms).slice(0, 3)
console.log(`(slowest keystrokes: ${slowest.map((t) => `"${t.text}" ${t.ms.toFixed(1)} ms`).join(', ')})`)
console.log(`(list runs: ${listTimes.map((x) => x.toFixed(0)).join(', ')} ms; diff runs: ${diffTimes.map((x) => x.toFixed(0)).join(', ')} ms)`)
