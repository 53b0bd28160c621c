// Folder paths are shown and handed to the file manager in the form the user
// registered them. A folder written with backslashes (a Windows path, or a
// bare drive such as "D:") gets backslashes; every other folder gets "/".
export function folderSeparator(folderPath) {
  const p = String(folderPath ?? '')
  if (/^[A-Za-z]:$/.test(p)) return '\\'
  return p.includes('\\') && !p.includes('/') ? '\\' : '/'
}

// The folder path joined with a relative path that uses "/" separators.
export function joinFolderPath(folderPath, relative) {
  const sep = folderSeparator(folderPath)
  const rel = sep === '\\' ? String(relative).replace(/\//g, '\\') : String(relative)
  return String(folderPath) + sep + rel
}

// The last non-empty component of a path split at "\" and "/".
export function lastComponent(path) {
  const parts = String(path ?? '')
    .split(/[\\/]/)
    .filter((s) => s !== '')
  return parts.length ? parts[parts.length - 1] : ''
}
