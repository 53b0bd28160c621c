// Formatting helpers shared by every page.

const pad2 = (n) => String(n).padStart(2, '0')

// Local calendar day of a date as a comparable number (year, month, day).
const dayKey = (d) => d.getFullYear() * 10000 + (d.getMonth() + 1) * 100 + d.getDate()

// A time in seconds since the Unix epoch as the lists show it: "今天 HH:MM",
// "昨天 HH:MM", "M-D HH:MM" within the current year, else "YYYY-M-D HH:MM".
// Days are local calendar days, not 24-hour spans.
export function formatTime(t, now = new Date()) {
  if (!t) return '-'
  const d = new Date(t * 1000)
  const hm = `${pad2(d.getHours())}:${pad2(d.getMinutes())}`
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate())
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1)
  const key = dayKey(d)
  if (key === dayKey(today)) return `今天 ${hm}`
  if (key === dayKey(yesterday)) return `昨天 ${hm}`
  const md = `${d.getMonth() + 1}-${d.getDate()}`
  return d.getFullYear() === now.getFullYear() ? `${md} ${hm}` : `${d.getFullYear()}-${md} ${hm}`
}

// Byte counts with binary divisors and the short unit names KB, MB and GB.
export function formatBytes(n) {
  const v = Number(n) || 0
  if (v < 1024) return `${v} B`
  if (v < 1024 ** 2) return `${(v / 1024).toFixed(1)} KB`
  if (v < 1024 ** 3) return `${(v / 1024 ** 2).toFixed(1)} MB`
  return `${(v / 1024 ** 3).toFixed(2)} GB`
}

const COLORS = {}
for (const [exts, color] of [
  ['md', '#4f6ef2'],
  ['txt log', '#8b90a0'],
  ['xls xlsx csv vue', '#22a06b'],
  ['doc docx', '#3b7dd8'],
  ['png jpg jpeg gif psd', '#e8830c'],
  ['pdf', '#d64545'],
  ['rs', '#b7410e'],
  ['js', '#b7a30c'],
  ['ts', '#2f74c0'],
  ['json yml yaml xml', '#8b6ec9'],
  ['html', '#e07a3f'],
  ['css', '#2f9ec0'],
]) {
  for (const ext of exts.split(' ')) COLORS[ext] = color
}

// The text after the last "." (the whole path when there is none).
export function extensionOf(path) {
  const s = String(path ?? '')
  return s.slice(s.lastIndexOf('.') + 1)
}

export function fileColor(path) {
  return Object.hasOwn(COLORS, extensionOf(path).toLowerCase()) ? COLORS[extensionOf(path).toLowerCase()] : '#6b7486'
}

// Up to four characters of the upper-cased extension, counted as characters
// rather than UTF-16 units so a badge never ends in half a character.
export function fileBadge(path) {
  return Array.from(extensionOf(path).toUpperCase()).slice(0, 4).join('')
}
