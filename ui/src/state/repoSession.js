// What the repository view holds for the one folder it shows: its files, the
// selected file, the version history shown and its selected version, the
// diff, and the trash count. The view is created anew for every folder, and
// with it this state, so nothing of one folder is ever shown with, or acted
// on as, another. Answers that arrive after the view was left, or after a
// newer request of the same kind, are dropped.
import { computed, inject, nextTick, onBeforeUnmount, provide, ref, shallowRef } from 'vue'
import { showFailure } from '../utils/action.js'
import { messageOf } from '../api/client.js'

const KEY = Symbol('repo-session')

export function createRepoSession(api, repo) {
  const repoId = repo.value.id
  let alive = true
  onBeforeUnmount(() => {
    alive = false
  })

  // Lists can be large (tens of thousands of files, thousands of diff
  // lines): they are kept as plain arrays that are replaced whole, never made
  // deeply reactive.
  const files = shallowRef([])
  const filterText = ref('')
  const filesLoading = ref(false)
  // Why the file list could not be read, or ''.
  const filesError = ref('')
  const trashCount = ref(0)
  const selectedFile = shallowRef(null)
  const versions = shallowRef([])
  const versionsLoading = ref(false)
  const selectedVersion = shallowRef(null)
  const diff = shallowRef(null)
  const diffLoading = ref(false)

  // The newest request of each kind; an older answer is not shown.
  const latest = { files: 0, versions: 0, diff: 0 }
  function ticket(kind) {
    const n = ++latest[kind]
    return () => alive && latest[kind] === n
  }

  function clearHistory() {
    latest.versions++
    latest.diff++
    versions.value = []
    selectedVersion.value = null
    diff.value = null
    diffLoading.value = false
  }

  async function loadFiles() {
    const current = ticket('files')
    filesLoading.value = true
    let list
    let failure = ''
    try {
      list = await api.listFiles(repoId)
    } catch (e) {
      // Shown in place of the list (an invalid stored ignore rule says which
      // rule and why), never as an empty folder.
      failure = messageOf(e)
      list = []
    }
    if (!current()) return
    filesError.value = failure
    files.value = list
    // The overlay covers the list only while the list itself is fetched.
    filesLoading.value = false
    try {
      const trash = await api.listTrash(repoId)
      if (!current()) return
      trashCount.value = trash.length
    } catch {
      /* the count keeps its last value */
    }
    if (!current()) return
    if (selectedFile.value) {
      const again = list.find((f) => f.path === selectedFile.value.path)
      if (again) selectedFile.value = again
      else {
        selectedFile.value = null
        clearHistory()
      }
    }
  }

  // With keepVersion, the version selected stays selected when the new list
  // still has it (by number); otherwise the newest is selected.
  async function loadVersions({ keepVersion = false } = {}) {
    const kept = keepVersion ? selectedVersion.value?.seq : undefined
    const current = ticket('versions')
    const path = selectedFile.value ? selectedFile.value.path : null
    versionsLoading.value = true
    let list
    try {
      list = await api.listVersions(repoId, path)
    } catch {
      if (current()) versionsLoading.value = false
      return
    }
    if (!current()) return
    versions.value = list
    versionsLoading.value = false
    const again = kept === undefined ? undefined : list.find((v) => v.seq === kept)
    if (list.length) await selectVersion(again ?? list[0])
    else {
      selectedVersion.value = null
      diff.value = null
    }
  }

  // In file mode the diff compares the version with the file's previous
  // version in the list, or with the folder-wide version just before it.
  async function selectVersion(v) {
    const current = ticket('diff')
    selectedVersion.value = v
    if (!selectedFile.value) {
      diff.value = null
      diffLoading.value = false
      return
    }
    const idx = versions.value.indexOf(v)
    const older = versions.value[idx + 1]
    const fromSeq = older ? older.seq : Math.max(0, v.seq - 1)
    diffLoading.value = true
    // The page first shows what this selection changed, so that a preview
    // of the version asks for its content before the diff is asked for (the
    // back end answers one command at a time, and in preview mode the diff
    // is only kept).
    await nextTick()
    if (!current()) return
    try {
      const answer = await api.getDiff(repoId, selectedFile.value.path, fromSeq, v.seq)
      if (current()) diff.value = answer
    } catch (e) {
      if (!current()) return
      showFailure('读取差异', e)
      diff.value = null
    } finally {
      if (current()) diffLoading.value = false
    }
  }

  // Choosing a file (or the folder, with null) drops the history shown at
  // once, so that nothing acts on another file's versions meanwhile.
  function selectFile(f) {
    clearSelection(f)
    return loadVersions()
  }

  function clearSelection(f = null) {
    selectedFile.value = f
    clearHistory()
  }

  async function reload() {
    await loadFiles()
    await loadVersions()
  }

  // The history changed behind the view's back: the same as reload, but the
  // file and the version shown stay shown where they are still there.
  async function refresh() {
    await loadFiles()
    await loadVersions({ keepVersion: true })
  }

  // The versions on screen belong to the selected file (or to the folder).
  const historyReady = computed(() => !versionsLoading.value)

  const session = {
    repo,
    repoId,
    isAlive: () => alive,
    files,
    filterText,
    filesLoading,
    filesError,
    trashCount,
    selectedFile,
    versions,
    versionsLoading,
    historyReady,
    selectedVersion,
    diff,
    diffLoading,
    loadFiles,
    loadVersions,
    selectVersion,
    selectFile,
    clearSelection,
    reload,
    refresh,
  }
  provide(KEY, session)
  return session
}

export function useRepoSession() {
  return inject(KEY)
}
