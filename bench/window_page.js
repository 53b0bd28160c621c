// Runs in the desktop window's page (main world, document start), injected by
// window_bench.cpp: notes when each command's request leaves and when its
// reply reaches the page (window.__log), waits for painted frames, and drives
// the page as ui_serve_bench.mjs does in Chromium: the 30,000-file folder,
// the 1 MiB preview and the 5,000-line diff, timed from the click to the
// painted frame.
;(() => {
  window.__log = []
  const names = new Map()
  // Capturing listeners on window, registered before the page's own: they
  // see the request leave and the reply arrive before the page parses it.
  window.addEventListener(
    'zorvane-invoke',
    (e) => {
      try {
        const r = JSON.parse(e.detail)
        names.set(r.id, r.name)
        window.__log.push(['sent', r.name, performance.now()])
      } catch {
        /* not ours to judge */
      }
    },
    true,
  )
  const answered = new Set()
  window.addEventListener(
    'zorvane-reply',
    (e) => {
      const head = e.detail.length > 100000 ? e.detail.slice(0, 200) : e.detail
      const m = /"id":(\d+)/.exec(head)
      const name = m && names.get(Number(m[1]))
      if (name) {
        names.delete(Number(m[1]))
        answered.add(name)
      }
      window.__log.push(['end', name ?? '(a request of the page before)', performance.now()])
    },
    true,
  )
  // The page's start-up is over: the storage summary (asked for after the
  // first list) has been answered and nothing else is waiting (the back end
  // answers one command at a time, so a page loaded again before that would
  // wait for the last page's commands).
  window.__startedUp = () =>
    new Promise((resolve) => {
      const check = () => (answered.has('storage_stats') && names.size === 0 ? resolve() : setTimeout(check, 10))
      check()
    })

  const afterPaint = () => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)))
  const paintedWhen = (cond) =>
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
  const overlayGone = (sel) => {
    const mask = document.querySelector(`${sel} > .el-loading-mask`)
    return !mask || mask.classList.contains('el-loading-fade-leave-active') || mask.style.display === 'none'
  }
  window.__firstRowPainted = paintedWhen(() => document.querySelector('.file-row') && overlayGone('.file-list-wrap'))

  const requests = (t0) => {
    const out = window.__log.map(([kind, name, t]) => [kind, name, Math.round(t - t0)])
    window.__log = []
    return out
  }
  const find = (sel, text) => [...document.querySelectorAll(sel)].find((el) => el.textContent.includes(text))
  const until = (cond) => paintedWhen(cond)
  const click = (el) => {
    const t = performance.now()
    el.click()
    return t
  }

  async function open(rounds, count) {
    const out = []
    for (let r = 0; r < rounds; r++) {
      click(find('.repo-row', '小仓库'))
      await until(() => document.querySelector('.col-header .badge')?.textContent.startsWith('20 个受管'))
      requests(0)
      const t0 = click(find('.repo-row', '大仓库'))
      const at = await until(
        () =>
          document.querySelector('.col-header .badge')?.textContent.startsWith(`${count} 个受管`) &&
          document.querySelector('.file-row') &&
          overlayGone('.file-list-wrap'),
      )
      out.push({ ms: at - t0, log: requests(t0) })
    }
    return out
  }

  async function clickFile(file, shown) {
    const input = document.querySelector('.filter-row input')
    input.value = file.split('/').pop()
    input.dispatchEvent(new Event('input', { bubbles: true }))
    const row = () => [...document.querySelectorAll('.file-row')].find((r) => r.querySelector('.file-path')?.textContent === file)
    await until(() => row())
    requests(0)
    const t0 = click(row())
    const at = await until(shown)
    return { ms: at - t0, log: requests(t0) }
  }
  const OTHER = '模块01/目录-0/file-00001.txt'
  const otherShown = () => document.querySelector('.detail-title')?.textContent === OTHER

  async function preview(rounds, file) {
    await clickFile(OTHER, otherShown)
    find('.mode-switch label', '预览').click()
    await until(() => document.querySelector('.file-preview'))
    const out = []
    for (let r = 0; r < rounds; r++) {
      await clickFile(OTHER, otherShown)
      out.push(
        await clickFile(
          file,
          () =>
            document.querySelector('.preview-bar')?.textContent.includes(file) &&
            document.querySelector('.preview-body .plain-text')?.textContent.length > 0 &&
            overlayGone('.file-preview') &&
            overlayGone('.detail-body'),
        ),
      )
    }
    find('.mode-switch label', '差异').click()
    return out
  }

  async function diff(rounds, file) {
    const out = []
    for (let r = 0; r < rounds; r++) {
      await clickFile(OTHER, otherShown)
      out.push(
        await clickFile(
          file,
          () =>
            document.querySelector('.diff-table .diff-head')?.textContent.includes(file) &&
            document.querySelector('.diff-table .diff-row') &&
            overlayGone('.detail-body'),
        ),
      )
    }
    return out
  }

  window.__bench = async ({ rounds, count, text, diffFile }) => {
    const result = {}
    result.open = await open(rounds, count)
    result.preview = await preview(rounds, text)
    result.diff = await diff(rounds, diffFile)
    return JSON.stringify(result)
  }
})()
