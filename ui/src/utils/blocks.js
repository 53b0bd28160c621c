// Long texts are shown in blocks that the browser lays out only when they
// come into view (content-visibility: auto): laying out a whole 1 MiB text,
// or 5,000 diff rows, at once costs half a second. The blocks need a size
// estimate until then.

// Whether a character takes two columns in a monospace font (CJK, Hangul,
// full-width forms), roughly: enough for a size estimate.
function wide(c) {
  return (
    (c >= 0x1100 && c <= 0x115f) ||
    (c >= 0x2e80 && c <= 0xa4cf) ||
    (c >= 0xac00 && c <= 0xd7a3) ||
    (c >= 0xf900 && c <= 0xfaff) ||
    (c >= 0xfe30 && c <= 0xfe4f) ||
    (c >= 0xff00 && c <= 0xff60) ||
    (c >= 0xffe0 && c <= 0xffe6)
  )
}

// Cuts a text into consecutive pieces at line ends: a piece ends after
// `maxLines` lines, or at the first line end after `maxChars` characters. A
// line is never cut (a line longer than that is a piece of its own), so the
// pieces join back into the text and select and copy as one. Each piece
// comes with its line count and an estimate of the rows it takes when lines
// wrap at `rowColumns` columns (wide characters take two).
export function textBlocks(text, { maxLines = 200, maxChars = 16384, rowColumns = 100 } = {}) {
  const blocks = []
  let start = 0
  let lines = 0
  let rows = 0
  let at = 0
  while (at < text.length) {
    const nl = text.indexOf('\n', at)
    const lineEnd = nl < 0 ? text.length : nl
    let columns = 0
    for (let i = at; i < lineEnd; i++) columns += wide(text.charCodeAt(i)) ? 2 : 1
    lines++
    rows += Math.max(1, Math.ceil(columns / rowColumns))
    at = nl < 0 ? text.length : nl + 1
    if (lines >= maxLines || at - start >= maxChars || at >= text.length) {
      blocks.push({ text: text.slice(start, at), lines, rows })
      start = at
      lines = 0
      rows = 0
    }
  }
  return blocks
}

// Index ranges [start, end) of `count` items in blocks of `size`.
export function ranges(count, size) {
  const out = []
  for (let start = 0; start < count; start += size) out.push([start, Math.min(count, start + size)])
  return out
}
