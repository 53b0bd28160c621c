// The command client: one operation per back-end command. Each forwards
// exactly the keys of its command's argument object through a transport and
// settles with the command's JSON result or its failure message (a string).
// The one exception is the file list, which the page asks for in columns and
// turns back into rows (api/fileList.js).
import { fileListRows } from './fileList.js'

export const OPERATIONS = [
  ['browseFolder', 'browse_folder', []],
  ['listRepos', 'list_repos', []],
  ['addRepo', 'add_repo', ['path', 'name', 'autoSnapshot', 'extraGlobs']],
  ['removeRepo', 'remove_repo', ['repoId', 'deleteData']],
  ['untrackFile', 'untrack_file', ['repoId', 'path']],
  ['getRepoGlobs', 'get_repo_globs', ['repoId']],
  ['setRepoGlobs', 'set_repo_globs', ['repoId', 'globs']],
  ['setRepoPaused', 'set_repo_paused', ['repoId', 'paused']],
  ['takeSnapshot', 'take_snapshot', ['repoId', 'message', 'includeLarge']],
  ['listFiles', 'list_files', ['repoId'], { columns: true }, fileListRows],
  ['listVersions', 'list_versions', ['repoId', 'filePath']],
  ['getDiff', 'get_diff', ['repoId', 'filePath', 'fromSeq', 'toSeq']],
  ['readFile', 'read_file', ['repoId', 'filePath', 'seq']],
  ['rollback', 'rollback', ['repoId', 'filePath', 'toSeq']],
  ['setTag', 'set_tag', ['repoId', 'versionId', 'name']],
  ['removeTag', 'remove_tag', ['repoId', 'versionId', 'name']],
  ['listTrash', 'list_trash', ['repoId']],
  ['restoreTrash', 'restore_trash', ['repoId', 'trashId']],
  ['purgeTrash', 'purge_trash', ['repoId', 'trashId']],
  ['storageStats', 'storage_stats', []],
  ['runGc', 'run_gc', ['repoId']],
  ['pruneVersions', 'prune_versions', ['repoId', 'dryRun']],
  ['search', 'search', ['query', 'repoId']],
  ['getSettings', 'get_settings', []],
  ['saveSettings', 'save_settings', ['settings']],
  ['openInExplorer', 'open_in_explorer', ['path']],
  ['cancelWork', 'cancel_work', ['repoId']],
]

// Whatever a transport rejects with becomes the text the error toast shows.
export function messageOf(err) {
  if (typeof err === 'string') return err
  if (err && typeof err.message === 'string') return err.message
  return String(err)
}

// Builds the 27 operations over `invoke(name, args)`. An argument the caller
// leaves out (an optional file path or seq) is sent as null, never dropped,
// so every command receives exactly its keys (and the fixed ones of its
// entry); an entry with a decoder hands its answer through it.
export function createClient(invoke) {
  const client = {}
  for (const [op, command, keys, fixed = {}, decode = null] of OPERATIONS) {
    client[op] = (...values) => {
      const args = {}
      keys.forEach((key, i) => {
        args[key] = values[i] === undefined ? null : values[i]
      })
      Object.assign(args, fixed)
      const answer = invoke(command, args)
      return decode ? answer.then(decode) : answer
    }
  }
  return client
}
