// The state every page shares: the folders of the side bar and the selected
// one, the storage summary, and which page is shown. Created once by App and
// handed to the pages through provide/inject; a page that changes folders or
// versions asks this module to reload instead of sending events upwards.
import { computed, inject, provide, reactive } from 'vue'

const KEY = Symbol('folders')

export function createFolders(api) {
  const state = reactive({
    // "repo", "search", "storage" or "settings".
    page: 'repo',
    repos: [],
    selectedId: '',
    summary: null,
    // The application settings as last loaded or saved, or null; the pages
    // read `autoSnapshotEnabled` from it.
    settings: null,
    // The repository view's "diff" or "preview": kept across folders and
    // files, back to "diff" when the view is shown again after another page.
    detailMode: 'diff',
    // A file to show once its folder's view has loaded: { repoId, path }.
    reveal: null,
    // The long work running on each folder: repoId → the last
    // "work-progress" payload of its run.
    work: {},
    // The last version recorded by anyone, as announced: { repoId, seq }.
    recorded: null,
    // The last folder whose history was rewritten from outside its view
    // (old versions pruned, tags changed by another process):
    // { repoId, n, keep }; the view shows it anew, keeping the file and
    // version it shows where they are still there when `keep` says so.
    rewritten: null,
  })

  const selectedRepo = computed(() => state.repos.find((r) => r.id === state.selectedId) ?? null)

  // The back end answers one command at a time, and the storage summary of
  // big folders takes it a while: at start-up the summary is asked for only
  // once the first folder's file list has arrived, so that it never holds up
  // the first rows. The view of that folder calls firstListDone() when its
  // list is there, or when it goes before.
  let firstListDone
  const firstList = new Promise((resolve) => (firstListDone = resolve))

  // Replaces the list; without keepSelection, or when the selected folder is
  // gone, the first folder is selected. Failures go to the console only and
  // the list stays as it was.
  async function reloadRepos(keepSelection = true) {
    try {
      const list = await api.listRepos()
      state.repos = list
      if (!keepSelection || !list.some((r) => r.id === state.selectedId)) {
        state.selectedId = list.length ? list[0].id : ''
      }
    } catch (e) {
      console.error('list_repos failed:', e)
    }
  }

  async function reloadSummary() {
    try {
      state.summary = await api.storageStats()
    } catch (e) {
      console.error('storage_stats failed:', e)
    }
  }

  async function reloadSettings() {
    try {
      state.settings = await api.getSettings()
    } catch (e) {
      console.error('get_settings failed:', e)
    }
  }

  // After an action that changed folders or versions.
  async function reloadAll() {
    await reloadRepos(true)
    await reloadSummary()
  }

  // A burst of changes (a snapshot of all folders) refreshes the folder list
  // once.
  let refreshTimer = null
  function reloadSoon() {
    clearTimeout(refreshTimer)
    refreshTimer = setTimeout(reloadAll, 150)
  }

  // A version recorded in a folder, as told by its run's final event and
  // again by the history's follower: the second telling changes nothing.
  const announced = new Map()
  function versionRecorded(repoId, seq) {
    if ((announced.get(repoId) ?? 0) >= seq) return
    announced.set(repoId, seq)
    state.recorded = { repoId, seq }
    reloadSoon()
  }

  // A "work-progress" event: a running run is shown until its final event;
  // a run that recorded a version refreshes the folder list (counts, the
  // latest snapshot) and tells the folder's view.
  function applyWork(p) {
    if (!p || typeof p.repoId !== 'string') return
    const shown = state.work[p.repoId]
    if (p.state === 'running') {
      if (!shown || shown.run <= p.run) state.work[p.repoId] = p
      return
    }
    if (shown && shown.run === p.run) delete state.work[p.repoId]
    if (p.seq) versionRecorded(p.repoId, p.seq)
  }

  // A "history-changed" event: a folder's history changed, by this program
  // or another one (`zorvane-cli call`, the watch service). New versions
  // show as any recorded version; pruned versions and changed tags make the
  // folder's view read its history again, keeping what it shows where it
  // is still there.
  function applyHistory(p) {
    if (!p || typeof p.repoId !== 'string') return
    if (p.change === 'recorded' && p.seq) {
      versionRecorded(p.repoId, p.seq)
      return
    }
    if (p.change === 'rewritten') announced.set(p.repoId, p.seq ?? 0)
    historyRewritten(p.repoId, true)
    reloadSoon()
  }

  // Tells the view of a folder that versions it may show are gone.
  let rewrites = 0
  function historyRewritten(repoId, keep = false) {
    state.rewritten = { repoId, n: ++rewrites, keep }
  }

  // How a folder takes snapshots: "paused", "manual" (its own switch or the
  // global one is off, so only manual snapshots are taken) or "auto".
  function snapshotMode(repo) {
    if (repo.paused) return 'paused'
    return repo.autoSnapshot && state.settings?.autoSnapshotEnabled !== false ? 'auto' : 'manual'
  }

  // A page with unsaved edits asks before it is left: `guard` resolves with
  // true when the page may go. Returns the function that removes the guard.
  let leaveGuard = null
  function guardLeaving(guard) {
    leaveGuard = guard
    return () => {
      if (leaveGuard === guard) leaveGuard = null
    }
  }

  // Resolves with false when the page shown asked to stay.
  async function showPage(page) {
    if (page !== state.page && leaveGuard && !(await leaveGuard())) return false
    if (page !== 'repo') state.detailMode = 'diff'
    state.page = page
    return true
  }

  // Opens a folder with one of its files selected and previewed.
  async function openFile(repoId, path) {
    state.reveal = { repoId, path }
    if (!(await selectRepo(repoId))) {
      state.reveal = null
      return
    }
    state.detailMode = 'preview'
  }

  async function selectRepo(id) {
    if (!(await showPage('repo'))) return false
    state.selectedId = id
    return true
  }

  return {
    state,
    selectedRepo,
    firstList,
    firstListDone,
    reloadRepos,
    reloadSummary,
    reloadSettings,
    reloadAll,
    applyWork,
    applyHistory,
    historyRewritten,
    snapshotMode,
    guardLeaving,
    showPage,
    selectRepo,
    openFile,
  }
}

export function provideFolders(folders) {
  provide(KEY, folders)
  return folders
}

export function useFolders() {
  return inject(KEY)
}
