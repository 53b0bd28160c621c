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

// Whether a link of a Markdown preview may open: an absolute http(s)
// address. Anything else (a relative path, a fragment, another scheme) has
// nothing to open outside the interface and must not move the page itself.
export function isWebAddress(href) {
  try {
    return /^https?:$/.test(new URL(String(href ?? '')).protocol)
  } catch {
    return false
  }
}

// The Markdown preview shows a file, not part of the interface: no style
// sheets or inline styles (they would restyle the whole page), and no form
// controls (they would send or ask for something). Only the inert check box
// of a task list stays.
const FORBID_TAGS = [
  'style',
  'form',
  'button',
  'select',
  'option',
  'optgroup',
  'textarea',
  'datalist',
  'fieldset',
  'legend',
  'label',
  'output',
  'meter',
  'progress',
  'area',
  'map',
]
const FORBID_ATTR = ['style', 'form', 'formaction', 'action', 'target']

const markdownPurifier = DOMPurify()
markdownPurifier.addHook('afterSanitizeElements', (node) => {
  if (node.nodeName === 'INPUT' && (node.getAttribute('type') !== 'checkbox' || !node.hasAttribute('disabled'))) {
    node.remove()
  }
})
// Links open in a new browser tab without a handle on this page (the
// desktop window hands them to the system browser); links to anything but a
// web address lose their target and do nothing.
markdownPurifier.addHook('afterSanitizeAttributes', (node) => {
  if (node.nodeName.toLowerCase() !== 'a') return
  const href = node.getAttribute('href') ?? node.getAttribute('xlink:href')
  node.removeAttribute('xlink:href')
  if (isWebAddress(href)) {
    node.setAttribute('href', href)
    node.setAttribute('target', '_blank')
    node.setAttribute('rel', 'noopener noreferrer')
  } else {
    node.removeAttribute('href')
  }
})

// Markdown to HTML with the library's defaults, then sanitised before it
// reaches the page (see above for what the preview may not hold).
export function renderMarkdown(text) {
  return markdownPurifier.sanitize(marked.parse(String(text ?? ''), { async: false }), {
    FORBID_TAGS,
    FORBID_ATTR,
  })
}
