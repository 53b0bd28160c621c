// The file list on the wire. The page asks `list_files` for its columns
// (`"columns": true`): only what the rows show, one array per field in path
// order and the statuses as one string of letters (docs/bridge.md). For a
// folder of 30,000 files that is a third of the array of FileEntry objects
// scripts get, and several times quicker to read. The page works with row
// objects {path, size, mtime, versionCount, status}, rebuilt here.

const STATUS_OF = { s: 'same', m: 'mod', a: 'add', d: 'del' }

// Columns → rows. A letter the page does not know is kept as it came.
export function fileListRows(columns) {
  const { path, size, mtime, versionCount, status } = columns
  const rows = new Array(path.length)
  for (let i = 0; i < path.length; i++) {
    const letter = status[i]
    rows[i] = {
      path: path[i],
      size: size[i],
      mtime: mtime[i],
      versionCount: versionCount[i],
      status: STATUS_OF[letter] ?? letter,
    }
  }
  return rows
}

// Rows → columns, as the back end writes them (for the demo back end).
export function fileListColumns(rows) {
  return {
    path: rows.map((f) => f.path),
    size: rows.map((f) => f.size),
    mtime: rows.map((f) => f.mtime),
    versionCount: rows.map((f) => f.versionCount),
    status: rows.map((f) => f.status[0]).join(''),
  }
}
