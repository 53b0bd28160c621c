import { describe, expect, test } from 'vitest'
import { escapeHtml, highlightSnippet, renderMarkdown } from '../src/utils/html.js'

describe('search highlighting', () => {
  test('escapes "&" before "<" and ">"', () => {
    expect(escapeHtml('a<b>&c&lt;')).toBe('a&lt;b&gt;&amp;c&amp;lt;')
  })

  test.each([
    [
      'markup in the snippet and the query',
      '<script>alert(1)</script> & 1 > 0',
      '<SCRIPT>',
      '<mark>&lt;script&gt;</mark>alert(1)&lt;/script&gt; &amp; 1 &gt; 0',
    ],
    ['an ampersand query, trimmed', 'Tom & Jerry & co', ' & ', 'Tom <mark>&amp;</mark> Jerry &amp; co'],
    ['only the first occurrence', 'abc ABC abc', 'abc', '<mark>abc</mark> ABC abc'],
    ['case kept from the snippet', '说明 README 文件', 'readme', '说明 <mark>README</mark> 文件'],
    ['a query that is not there', 'a < b', 'x', 'a &lt; b'],
    ['a blank query', '<b>x</b>', '   ', '&lt;b&gt;x&lt;/b&gt;'],
    ['a query with blanks around it', 'find me > here', '  me > ', 'find <mark>me &gt;</mark> here'],
  ])('%s', (_, snippet, query, html) => {
    expect(highlightSnippet(snippet, query)).toBe(html)
  })

  test('a character that grows when lower-cased keeps the cut in place', () => {
    // "İ" lower-cases to two code units; the text after it must not shift.
    expect(highlightSnippet('İstanbul <x>', 'stan')).toBe('İ<mark>stan</mark>bul &lt;x&gt;')
  })
})

describe('Markdown is sanitised', () => {
  const render = (md) => {
    const host = document.createElement('div')
    host.innerHTML = renderMarkdown(md)
    return host
  }

  test('event handlers, scripts and javascript: links are removed', () => {
    const host = render(
      [
        '# 标题',
        '',
        '<img src="x" onerror="alert(1)">',
        '',
        '<script>alert(2)</script>',
        '',
        '[点我](javascript:alert(3)) <a href="JaVaScRiPt:alert(4)">raw</a>',
        '',
        '<div onclick="alert(5)" onmouseover="alert(6)">块</div>',
        '',
        '<iframe src="https://example.com"></iframe><svg><script>alert(7)</script></svg>',
      ].join('\n'),
    )
    expect(host.querySelector('h1').textContent).toBe('标题')
    expect(host.querySelectorAll('script, iframe').length).toBe(0)
    for (const el of host.querySelectorAll('*')) {
      for (const attr of el.attributes) expect(attr.name.startsWith('on')).toBe(false)
      const href = el.getAttribute('href')
      if (href !== null) expect(href.replace(/\s/g, '').toLowerCase().startsWith('javascript:')).toBe(false)
    }
    expect(host.querySelector('img')).not.toBeNull()
    expect(host.textContent).toContain('点我')
  })

  test('GitHub-flavoured Markdown renders with the defaults', () => {
    const host = render('| a | b |\n| - | - |\n| 1 | 2 |\n\n- [x] done\n\nline one\nline two')
    expect(host.querySelectorAll('table td').length).toBe(2)
    expect(host.querySelector('input[type="checkbox"]').hasAttribute('checked')).toBe(true)
    // Single line breaks stay inside one paragraph.
    expect(host.querySelectorAll('br').length).toBe(0)
  })
})
