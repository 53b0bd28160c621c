// The command client over the two real bridges of docs/bridge.md: the local
// server (a real loopback HTTP server speaking the bridge) and the desktop
// window's event relay.
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import path from 'node:path'
import { createClient, OPERATIONS } from '../src/api/client.js'
import { fileListColumns } from '../src/api/fileList.js'
import { desktopTransport, serveTransport, takeServeToken } from '../src/api/transports.js'
import { chooseBackend } from '../src/api/index.js'
import { startServer } from '../scripts/page-server.mjs'

const waitFor = async (cond, ms = 3000) => {
  const end = Date.now() + ms
  while (!cond()) {
    if (Date.now() > end) throw new Error('timed out')
    await new Promise((r) => setTimeout(r, 10))
  }
}

test('every operation sends exactly its keys, with left-out arguments as null', async () => {
  const sent = []
  const client = createClient(async (name, args) => {
    sent.push([name, args])
    return null
  })
  expect(Object.keys(client)).toHaveLength(27)
  await client.listVersions('r1')
  await client.readFile('r1', 'a/b.md', undefined)
  await client.rollback('r1', null, 3)
  await client.search('q', null)
  await client.storageStats()
  expect(sent).toEqual([
    ['list_versions', { repoId: 'r1', filePath: null }],
    ['read_file', { repoId: 'r1', filePath: 'a/b.md', seq: null }],
    ['rollback', { repoId: 'r1', filePath: null, toSeq: 3 }],
    ['search', { query: 'q', repoId: null }],
    ['storage_stats', {}],
  ])
  expect(new Set(OPERATIONS.map((o) => o[1])).size).toBe(27)
})

test('the file list is asked for in columns and arrives as rows in their order', async () => {
  const rows = [
    { path: 'B.txt', size: 0, mtime: -5, versionCount: 0, status: 'add' },
    { path: 'a/"引号".md', size: 2 ** 40, mtime: 1700000000, versionCount: 3, status: 'mod' },
    { path: 'a/b', size: 7, mtime: 1, versionCount: 1, status: 'del' },
    { path: 'z', size: 1, mtime: 2, versionCount: 2, status: 'same' },
  ]
  const sent = []
  const client = createClient(async (name, args) => {
    sent.push([name, args])
    // As the back end writes it: the statuses as one string of letters.
    return JSON.parse(JSON.stringify(fileListColumns(rows)))
  })
  expect(fileListColumns(rows).status).toBe('amds')
  await expect(client.listFiles('r1')).resolves.toEqual(rows)
  expect(sent).toEqual([['list_files', { repoId: 'r1', columns: true }]])
  const empty = createClient(async () => fileListColumns([]))
  await expect(empty.listFiles('r1')).resolves.toEqual([])
})

describe('local server bridge', () => {
  let server
  const calls = []
  beforeAll(async () => {
    server = await startServer({
      dist: path.join(__dirname, '..', 'dist'),
      commands: async (name, args) => {
        calls.push([name, args])
        if (name === 'list_files') throw '版本库不存在: Query returned no rows'
        return { name, args }
      },
    })
  })
  afterAll(() => server.close())

  const absolute = (base) => (url, init) => fetch(new URL(url, base), init)

  test('commands answer with their value or their message; a wrong token is a transport error', async () => {
    const api = createClient(serveTransport(server.token, { fetchImpl: absolute(server.base) }).invoke)
    await expect(api.getDiff('r', 'a.txt', 1, 2)).resolves.toEqual({
      name: 'get_diff',
      args: { repoId: 'r', filePath: 'a.txt', fromSeq: 1, toSeq: 2 },
    })
    await expect(api.listFiles('nope')).rejects.toBe('版本库不存在: Query returned no rows')
    let refused = 0
    const stranger = createClient(
      serveTransport('wrong', { fetchImpl: absolute(server.base), onRefused: () => refused++ }).invoke,
    )
    await expect(stranger.listRepos()).rejects.toBe('本地服务拒绝了请求 (HTTP 403)')
    expect(refused).toBe(1)
    expect(calls.map((c) => c[0])).toEqual(['get_diff', 'list_files'])
  })

  test('events arrive over the stream; a stream that ends reconnects and counts as a change', async () => {
    const t = serveTransport(server.token, { fetchImpl: absolute(server.base), retryMs: 50 })
    let changes = 0
    const stop = t.listen('repos-changed', () => changes++)
    await new Promise((r) => setTimeout(r, 200))
    server.emit('repos-changed')
    await waitFor(() => changes === 1)
    server.emit('something-else')
    server.emit('repos-changed')
    await waitFor(() => changes === 2)
    // Ending every open stream: the page reconnects and refreshes once.
    server.dropEventStreams()
    await waitFor(() => changes === 3)
    server.emit('repos-changed')
    await waitFor(() => changes === 4)
    stop()
    server.emit('repos-changed')
    await new Promise((r) => setTimeout(r, 100))
    expect(changes).toBe(4)
  })
})

// Answers as the body stream delivers them: in pieces that may cut a
// character in two, with or without a byte order mark, or broken.
test('answers are read whole from the body stream, however it is cut', async () => {
  const answerOf = (chunks) => {
    const fetchImpl = async () =>
      new Response(
        new ReadableStream({
          start(c) {
            for (const chunk of chunks) c.enqueue(chunk)
            c.close()
          },
        }),
        { status: 200, headers: { 'Content-Type': 'application/json' } },
      )
    return serveTransport('t', { fetchImpl }).invoke('read_file', {})
  }
  const text = '版本'.repeat(50000) + ' · 末行'
  const bytes = new TextEncoder().encode(JSON.stringify({ ok: true, value: { text } }))
  const cuts = [
    ['one piece', [bytes]],
    ['cut inside a character', [bytes.subarray(0, 17), bytes.subarray(17)]],
    [
      'many small pieces',
      Array.from({ length: Math.ceil(bytes.length / 4099) }, (_, i) => bytes.subarray(i * 4099, (i + 1) * 4099)),
    ],
    ['after a byte order mark', [new Uint8Array([0xef, 0xbb, 0xbf]), bytes]],
  ]
  for (const [label, chunks] of cuts) expect((await answerOf(chunks)).text, label).toBe(text)
  await expect(answerOf([new TextEncoder().encode('{"ok": tr')])).rejects.toMatch(/^本地服务的应答无法解析: /)
  await expect(answerOf([])).rejects.toMatch(/^本地服务的应答无法解析: /)
})

test('the token is taken from the address once, kept for the tab and removed from the address bar', () => {
  window.history.replaceState(null, '', '/index.html?x=1&token=abc123#top')
  expect(takeServeToken(window)).toBe('abc123')
  expect(window.location.search).toBe('?x=1')
  expect(window.location.hash).toBe('#top')
  expect(window.sessionStorage.getItem('zorvane-token')).toBe('abc123')
  // A reload without the token in the address still finds it.
  expect(takeServeToken(window)).toBe('abc123')
  window.sessionStorage.clear()
  expect(takeServeToken(window)).toBeNull()
})

test('desktop bridge: requests and replies pair up by id; events reach their listeners', async () => {
  // A relay that answers the way the window's relay does, out of order.
  const held = []
  const relay = (ev) => held.push(JSON.parse(ev.detail))
  window.addEventListener('zorvane-invoke', relay)
  const reply = (obj) => window.dispatchEvent(new CustomEvent('zorvane-reply', { detail: JSON.stringify(obj) }))
  try {
    const t = desktopTransport(window)
    const api = createClient(t.invoke)
    const first = api.listTrash('r1')
    const second = api.setTag('r1', 5, '交付')
    expect(held.map((h) => [h.name, h.args])).toEqual([
      ['list_trash', { repoId: 'r1' }],
      ['set_tag', { repoId: 'r1', versionId: 5, name: '交付' }],
    ])
    reply({ id: held[1].id, ok: false, error: 'database is locked' })
    reply({ id: held[0].id, ok: true, value: [{ id: 1, path: 'a.txt' }] })
    reply({ id: 999, ok: true, value: 'stray' })
    await expect(second).rejects.toBe('database is locked')
    await expect(first).resolves.toEqual([{ id: 1, path: 'a.txt' }])

    let changes = 0
    t.listen('repos-changed', () => changes++)
    window.dispatchEvent(new CustomEvent('zorvane-event', { detail: JSON.stringify({ name: 'repos-changed' }) }))
    window.dispatchEvent(new CustomEvent('zorvane-event', { detail: 'not json' }))
    expect(changes).toBe(1)
  } finally {
    window.removeEventListener('zorvane-invoke', relay)
  }
})

test('a page without a token talks to no back end unless a demo back end was built in', () => {
  const page = (href, kept = null) => {
    const store = new Map(kept ? [['zorvane-token', kept]] : [])
    return {
      location: new URL(href),
      history: { state: null, replaceState() {} },
      sessionStorage: {
        getItem: (k) => store.get(k) ?? null,
        setItem: (k, v) => store.set(k, v),
        removeItem: (k) => store.delete(k),
      },
    }
  }
  const demo = { listRepos: () => [] }
  const cases = [
    ['http://127.0.0.1:5/', null, null, 'none'],
    ['http://127.0.0.1:5/', null, demo, 'demo'],
    ['http://127.0.0.1:5/?token=abc', null, null, 'serve'],
    ['http://127.0.0.1:5/', 'kept', null, 'serve'],
    ['http://127.0.0.1:5/?token=', null, null, 'none'],
  ]
  for (const [href, kept, demoBackend, kind] of cases) {
    const chosen = chooseBackend(page(href, kept), demoBackend, () => {})
    expect([href, kept, Boolean(demoBackend), chosen.kind]).toEqual([href, kept, Boolean(demoBackend), kind])
    if (kind === 'none') expect(chosen.api).toBeNull()
  }
})
