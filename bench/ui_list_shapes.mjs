#!/usr/bin/env node
// What the page pays for the file list answer of a big folder, in three
// shapes of the same list: as `list_files` answers today (one object per
// file, `blobHash` included), the same objects without `blobHash` (which no
// row shows), and columnar (one array per field, the statuses as one string
// of letters; the page rebuilds the row objects). Served by Node over the
// loopback so the back end's own time is left out; timed in Chromium from the
// request to the list parsed, and to the next frame after (where much of the
// garbage collection of the parsed objects lands). By hand only.
//
//   KEEP=DIR node bench/ui_serve_bench.mjs 1      (generates the folders)
//   node bench/ui_list_shapes.mjs DIR [rounds]
import http from 'node:http'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { execFileSync } from 'node:child_process'
import { createRequire } from 'node:module'
import { fileURLToPath } from 'node:url'
import { median } from './ui_page.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const root = path.join(here, '..')
const require = createRequire(path.join(root, 'ui', 'package.json'))
const { chromium } = require('playwright-core')
const { CHROMIUM } = await import(path.join(root, 'ui', 'scripts', 'page-server.mjs'))

const dir = process.argv[2]
const ROUNDS = Number(process.argv[3] ?? 7)
if (!dir) throw new Error('usage: node bench/ui_list_shapes.mjs DIR [rounds]')
const env = { PATH: process.env.PATH, HOME: path.join(dir, 'home'), XDG_DATA_HOME: path.join(dir, 'data') }
const { big } = JSON.parse(fs.readFileSync(path.join(dir, 'ids.json')))
const cli = process.env.ZORVANE_CLI ?? path.join(root, 'build', 'zorvane-cli')
const list = JSON.parse(
  execFileSync(cli, ['call', 'list_files', JSON.stringify({ repoId: big })], { env, maxBuffer: 1 << 28 }),
)

const bodies = {
  'as today': { ok: true, value: list },
  'no blobHash': { ok: true, value: list.map(({ blobHash: _, ...rest }) => rest) },
  columnar: {
    ok: true,
    value: {
      path: list.map((f) => f.path),
      size: list.map((f) => f.size),
      mtime: list.map((f) => f.mtime),
      versionCount: list.map((f) => f.versionCount),
      status: list.map((f) => f.status[0]).join(''),
    },
  },
  // Columnar with each path cut into its directory (listed once) and name.
  'columnar, dirs': (() => {
    const dirs = []
    const index = new Map()
    const dir = []
    const name = []
    for (const f of list) {
      const cut = f.path.lastIndexOf('/') + 1
      const d = f.path.slice(0, cut)
      if (!index.has(d)) {
        index.set(d, dirs.length)
        dirs.push(d)
      }
      dir.push(index.get(d))
      name.push(f.path.slice(cut))
    }
    return {
      ok: true,
      value: {
        dirs,
        dir,
        name,
        size: list.map((f) => f.size),
        mtime: list.map((f) => f.mtime),
        versionCount: list.map((f) => f.versionCount),
        status: list.map((f) => f.status[0]).join(''),
      },
    }
  })(),
}
const texts = Object.fromEntries(Object.entries(bodies).map(([k, v]) => [k, JSON.stringify(v)]))
const server = http.createServer((req, res) => {
  const shape = decodeURIComponent(req.url.slice(1))
  if (!(shape in texts))
    return res.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><title>x</title>')
  res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' }).end(texts[shape])
})
await new Promise((r) => server.listen(0, '127.0.0.1', r))
const browser = await chromium.launch(CHROMIUM)
const page = await browser.newPage()
await page.goto(`http://127.0.0.1:${server.address().port}/`)

const times = {}
for (let r = 0; r < ROUNDS; r++) {
  for (const shape of Object.keys(texts)) {
    const t = await page.evaluate(async (shape) => {
      const t0 = performance.now()
      const res = await fetch('/' + encodeURIComponent(shape))
      const reader = res.body.getReader()
      const parts = []
      let length = 0
      for (;;) {
        const { value, done } = await reader.read()
        if (done) break
        parts.push(value)
        length += value.length
      }
      const bytes = new Uint8Array(length)
      let at = 0
      for (const part of parts) {
        bytes.set(part, at)
        at += part.length
      }
      let rows = JSON.parse(new TextDecoder().decode(bytes)).value
      if (!Array.isArray(rows)) {
        const c = rows
        const STATUS = { s: 'same', m: 'mod', a: 'add', d: 'del' }
        const paths = c.path ?? c.name.map((n, i) => c.dirs[c.dir[i]] + n)
        rows = paths.map((p, i) => ({
          path: p,
          size: c.size[i],
          mtime: c.mtime[i],
          versionCount: c.versionCount[i],
          status: STATUS[c.status[i]],
        }))
      }
      window.__kept = rows
      const parsed = performance.now() - t0
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))
      return [parsed, performance.now() - t0]
    }, shape)
    ;(times[shape] ??= []).push(t)
  }
}
await browser.close()
server.close()

console.log(
  `${list.length} files; Chromium ${browser.version()}, ${ROUNDS} rounds; load average ${os
    .loadavg()
    .map((x) => x.toFixed(2))
    .join(' ')}`,
)
console.log('shape          size        → parsed  → next frame (median ms)')
for (const [shape, ts] of Object.entries(times)) {
  const kib = `${(Buffer.byteLength(texts[shape]) / 1024).toFixed(0)} KiB`
  console.log(
    `${shape.padEnd(14)} ${kib.padStart(9)} ${median(ts.map((t) => t[0]))
      .toFixed(0)
      .padStart(9)} ${median(ts.map((t) => t[1]))
      .toFixed(0)
      .padStart(12)}`,
  )
}
