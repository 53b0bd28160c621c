// Long work on the folders — snapshots from every source, rollbacks,
// clean-ups — as the back end's "work-progress" events tell it (see
// docs/bridge.md): the words and the figures the page shows for one run.

// What a cancelled command answers; the page shows it as news, not as an
// error.
export const CANCEL_MESSAGES = ['快照已取消', '清理已取消']

export function isCancelMessage(text) {
  return CANCEL_MESSAGES.includes(text)
}

// Percent of the phase done: by bytes where their total is known (a file of
// 1 GB weighs more than a note), else by files; 0 while nothing is known.
export function workPercent(p) {
  const done = p.bytesTotal ? p.bytesDone : p.filesDone
  const total = p.bytesTotal || p.filesTotal
  if (!total) return 0
  return Math.min(100, Math.floor((done * 100) / total))
}

export function workText(p) {
  const verb = p.kind === 'rollback' ? '正在回滚' : '正在快照'
  switch (p.phase) {
    case 'reading':
    case 'storing':
    case 'restoring':
      return `${p.phase === 'restoring' ? '正在回滚' : verb} ${p.filesDone}/${p.filesTotal} 个文件 · ${workPercent(p)}%`
    case 'recording':
      return `${verb} · 写入版本`
    case 'collecting':
      return `正在清理 已检查 ${p.filesDone} 个对象`
    case 'checking':
      return `正在检查 ${p.filesDone}/${p.filesTotal} 个对象 · ${workPercent(p)}%`
    default:
      return `${verb} · 扫描目录`
  }
}

// The label of the button that stops the run.
export function cancelLabel(p) {
  return p.kind === 'gc' ? '取消' : '取消快照'
}
