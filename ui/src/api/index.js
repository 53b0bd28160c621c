// The command client the pages use. The transport is chosen once, at load:
// the desktop window's bridge (page served from the app scheme), else the
// local server's bridge (a token in the address or kept for this tab), else,
// on the development server and in the tests only, the offline demo back
// end. A built page without a usable token has no back end at all and says
// so (`connected` false) instead of showing anything made up.
import { ref } from 'vue'
import demoBackend from 'virtual:demo-backend'
import { createClient } from './client.js'
import { desktopTransport, forgetServeToken, serveTransport, takeServeToken } from './transports.js'

// False while the page has no back end to talk to: no token, or a token the
// local server refused (it was started again, or the address was cut).
export const connected = ref(true)

// The back end of a page at `win`: the desktop bridge, the local server with
// the page's token, the demo back end when there is one (development server,
// tests), else none. `onRefused` runs when the local server refuses the token.
export function chooseBackend(win, demo, onRefused) {
  if (win && win.location.protocol === 'zorvane:') {
    const t = desktopTransport(win)
    return { kind: t.kind, api: createClient(t.invoke), listen: t.listen }
  }
  const token = win ? takeServeToken(win) : null
  if (token) {
    const t = serveTransport(token, { onRefused })
    return { kind: t.kind, api: createClient(t.invoke), listen: t.listen }
  }
  if (demo) return { kind: 'demo', api: demo, listen: demo.listen ?? null }
  return { kind: 'none', api: null, listen: null }
}

const chosen = chooseBackend(typeof window === 'undefined' ? null : window, demoBackend, () => {
  forgetServeToken(window)
  connected.value = false
})
if (chosen.kind === 'none') connected.value = false

export const api = chosen.api

// "desktop", "serve", "demo" or "none".
export const transportKind = chosen.kind

// True where a back end emits events: the two real shells (desktop window,
// local server) and the demo back end, which simulates them.
export const inShell = chosen.listen !== null

// Subscribes to a back-end event; resolves with a function that ends the
// subscription. Rejects outside the shells, where no back end emits events.
export async function listen(name, handler) {
  if (!chosen.listen) throw new Error('no back end events outside the shell')
  return chosen.listen(name, handler)
}
