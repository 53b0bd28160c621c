// A small loopback server for the built interface (ui/dist), used by the
// screenshot script and the benchmark. It sends the page the same
// Content-Security-Policy as the programs. Without `commands` it serves only
// the static files (the page then has no back end and says so); with
// `commands` (for example demo/commands.js) it also answers the local-server
// bridge of docs/bridge.md (token header, POST /api/invoke/NAME,
// GET /api/events).
import http from 'node:http'
import fs from 'node:fs'
import path from 'node:path'
import crypto from 'node:crypto'

export const CSP = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
  "connect-src 'self'",
  "frame-src 'self' about:",
  "child-src 'self' about:",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join('; ')

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
}

export function startServer({ dist, commands = null, port = 0 } = {}) {
  const token = crypto.randomBytes(32).toString('hex')
  const eventClients = new Set()
  const files = {
    '/': 'index.html',
    '/index.html': 'index.html',
    '/assets/index.js': 'assets/index.js',
    '/assets/index.css': 'assets/index.css',
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1')
    if (commands && url.pathname.startsWith('/api/')) {
      if (req.headers['x-zorvane-token'] !== token) {
        res.writeHead(403).end()
        return
      }
      if (url.pathname === '/api/events' && req.method === 'GET') {
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' })
        res.write(': keep-alive\n\n')
        eventClients.add(res)
        req.on('close', () => eventClients.delete(res))
        return
      }
      const m = url.pathname.match(/^\/api\/invoke\/([a-z_]+)$/)
      if (!m) return res.writeHead(404).end()
      if (req.method !== 'POST') return res.writeHead(405).end()
      if (!String(req.headers['content-type'] ?? '').startsWith('application/json')) return res.writeHead(415).end()
      let body = ''
      for await (const chunk of req) body += chunk
      let args
      try {
        args = JSON.parse(body)
      } catch {
        return res.writeHead(400).end()
      }
      let answer
      try {
        answer = { ok: true, value: (await commands(m[1], args)) ?? null }
      } catch (e) {
        answer = { ok: false, error: typeof e === 'string' ? e : String(e?.message ?? e) }
      }
      const text = JSON.stringify(answer)
      res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' })
      res.end(text)
      return
    }
    if (url.pathname === '/favicon.ico') return res.writeHead(204).end()
    const rel = files[url.pathname]
    if (!rel || req.method !== 'GET') return res.writeHead(404).end()
    const file = path.join(dist, rel)
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(file)],
      'Content-Security-Policy': CSP,
      'Cache-Control': 'no-store',
      'X-Content-Type-Options': 'nosniff',
    })
    fs.createReadStream(file).pipe(res)
  })

  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      const base = `http://127.0.0.1:${server.address().port}/`
      resolve({
        base,
        token,
        url: commands ? `${base}?token=${token}` : base,
        // Ends every open event stream (the page is expected to reconnect).
        dropEventStreams() {
          for (const c of eventClients) c.end()
          eventClients.clear()
        },
        emit(name) {
          for (const c of eventClients) c.write(`event: ${name}\ndata: null\n\n`)
        },
        close() {
          for (const c of eventClients) c.end()
          return new Promise((r) => server.close(r))
        },
      })
    })
  })
}

// Debian's Chromium, headless, with the flags the project's browser tests use.
export const CHROMIUM = {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-dev-shm-usage',
    '--disable-background-networking',
    '--disable-component-update',
    '--no-first-run',
    '--disable-sync',
    '--disable-quic',
  ],
}
