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

function choose() {
  if (typeof window !== 'undefined' && window.location.protocol === 'zorvane:') {
    const t = desktopTransport(window)
    return { kind: t.kind, api: createClient(t.invoke), listen: t.listen }
  }
  const token = typeof window === 'undefined' ? null : takeServeToken(window)
  if (token) {
    const t = serveTransport(token, {
      onRefused() {
        forgetServeToken(window)
        connected.value = false
      },
    })
    return { kind: t.kind, api: createClient(t.invoke), listen: t.listen }
  }
  if (demoBackend) return { kind: 'demo', api: demoBackend, listen: null }
  connected.value = false
  return { kind: 'none', api: null, listen: null }
}

const chosen = choose()

export const api = chosen.api

// "desktop", "serve", "demo" or "none".
export const transportKind = chosen.kind

// True inside one of the two real shells (desktop window, local server).
export const inShell = chosen.listen !== null

// Subscribes to a back-end event; resolves with a function that ends the
// subscription. Rejects outside the shells, where no back end emits events.
export async function listen(name, handler) {
  if (!chosen.listen) throw new Error('no back end events outside the shell')
  return chosen.listen(name, handler)
}
