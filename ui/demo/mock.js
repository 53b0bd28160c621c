// The offline demo back end: serves the interface on the development server
// (`npm run dev`) and in the interface's own tests, never in the built page
// (vite.config.js leaves it out of the build). The data set
// is built in memory at load and never stored. Every operation answers in the
// shape of the real command and keeps the data consistent: versions record
// manifests, the file list compares them with a simulated disk, trash, tags
// and ignore patterns act on the same records.

import { extensionOf } from '../src/utils/format.js'

const DAY = 86400
const IMAGE_EXTS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'ico', 'svg']
const SAMPLE_TEXT_EXTS = ['txt', 'json', 'csv', 'log', 'yml', 'yaml', 'xml', 'htm', 'html']
const ONE_PIXEL_PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='

export const DEFAULT_SETTINGS = {
  autoSnapshotEnabled: true,
  debounceSecs: 3,
  minIntervalSecs: 600,
  maxAutoFileSizeMb: 100,
  globalGlobs: ['.zorvane/', 'node_modules/', '.git/', '*.tmp', '~$*', '*.log', 'Thumbs.db', 'desktop.ini'],
  compressEnabled: true,
  launchOnStartup: false,
  closeToTray: false,
  manualHotkey: 'Ctrl+Alt+S',
  retention: { enabled: false, keepAllHours: 24, keepDailyDays: 30, keepWeeklyWeeks: 52 },
}

const SAMPLE_MARKDOWN = `# 项目说明

这是 **Zorvane** 演示数据中的一篇 Markdown 文档，用来展示预览效果。

## 本周进展

- [x] 完成需求评审
- [x] 更新接口设计
- [ ] 整理客户反馈

> 所有版本都保存在本地的 \`.zorvane\` 目录中，拷贝目录即可迁移。

| 模块 | 负责人 | 状态 |
| --- | --- | --- |
| 快照引擎 | 张三 | 已完成 |
| 差异对比 | 李四 | 进行中 |
| 文件预览 | 王五 | 待开始 |

\`\`\`js
function greet(name) {
  return \`你好，\${name}\`
}
\`\`\`

更多信息见 [使用手册](https://example.com/manual)。

---

*最后更新：本周五*
`

const SAMPLE_HTML = `<!doctype html>
<html lang="zh-CN">
<head><meta charset="utf-8"><title>演示页面</title>
<style>body{font-family:sans-serif;padding:24px;color:#2c3345}h1{color:#4f6ef2}</style></head>
<body>
<h1>演示页面</h1>
<p>这段 HTML 在完全隔离的框架中显示，其中的脚本不会运行。</p>
<script>document.body.innerHTML = '脚本运行了'</script>
</body>
</html>
`

function sampleText(ext) {
  switch (ext) {
    case 'json':
      return '{\n  "name": "演示项目",\n  "version": "1.2.0",\n  "debug": false,\n  "owners": ["张三", "李四"]\n}\n'
    case 'csv':
      return '姓名,城市,电话\n张三,北京,010-1234\n李四,上海,021-5678\n王五,深圳,0755-9012\n'
    case 'log':
      return '2024-05-01 09:00:01 INFO  服务启动\n2024-05-01 09:00:02 WARN  配置项 cache 未设置，使用默认值\n2024-05-01 09:12:40 INFO  处理请求 128 个\n'
    case 'yml':
    case 'yaml':
      return 'name: 演示项目\nversion: 1.2.0\nfeatures:\n  - 快照\n  - 回滚\n'
    case 'xml':
      return '<?xml version="1.0" encoding="UTF-8"?>\n<project name="演示项目">\n  <version>1.2.0</version>\n</project>\n'
    case 'htm':
    case 'html':
      return SAMPLE_HTML
    default:
      return '会议纪要\n\n时间：周三下午\n参会：张三、李四、王五\n\n1. 确认首页改版方案\n2. 下周提交评审稿\n3. 预算表由财务复核\n'
  }
}

const SAMPLE_DIFF = [
  ['eq', '# 需求说明'],
  ['eq', ''],
  ['del', '版本：1.0（草稿）'],
  ['add', '版本：1.1（评审稿）'],
  ['eq', ''],
  ['eq', '## 功能列表'],
  ['eq', ''],
  ['eq', '1. 文件夹自动快照'],
  ['del', '2. 手动快照'],
  ['add', '2. 手动快照（可填写版本说明）'],
  ['add', '3. 单文件回滚与整库回滚'],
  ['eq', ''],
  ['eq', '## 非功能需求'],
  ['eq', ''],
  ['del', '- 所有数据存放在云端'],
  ['add', '- 所有数据只保存在本机，不联网'],
  ['eq', '- 大文件跳过自动快照'],
]

// A stable fake content address (64 hex digits) for a piece of content.
function fakeHash(seed) {
  let out = ''
  for (let salt = 0; out.length < 64; salt++) {
    let h = 0x811c9dc5 ^ salt
    for (let i = 0; i < seed.length; i++) {
      h ^= seed.charCodeAt(i)
      h = Math.imul(h, 0x01000193) >>> 0
    }
    out += h.toString(16).padStart(8, '0')
  }
  return out.slice(0, 64)
}

const clone = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)))

function dedupPct(physical, logical) {
  if (logical < 1) return 0
  const r = Math.max(0, 1 - physical / logical)
  return Math.round(r * 100 * 10) / 10
}

function createState() {
  const now = Math.floor(Date.now() / 1000)
  const state = {
    now,
    nextFolder: 1,
    nextVersionId: 1,
    nextTrashId: 1,
    nextContent: 1,
    folders: [],
    settings: clone(DEFAULT_SETTINGS),
  }
  return state
}

let S = createState()

function content(size, label = '') {
  const n = S.nextContent++
  return { blobHash: fakeHash(`content-${n}-${label}`), size }
}

// Records a version of `folder` from a new manifest (path → {blobHash, size,
// mtime}); statuses are computed against the previous present files.
function record(folder, kind, message, manifest, createdAt) {
  const prev = presentFiles(folder)
  const rows = new Map()
  const counts = { added: 0, modified: 0, deleted: 0, renamed: 0 }
  for (const [path, f] of manifest) {
    const old = prev.get(path)
    let status = null
    if (!old) {
      status = 'add'
      counts.added++
    } else if (old.blobHash !== f.blobHash) {
      status = 'mod'
      counts.modified++
    }
    rows.set(path, { ...f, status })
  }
  for (const [path, old] of prev) {
    if (manifest.has(path)) continue
    rows.set(path, { blobHash: old.blobHash, size: 0, mtime: 0, status: 'del' })
    counts.deleted++
    folder.trash.push({ id: S.nextTrashId++, path, deletedAt: createdAt, blobHash: old.blobHash })
  }
  if (counts.added + counts.modified + counts.deleted === 0) return null
  const seq = folder.versions.length ? folder.versions[folder.versions.length - 1].seq + 1 : 1
  folder.versions.push({
    id: S.nextVersionId++,
    seq,
    kind,
    message,
    createdAt,
    tags: [],
    rows,
  })
  return { created: true, seq, ...counts, reason: '' }
}

// Which versions the retention rule keeps: all younger than keepAllHours,
// then the newest of each local day, ISO week or month in its band, the
// latest and the tagged ones always.
function keptVersions(versions, rules, now) {
  const kept = new Set()
  if (!versions.length) return kept
  const last = versions[versions.length - 1]
  const seen = new Set()
  const newestFirst = [...versions].sort((a, b) => b.createdAt - a.createdAt || b.seq - a.seq)
  for (const v of newestFirst) {
    const age = Math.max(0, now - v.createdAt)
    if (age < rules.keepAllHours * 3600) {
      kept.add(v)
      continue
    }
    const d = new Date(v.createdAt * 1000)
    let key
    if (age < rules.keepDailyDays * DAY) {
      key = `D${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`
    } else if (age < rules.keepWeeklyWeeks * 7 * DAY) {
      // An ISO week is named by its Monday.
      const monday = new Date(d.getFullYear(), d.getMonth(), d.getDate() - ((d.getDay() + 6) % 7))
      key = `W${monday.getFullYear()}-${monday.getMonth()}-${monday.getDate()}`
    } else {
      key = `M${d.getFullYear()}-${d.getMonth()}`
    }
    // A tagged or the latest version stays anyway; as its period's newest it
    // is the one the period keeps.
    if (!seen.has(key) || v.tags.length || v === last) kept.add(v)
    seen.add(key)
  }
  return kept
}

// A kept version's statuses against the kept version before it.
function restate(v, previous) {
  const prev = new Map()
  if (previous) for (const [path, row] of previous.rows) if (row.status !== 'del') prev.set(path, row)
  const rows = new Map()
  for (const [path, row] of v.rows) {
    if (row.status === 'del') continue
    const old = prev.get(path)
    rows.set(path, { ...row, status: !old ? 'add' : old.blobHash !== row.blobHash ? 'mod' : null })
  }
  for (const [path, old] of prev) {
    if (!rows.has(path)) rows.set(path, { blobHash: old.blobHash, size: 0, mtime: 0, status: 'del' })
  }
  v.rows = rows
}

const latest = (folder) => folder.versions[folder.versions.length - 1] ?? null

function presentFiles(folder) {
  const out = new Map()
  const v = latest(folder)
  if (!v) return out
  for (const [path, row] of v.rows) {
    if (row.status !== 'del') out.set(path, { blobHash: row.blobHash, size: row.size, mtime: row.mtime })
  }
  return out
}

// Writes a manifest's files to the simulated disk.
function writeDisk(folder, manifest) {
  for (const [path, f] of manifest) folder.disk.set(path, { ...f })
}

function findFolder(repoId) {
  const f = S.folders.find((x) => x.id === repoId)
  if (!f) throw '版本库不存在: Query returned no rows'
  return f
}

function repoRecord(folder) {
  const v = latest(folder)
  return {
    id: folder.id,
    name: folder.name,
    path: folder.path,
    autoSnapshot: folder.autoSnapshot,
    paused: folder.paused,
    createdAt: folder.createdAt,
    versionCount: folder.versions.length,
    fileCount: presentFiles(folder).size,
    lastSnapshotAt: v ? v.createdAt : null,
  }
}

function newFolder({ name, path, autoSnapshot = true, paused = false, createdAt, globs = [] }) {
  const n = S.nextFolder++
  const folder = {
    id: `${fakeHash(`folder-${n}-${path}`).slice(0, 8)}-${fakeHash(path).slice(8, 12)}-4${fakeHash(name).slice(0, 3)}-a${fakeHash(path + n).slice(0, 3)}-${fakeHash(`${n}`).slice(0, 12)}`,
    name,
    path,
    autoSnapshot,
    paused,
    createdAt,
    globs: [...globs],
    disk: new Map(),
    versions: [],
    trash: [],
  }
  S.folders.push(folder)
  return folder
}

// Plays a scripted history into a folder: each step maps paths to a size
// (added or changed content) or to null (deleted).
function play(folder, steps) {
  for (const step of steps) {
    const manifest = presentFiles(folder)
    for (const [path, size] of Object.entries(step.files)) {
      if (size === null) manifest.delete(path)
      else manifest.set(path, { ...content(size, path), mtime: step.at - 60 })
    }
    const r = record(folder, step.kind, step.message, manifest, step.at)
    writeDisk(folder, manifest)
    for (const path of Object.keys(step.files)) if (step.files[path] === null) folder.disk.delete(path)
    const v = latest(folder)
    if (r && step.tags) v.tags = [...step.tags].sort()
  }
}

function buildDataSet() {
  S = createState()
  const now = S.now
  const today = new Date()
  today.setHours(9, 30, 0, 0)
  const morning = Math.min(Math.floor(today.getTime() / 1000), now - 600)

  const docs = newFolder({ name: '项目文档', path: '/home/demo/文档/项目文档', createdAt: now - 9 * DAY })
  play(docs, [
    {
      at: now - 9 * DAY,
      kind: 'manual',
      message: '首次快照',
      files: {
        'README.md': 2310,
        'docs/需求说明.md': 8620,
        'docs/接口设计.docx': 48213,
        'config.json': 412,
        'site/index.html': 1780,
        'assets/logo.png': 15422,
        'report.pdf': 230518,
        '旧方案.txt': 3120,
        '草稿/初稿.docx': 20480,
      },
    },
    {
      at: now - 6 * DAY,
      kind: 'auto',
      message: '',
      files: { 'docs/需求说明.md': 9012, 'data/客户名单.csv': 5230 },
    },
    {
      at: now - 3 * DAY,
      kind: 'manual',
      message: '提交评审前',
      tags: ['评审版'],
      files: { 'README.md': 2504, 'docs/需求说明.md': 9840, '旧方案.txt': null },
    },
    {
      at: now - DAY - 3600,
      kind: 'auto',
      message: '',
      files: { 'notes.markdown': 1290, 'assets/banner.jpg': 88412, 'config.json': 436, '草稿/初稿.docx': null },
    },
    {
      at: morning,
      kind: 'manual',
      message: '定稿第一版',
      tags: ['v1.0'],
      files: { 'docs/需求说明.md': 10230, '预算/2024预算.xlsx': 31744 },
    },
  ])
  // Working changes since the latest version.
  docs.disk.set('README.md', { ...content(2688, 'README.md'), mtime: now - 1200 })
  docs.disk.set('docs/会议纪要.txt', { ...content(980, '会议纪要'), mtime: now - 900 })
  docs.disk.delete('report.pdf')

  const design = newFolder({
    name: '设计稿',
    path: '/home/demo/设计/设计稿',
    createdAt: now - 8 * DAY,
    globs: ['dist/', '*.bak'],
  })
  play(design, [
    {
      at: now - 8 * DAY,
      kind: 'manual',
      message: '首次快照',
      files: {
        '首页.psd': 5242880,
        '首页-v1.png': 412330,
        'icons/logo.svg': 2048,
        '说明.md': 1620,
        'styles/main.css': 3410,
      },
    },
    {
      at: now - 4 * DAY,
      kind: 'manual',
      message: '定稿第一版',
      tags: ['交付客户版'],
      files: { '首页.psd': 5767168, '首页-v2.png': 420112, 'app.vue': 2210 },
    },
    {
      at: now - 2 * DAY,
      kind: 'auto',
      message: '',
      files: { 'styles/main.css': 3622, 'export/banner.jpg': 96200, '首页-v1.png': null },
    },
  ])

  const notes = newFolder({
    name: '工作笔记',
    path: '/home/demo/笔记/工作笔记',
    autoSnapshot: false,
    paused: true,
    createdAt: now - 7 * DAY,
  })
  play(notes, [
    {
      at: now - 7 * DAY,
      kind: 'manual',
      message: '首次快照',
      files: { '2024/周报-01.md': 2210, '待办.txt': 430, '读书笔记.md': 6120, 'server.log': 18220 },
    },
    {
      at: now - 5 * DAY,
      kind: 'manual',
      message: '',
      files: { '2024/周报-02.md': 2540, '待办.txt': 512 },
    },
  ])
}

buildDataSet()

// Rebuilds the demo data set (for tests that need a fresh one).
export function resetMockData() {
  buildDataSet()
}

// Long work, simulated: with `demoWork.steps` above 0 a snapshot (also the
// first one of a new folder) and a clean-up report their progress through
// the "work-progress" event as the back end does, one step after another;
// `demoWork.pace()` says when the next step comes (a timer on the
// development server; tests hand out each step themselves). cancel_work
// stops a run before its next step: it answers "快照已取消" ("清理已取消")
// and records nothing. With 0 steps (the default) work ends at once and
// sends nothing, as a quick snapshot does.
const listeners = new Map()
let nextRun = 1
const running = new Map() // repoId → { cancelled }

export const demoWork = {
  steps: 0,
  pace: () => new Promise((r) => setTimeout(r, 150)),
  // Sends an event to the page, as the back end would.
  emit(name, payload) {
    for (const handler of listeners.get(name) ?? []) handler(payload)
  },
  // A snapshot taken elsewhere (an automatic one, the tray, another
  // process): recorded and announced, as the back end announces them.
  external(repoId) {
    const r = snapshotNow(repoId, '')
    demoWork.emit('work-progress', {
      ...progressPayload(repoId, 'snapshot', nextRun++, 'done', 'recording', 1, 1),
      seq: r.seq,
    })
    return r
  },
  // A tag set by another program, as the history's follower announces it.
  tagElsewhere(repoId, versionId, name) {
    mockApi.setTag(repoId, versionId, name)
    const { versions } = findFolder(repoId)
    demoWork.emit('history-changed', {
      repoId,
      change: 'tagged',
      seq: Math.max(0, ...versions.map((v) => v.seq)) || null,
      versions: versions.length,
    })
  },
}

export function demoListen(name, handler) {
  if (!listeners.has(name)) listeners.set(name, new Set())
  listeners.get(name).add(handler)
  return () => listeners.get(name).delete(handler)
}

function progressPayload(repoId, kind, run, state, phase, done, total) {
  return {
    repoId,
    kind,
    run,
    state,
    seq: null,
    phase,
    filesDone: done,
    filesTotal: total,
    bytesDone: done * 1024,
    bytesTotal: total * 1024,
    path: `资料/文件 ${done}.txt`,
  }
}

// Runs the steps of one piece of work, then `finish` (what the work
// records). Rejects with `cancelledText` when cancelled on the way.
async function longWork(repoId, kind, cancelledText, finish) {
  const steps = demoWork.steps
  if (!steps) return finish()
  const run = nextRun++
  const job = { cancelled: false }
  running.set(repoId, job)
  const phase = kind === 'gc' ? 'collecting' : 'reading'
  try {
    for (let i = 0; i <= steps; i++) {
      await demoWork.pace()
      if (job.cancelled) {
        demoWork.emit('work-progress', progressPayload(repoId, kind, run, 'cancelled', phase, i, steps))
        throw cancelledText
      }
      if (i < steps) demoWork.emit('work-progress', progressPayload(repoId, kind, run, 'running', phase, i, steps))
    }
    const result = finish()
    demoWork.emit('work-progress', {
      ...progressPayload(repoId, kind, run, 'done', phase, steps, steps),
      seq: result?.seq ?? null,
    })
    return result
  } finally {
    running.delete(repoId)
  }
}

function fileStatus(row, disk) {
  if (!disk) return 'del'
  if (row.status === 'del') return 'mod'
  return disk.blobHash === row.blobHash ? 'same' : 'mod'
}

// A demo snapshot always finds one new file and two changed ones.
function snapshotNow(repoId, message) {
  const folder = findFolder(repoId)
  const now = Math.floor(Date.now() / 1000)
  const manifest = presentFiles(folder)
  const changes = new Map()
  let n = folder.versions.length + 1
  while (manifest.has(`新建文件 ${n}.txt`)) n++
  changes.set(`新建文件 ${n}.txt`, { ...content(640, 'new'), mtime: now })
  for (const [path, f] of [...manifest].slice(0, 2)) {
    changes.set(path, { ...content(f.size + 128, path), mtime: now })
  }
  for (const [path, f] of changes) manifest.set(path, f)
  const r = record(folder, 'manual', String(message ?? ''), manifest, now)
  writeDisk(folder, changes)
  return r
}

const ops = {
  browseFolder() {
    return '/home/demo/新建项目'
  },

  listRepos() {
    return S.folders.map(repoRecord)
  },

  addRepo(path, name, autoSnapshot, extraGlobs) {
    const p = String(path ?? '')
    if (!p.trim()) throw `目录不存在: ${p}`
    const norm = (s) => s.replace(/\\/g, '/').replace(/\/+$/, '').toLowerCase()
    if (S.folders.some((f) => norm(f.path) === norm(p))) throw '该目录已在管理中'
    const stored = p.replace(/[\\/]+$/, '')
    const parts = stored.split(/[\\/]/).filter(Boolean)
    const display = String(name ?? '').trim() || parts[parts.length - 1] || '未命名'
    const now = Math.floor(Date.now() / 1000)
    const folder = newFolder({
      name: display,
      path: stored,
      autoSnapshot: !!autoSnapshot,
      createdAt: now,
      globs: (extraGlobs ?? []).map((g) => String(g).trim()).filter(Boolean),
    })
    // Registered before its first snapshot: a cancelled one leaves it with
    // no version, as the back end does.
    return longWork(folder.id, 'snapshot', '快照已取消', () => {
      play(folder, [
        {
          at: now,
          kind: 'manual',
          message: '首次快照',
          files: { 'README.md': 1024, '笔记.txt': 356, '数据.csv': 2048 },
        },
      ])
      return { ...repoRecord(folder), existingHistory: false }
    })
  },

  cancelWork(repoId) {
    findFolder(repoId)
    const job = running.get(repoId)
    if (job) job.cancelled = true
    return !!job
  },

  removeRepo(repoId) {
    findFolder(repoId)
    S.folders = S.folders.filter((f) => f.id !== repoId)
    return null
  },

  untrackFile(repoId, path) {
    const folder = findFolder(repoId)
    for (const v of folder.versions) v.rows.delete(path)
    folder.trash = folder.trash.filter((t) => t.path !== path)
    if (!folder.globs.includes(path)) folder.globs.push(path)
    return null
  },

  getRepoGlobs(repoId) {
    return findFolder(repoId).globs
  },

  setRepoGlobs(repoId, globs) {
    findFolder(repoId).globs = (globs ?? []).map((g) => String(g).trim()).filter(Boolean)
    return null
  },

  setRepoPaused(repoId, paused) {
    findFolder(repoId).paused = !!paused
    return null
  },

  takeSnapshot(repoId, message) {
    if (!S.folders.some((x) => x.id === repoId)) throw '版本库不存在'
    return longWork(repoId, 'snapshot', '快照已取消', () => snapshotNow(repoId, message))
  },

  listFiles(repoId) {
    const folder = findFolder(repoId)
    const v = latest(folder)
    const counts = new Map()
    for (const ver of folder.versions) for (const path of ver.rows.keys()) counts.set(path, (counts.get(path) ?? 0) + 1)
    const out = []
    const seen = new Set()
    for (const [path, row] of v ? v.rows : []) {
      seen.add(path)
      out.push({
        path,
        blobHash: row.blobHash,
        size: Math.max(0, row.size),
        mtime: row.mtime,
        versionCount: counts.get(path) ?? 0,
        status: fileStatus(row, folder.disk.get(path)),
      })
    }
    for (const [path, f] of folder.disk) {
      if (seen.has(path) || folder.globs.includes(path)) continue
      out.push({ path, blobHash: f.blobHash, size: f.size, mtime: f.mtime, versionCount: 0, status: 'add' })
    }
    return out.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0))
  },

  listVersions(repoId, filePath) {
    const folder = findFolder(repoId)
    const newestFirst = [...folder.versions].reverse()
    // A VersionEntry with the change counts of the given statuses.
    const entry = (v, statuses, fileSeq) => ({
      id: v.id,
      seq: v.seq,
      kind: v.kind,
      message: v.message,
      createdAt: v.createdAt,
      tags: [...v.tags],
      added: statuses.filter((s) => s === 'add').length,
      modified: statuses.filter((s) => s === 'mod' || s === 'ren').length,
      deleted: statuses.filter((s) => s === 'del').length,
      fileSeq,
    })
    if (filePath === null || filePath === undefined) {
      return newestFirst.map((v) =>
        entry(
          v,
          [...v.rows.values()].map((r) => r.status),
          null,
        ),
      )
    }
    const listed = newestFirst.filter((v) => v.rows.get(filePath)?.status)
    return listed.map((v, i) => entry(v, [v.rows.get(filePath).status], listed.length - i))
  },

  // Images are binary (no lines); every other file gets the sample diff.
  getDiff(repoId, filePath, fromSeq, toSeq) {
    findFolder(repoId)
    if (IMAGE_EXTS.includes(extensionOf(String(filePath)).toLowerCase())) {
      return {
        path: filePath,
        fromSeq,
        toSeq,
        added: 0,
        deleted: 0,
        encoding: '',
        truncated: false,
        missingObjects: 0,
        binary: true,
        lines: [],
      }
    }
    let left = 0
    let right = 0
    const lines = SAMPLE_DIFF.map(([tag, text]) => {
      if (tag !== 'add') left++
      if (tag !== 'del') right++
      return {
        tag,
        leftNo: tag === 'add' ? null : left,
        rightNo: tag === 'del' ? null : right,
        text,
      }
    })
    return {
      path: filePath,
      fromSeq,
      toSeq,
      added: lines.filter((l) => l.tag === 'add').length,
      deleted: lines.filter((l) => l.tag === 'del').length,
      encoding: 'UTF-8',
      truncated: false,
      missingObjects: 0,
      binary: false,
      lines,
    }
  },

  readFile(repoId, filePath, seq) {
    const folder = findFolder(repoId)
    const ext = extensionOf(filePath).toLowerCase()
    let size
    let source
    if (seq === null || seq === undefined) {
      const f = folder.disk.get(filePath)
      if (!f) throw 'No such file or directory (os error 2)'
      size = f.size
      source = 'disk'
    } else {
      source = `v${seq}`
      const row = folder.versions.find((v) => v.seq === seq)?.rows.get(filePath)
      if (!row) {
        return {
          path: filePath,
          kind: 'missing',
          encoding: '',
          text: null,
          base64: null,
          mime: '',
          truncated: false,
          size: 0,
          source,
        }
      }
      size = row.size
    }
    const base = { path: filePath, encoding: '', text: null, base64: null, mime: '', truncated: false, size, source }
    if (IMAGE_EXTS.includes(ext)) return { ...base, kind: 'image', mime: 'image/png', base64: ONE_PIXEL_PNG }
    if (ext === 'md' || ext === 'markdown') return { ...base, kind: 'text', encoding: 'UTF-8', text: SAMPLE_MARKDOWN }
    if (SAMPLE_TEXT_EXTS.includes(ext)) return { ...base, kind: 'text', encoding: 'UTF-8', text: sampleText(ext) }
    return { ...base, kind: 'binary' }
  },

  rollback(repoId, filePath, toSeq) {
    const folder = findFolder(repoId)
    const target = folder.versions.find((v) => v.seq === toSeq)
    const manifest = presentFiles(folder)
    if (filePath === null || filePath === undefined) {
      if (!target) throw 'Query returned no rows'
      for (const [path, row] of target.rows)
        if (row.status !== 'del') manifest.set(path, { blobHash: row.blobHash, size: row.size, mtime: row.mtime })
    } else {
      const row = target?.rows.get(filePath)
      if (row && row.status !== 'del')
        manifest.set(filePath, { blobHash: row.blobHash, size: row.size, mtime: row.mtime })
      else if (row) manifest.set(filePath, { blobHash: row.blobHash, size: 1, mtime: row.mtime })
      else manifest.delete(filePath)
    }
    const now = Math.floor(Date.now() / 1000)
    const r = record(folder, 'manual', `回滚到 v${toSeq}`, manifest, now)
    writeDisk(folder, manifest)
    if (filePath !== null && filePath !== undefined && !manifest.has(filePath)) folder.disk.delete(filePath)
    return (
      r ?? {
        created: false,
        seq: null,
        added: 0,
        modified: 0,
        deleted: 0,
        renamed: 0,
        reason: '内容无变化，未生成版本',
      }
    )
  },

  setTag(repoId, versionId, name) {
    const folder = findFolder(repoId)
    const v = folder.versions.find((x) => x.id === versionId)
    const tag = String(name ?? '').trim()
    if (v && !v.tags.includes(tag)) v.tags = [...v.tags, tag].sort()
    return null
  },

  removeTag(repoId, versionId, name) {
    const folder = findFolder(repoId)
    const v = folder.versions.find((x) => x.id === versionId)
    if (v) v.tags = v.tags.filter((t) => t !== name)
    return null
  },

  listTrash(repoId) {
    const folder = findFolder(repoId)
    const newest = new Map()
    for (const t of folder.trash) if (!newest.has(t.path) || newest.get(t.path).id < t.id) newest.set(t.path, t)
    return [...newest.values()].sort((a, b) => b.deletedAt - a.deletedAt)
  },

  restoreTrash(repoId, trashId) {
    const folder = findFolder(repoId)
    const entry = folder.trash.find((t) => t.id === trashId)
    if (!entry) throw '回收站记录不存在'
    const manifest = presentFiles(folder)
    const size =
      [...folder.versions]
        .reverse()
        .map((v) => v.rows.get(entry.path))
        .find((r) => r && r.status !== 'del')?.size ?? 1
    const now = Math.floor(Date.now() / 1000)
    manifest.set(entry.path, { blobHash: entry.blobHash, size, mtime: now })
    folder.trash = folder.trash.filter((t) => t.id !== trashId)
    const r = record(folder, 'manual', '恢复文件', manifest, now)
    writeDisk(folder, manifest)
    return (
      r ?? {
        created: false,
        seq: null,
        added: 0,
        modified: 0,
        deleted: 0,
        renamed: 0,
        reason: '内容无变化，未生成版本',
      }
    )
  },

  purgeTrash(repoId, trashId) {
    const folder = findFolder(repoId)
    folder.trash = folder.trash.filter((t) => t.id !== trashId)
    return null
  },

  storageStats() {
    const repos = S.folders.map((folder) => {
      const blobs = new Map()
      let logical = 0
      for (const v of folder.versions)
        for (const row of v.rows.values()) {
          if (row.status === 'del') continue
          logical += row.size
          blobs.set(row.blobHash, row.size)
        }
      const physical = Math.round([...blobs.values()].reduce((a, b) => a + b, 0) * 0.42)
      return {
        repoId: folder.id,
        name: folder.name,
        fileCount: presentFiles(folder).size,
        versionCount: folder.versions.length,
        objectCount: blobs.size,
        physicalBytes: physical,
        logicalBytes: logical,
        dedupPct: dedupPct(physical, logical),
      }
    })
    const totalPhysicalBytes = repos.reduce((a, r) => a + r.physicalBytes, 0)
    const totalLogicalBytes = repos.reduce((a, r) => a + r.logicalBytes, 0)
    return {
      totalPhysicalBytes,
      totalLogicalBytes,
      dedupPct: dedupPct(totalPhysicalBytes, totalLogicalBytes),
      repos,
    }
  },

  // The retention rule on the demo's versions (local time, as the back end
  // reads it); the kept versions that follow removed ones get their
  // statuses again against the kept version before them.
  pruneVersions(repoId, dryRun) {
    const folder = findFolder(repoId)
    const rules = S.settings.retention ?? DEFAULT_SETTINGS.retention
    const now = Math.floor(Date.now() / 1000)
    const kept = keptVersions(folder.versions, rules, now)
    const removed = folder.versions.filter((v) => !kept.has(v))
    const referenced = (versions) => {
      const names = new Set(folder.trash.map((t) => t.blobHash))
      for (const v of versions) for (const row of v.rows.values()) names.add(row.blobHash)
      return names
    }
    const before = referenced(folder.versions)
    const after = referenced(folder.versions.filter((v) => kept.has(v)))
    let freedBytes = 0
    for (const v of folder.versions) {
      for (const row of v.rows.values()) {
        if (before.has(row.blobHash) && !after.has(row.blobHash)) {
          freedBytes += Math.round(row.size * 0.42)
          before.delete(row.blobHash)
        }
      }
    }
    if (!dryRun && removed.length) {
      let previous = null
      let gap = false
      const left = []
      for (const v of folder.versions) {
        if (!kept.has(v)) {
          gap = true
          continue
        }
        if (gap) restate(v, previous)
        gap = false
        previous = v
        left.push(v)
      }
      folder.versions = left
    }
    return { removed: removed.map((v) => v.seq), kept: kept.size, freedBytes }
  },

  runGc(repoId) {
    findFolder(repoId)
    return longWork(repoId, 'gc', '清理已取消', () => 37748736)
  },

  // Names by lower-cased substring, plus one sample content hit on the first
  // Markdown file of the folders searched; at most 50 hits.
  search(query, repoId) {
    const q = String(query ?? '')
      .trim()
      .toLowerCase()
    if (!q) return []
    const hits = []
    let contentHit = false
    for (const folder of S.folders) {
      if (repoId !== null && repoId !== undefined && folder.id !== repoId) continue
      const v = latest(folder)
      if (!v) continue
      for (const [path, row] of v.rows) {
        if (hits.length >= 50) return hits
        if (row.status === 'del') continue
        const ext = extensionOf(path).toLowerCase()
        const byContent = !contentHit && ext === 'md'
        if (!byContent && !path.toLowerCase().includes(q)) continue
        if (byContent) contentHit = true
        hits.push({
          repoId: folder.id,
          repoName: folder.name,
          path,
          matchType: byContent ? 'content' : 'name',
          snippet: byContent ? `会议记录中提到「${String(query).trim()}」需要在下周前完成确认` : '',
          size: row.size,
          mtime: row.mtime,
          seq: v.seq,
        })
      }
    }
    return hits
  },

  getSettings() {
    return S.settings
  },

  saveSettings(settings) {
    S.settings = clone({ ...DEFAULT_SETTINGS, ...settings })
    return null
  },

  openInExplorer(path) {
    console.log('[mock] open_in_explorer', path)
    return null
  },
}

// Every operation answers asynchronously with a copy of its result, or
// rejects with a message string, like the real client.
export const mockApi = Object.fromEntries(
  Object.entries(ops).map(([name, fn]) => [
    name,
    (...args) =>
      new Promise((resolve) => resolve(fn(...args))).then(clone, (e) => {
        throw typeof e === 'string' ? e : String(e?.message ?? e)
      }),
  ]),
)
// The demo back end's events, as the shells deliver the back end's.
mockApi.listen = demoListen
