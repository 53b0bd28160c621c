import { marked } from 'marked'
import DOMPurify from 'dompurify'

// Escapes text for insertion as HTML: "&" first, then "<" and ">".
export function escapeHtml(text) {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
}

// A search snippet as HTML with the first occurrence of the trimmed query
// (compared in lower case) wrapped in a mark element; every part is escaped.
export function highlightSnippet(snippet, query) {
  const text = String(snippet ?? '')
  const q = String(query ?? '')
    .trim()
    .toLowerCase()
  if (!q) return escapeHtml(text)
  // Lower-case character by character and remember where each lowered piece
  // came from, so a match found in the lowered text is cut from the original
  // at the right place even where lower-casing changes a character's length.
  let lowered = ''
  const origin = []
  let i = 0
  for (const ch of text) {
    const low = ch.toLowerCase()
    for (let k = 0; k < low.length; k++) origin.push(i)
    lowered += low
    i += ch.length
  }
  origin.push(text.length)
  const at = lowered.indexOf(q)
  if (at < 0) return escapeHtml(text)
  const from = origin[at]
  let to = origin[at + q.length]
  if (to === from) to = from + 1
  return (
    escapeHtml(text.slice(0, from)) +
    '<mark>' +
    escapeHtml(text.slice(from, to)) +
    '</mark>' +
    escapeHtml(text.slice(to))
  )
}

// Markdown to HTML with the library's defaults, then sanitised with the
// sanitiser's default configuration before it reaches the page.
export function renderMarkdown(text) {
  return DOMPurify.sanitize(marked.parse(String(text ?? ''), { async: false }))
}
