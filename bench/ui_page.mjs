// What the interface benchmarks run inside the page, and small helpers.

// Runs in the page before the interface loads (page.addInitScript): notes
// when each command's request leaves and when its answer's head arrives
// (window.__log), keeps the network timing of every answer, and offers a wait
// for "condition true, then the next frame painted".
export function instrument() {
  performance.setResourceTimingBufferSize(100000)
  const orig = window.fetch.bind(window)
  window.__log = []
  // Commands sent and not yet answered, and the names of those answered.
  window.__inFlight = 0
  window.__answered = new Set()
  window.fetch = async (...a) => {
    const m = String(a[0]).match(/\/api\/invoke\/(\w+)/)
    if (m) {
      window.__log.push(['sent', m[1], performance.now()])
      window.__inFlight++
    }
    try {
      const res = await orig(...a)
      if (m) window.__log.push(['head', m[1], performance.now()])
      return res
    } finally {
      if (m) {
        window.__inFlight--
        window.__answered.add(m[1])
      }
    }
  }
  // The page's start-up is over: the storage summary (asked for after the
  // first list) has been answered and nothing else is waiting. The back end
  // answers one command at a time, so a page loaded again before that would
  // wait for the last page's commands.
  window.__startedUp = () =>
    new Promise((resolve) => {
      const check = () =>
        window.__answered.has('storage_stats') && window.__inFlight === 0 ? resolve() : setTimeout(check, 10)
      check()
    })
  // The network's view of the command answers since `from`: when the last
  // byte of each arrived (what the page does with it comes after).
  window.__answers = (from = 0) =>
    performance
      .getEntriesByType('resource')
      .filter((e) => e.startTime >= from && /\/api\/invoke\//.test(e.name))
      .map((e) => ({ name: e.name.split('/').pop(), end: e.responseEnd, bytes: e.decodedBodySize }))
  // When the newest answer of command `name` had fully arrived.
  window.__answeredAt = (name) => window.__answers().filter((a) => a.name === name).at(-1)?.end
  const afterPaint = () => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)))
  window.__paintedWhen = (cond) =>
    new Promise((resolve) => {
      const check = () => {
        if (!cond()) return false
        observer.disconnect()
        afterPaint().then(resolve)
        return true
      }
      const observer = new MutationObserver(check)
      observer.observe(document, { childList: true, subtree: true, attributes: true, characterData: true })
      check()
    })
  window.__afterPaint = afterPaint
  // The loading overlay is gone, or fading out (its leave transition has
  // started: what it covered is visible through it from then on).
  window.__overlayGone = (sel) => {
    const mask = document.querySelector(`${sel} > .el-loading-mask`)
    return !mask || mask.classList.contains('el-loading-fade-leave-active') || mask.style.display === 'none'
  }
  // The first file row painted after the page started loading.
  window.__firstRowPainted = window.__paintedWhen(
    () => document.querySelector('.file-row') && window.__overlayGone('.file-list-wrap'),
  )
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
