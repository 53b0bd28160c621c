// The success toast of a snapshot that recorded a version: the counts of
// added and modified files, renamed files only when there were any, then the
// deleted files.
export function snapshotToast(result) {
  const parts = ['新增 ' + result.added, '修改 ' + result.modified]
  if (result.renamed) parts.push('重命名 ' + result.renamed)
  parts.push('删除 ' + result.deleted)
  return '快照 v' + result.seq + ' 完成：' + parts.join(' · ')
}
