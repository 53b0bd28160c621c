// The command client the pages use. The transport is chosen once, at load:
// the desktop window's bridge (page served from the app scheme), else the
// local server's bridge (a token in the address or kept for this tab), else
// the offline demo back end.
import { createClient } from './client.js'
import { desktopTransport, serveTransport, takeServeToken } from './transports.js'
import { mockApi } from './mock.js'

function choose() {
  if (typeof window === 'undefined') return { kind: 'mock', api: mockApi, listen: null }
  if (window.location.protocol === 'zorvane:') {
    const t = desktopTransport(window)
    return { kind: t.kind, api: createClient(t.invoke), listen: t.listen }
  }
  const token = takeServeToken(window)
  if (token) {
    const t = serveTransport(token)
    return { kind: t.kind, api: createClient(t.invoke), listen: t.listen }
  }
  return { kind: 'mock', api: mockApi, listen: null }
}

const chosen = choose()

export const api = chosen.api

// "desktop", "serve" or "mock".
export const transportKind = chosen.kind

// True inside one of the two real shells (desktop window, local server).
export const inShell = chosen.listen !== null

// Subscribes to a back-end event; resolves with a function that ends the
// subscription. Rejects outside the shells, where no back end emits events.
export async function listen(name, handler) {
  if (!chosen.listen) throw new Error('no back end events outside the shell')
  return chosen.listen(name, handler)
}
