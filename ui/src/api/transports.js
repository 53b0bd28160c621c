// The two real transports of the command client. See docs/bridge.md.

const TOKEN_KEY = 'zorvane-token'

// Desktop window: the page talks to the shell's relay through window events
// whose detail is always a JSON string.
export function desktopTransport(win = window) {
  let nextId = 1
  const pending = new Map()
  const listeners = new Map()

  win.addEventListener('zorvane-reply', (ev) => {
    let reply
    try {
      reply = JSON.parse(ev.detail)
    } catch {
      return
    }
    const entry = pending.get(reply?.id)
    if (!entry) return
    pending.delete(reply.id)
    if (reply.ok) entry.resolve(reply.value === undefined ? null : reply.value)
    else entry.reject(typeof reply.error === 'string' ? reply.error : String(reply.error))
  })

  win.addEventListener('zorvane-event', (ev) => {
    let msg
    try {
      msg = JSON.parse(ev.detail)
    } catch {
      return
    }
    for (const handler of listeners.get(msg?.name) ?? []) handler(msg.payload ?? null)
  })

  return {
    kind: 'desktop',
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++
        pending.set(id, { resolve, reject })
        win.dispatchEvent(new win.CustomEvent('zorvane-invoke', { detail: JSON.stringify({ id, name, args }) }))
      })
    },
    listen(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set())
      listeners.get(name).add(handler)
      return () => listeners.get(name).delete(handler)
    },
  }
}

// Local server: the token comes from the address (?token=…) once, is kept for
// this tab in sessionStorage and removed from the address bar. Returns null
// when the page has no token.
export function takeServeToken(win = window) {
  const url = new URL(win.location.href)
  const fromUrl = url.searchParams.get('token')
  if (fromUrl) {
    try {
      win.sessionStorage.setItem(TOKEN_KEY, fromUrl)
    } catch {
      /* storage unavailable: the token still works for this page */
    }
    url.searchParams.delete('token')
    win.history.replaceState(win.history.state, '', url.pathname + url.search + url.hash)
    return fromUrl
  }
  try {
    return win.sessionStorage.getItem(TOKEN_KEY) || null
  } catch {
    return null
  }
}

// Drops the token kept for this tab (the server refused it).
export function forgetServeToken(win = window) {
  try {
    win.sessionStorage.removeItem(TOKEN_KEY)
  } catch {
    /* storage unavailable: nothing was kept */
  }
}

// Server-sent events arrive over fetch (the token travels in a header, which
// EventSource cannot send). Calls onEvent(name, data) for each event.
async function readEventStream(body, onEvent) {
  const reader = body.getReader()
  const decoder = new TextDecoder()
  let buffer = ''
  let event = 'message'
  let data = []
  for (;;) {
    const { value, done } = await reader.read()
    if (done) return
    buffer += decoder.decode(value, { stream: true })
    let nl
    while ((nl = buffer.search(/\r\n|\r|\n/)) >= 0) {
      const line = buffer.slice(0, nl)
      buffer = buffer.slice(nl + (buffer[nl] === '\r' && buffer[nl + 1] === '\n' ? 2 : 1))
      if (line === '') {
        if (data.length || event !== 'message') onEvent(event, data.join('\n'))
        event = 'message'
        data = []
      } else if (line.startsWith(':')) {
        // keep-alive comment
      } else {
        const colon = line.indexOf(':')
        const field = colon < 0 ? line : line.slice(0, colon)
        let val = colon < 0 ? '' : line.slice(colon + 1)
        if (val.startsWith(' ')) val = val.slice(1)
        if (field === 'event') event = val
        else if (field === 'data') data.push(val)
      }
    }
  }
}

// Reads an answer's JSON body. A large answer (the file list of a big folder
// is megabytes) is taken from the body stream in the pieces it arrives in and
// decoded once: for a 5 MB answer that is several times faster in Chromium
// than Response.json(), whose reading dominated the wait on a busy machine.
// The text is decoded as json() does it (UTF-8, a leading BOM dropped,
// malformed bytes replaced).
async function readJson(res) {
  if (!res.body || typeof res.body.getReader !== 'function') return res.json()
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
  return JSON.parse(new TextDecoder().decode(bytes))
}

// `onRefused` is called when the server refuses the token (HTTP 403): the
// page can no longer reach the back end with it.
export function serveTransport(token, { fetchImpl = (...a) => fetch(...a), retryMs = 2000, onRefused = null } = {}) {
  const listeners = new Map()
  let streaming = false

  const emit = (name, payload) => {
    for (const handler of listeners.get(name) ?? []) handler(payload)
  }

  // One event stream per page, opened with the first subscription. When it
  // ends it is opened again after a pause; an event may have been missed
  // meanwhile, so a successful reconnection counts as "repos-changed".
  async function stream() {
    let reconnect = false
    for (;;) {
      try {
        const res = await fetchImpl('/api/events', {
          headers: { 'X-Zorvane-Token': token, Accept: 'text/event-stream' },
          cache: 'no-store',
        })
        if (res.status === 403) {
          onRefused?.() // the token is no longer accepted
          return
        }
        if (res.ok && res.body) {
          if (reconnect) emit('repos-changed', null)
          await readEventStream(res.body, (name, data) => {
            let payload
            try {
              payload = data === '' ? null : JSON.parse(data)
            } catch {
              payload = data
            }
            emit(name, payload)
          })
        }
      } catch {
        /* connection lost: try again below */
      }
      reconnect = true
      await new Promise((r) => setTimeout(r, retryMs))
    }
  }

  return {
    kind: 'serve',
    async invoke(name, args) {
      let res
      try {
        res = await fetchImpl(`/api/invoke/${encodeURIComponent(name)}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Zorvane-Token': token },
          body: JSON.stringify(args ?? {}),
          cache: 'no-store',
        })
      } catch (e) {
        throw `无法连接本地服务: ${e?.message ?? e}`
      }
      if (res.status === 403) onRefused?.()
      if (!res.ok) throw `本地服务拒绝了请求 (HTTP ${res.status})`
      let answer
      try {
        answer = await readJson(res)
      } catch (e) {
        throw `本地服务的应答无法解析: ${e?.message ?? e}`
      }
      if (answer && answer.ok === true) return answer.value === undefined ? null : answer.value
      throw typeof answer?.error === 'string' ? answer.error : String(answer?.error)
    },
    listen(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set())
      listeners.get(name).add(handler)
      if (!streaming) {
        streaming = true
        stream()
      }
      return () => listeners.get(name).delete(handler)
    },
  }
}
