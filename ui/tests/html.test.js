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

describe('a Markdown preview stays inside its pane', () => {
  const render = (md) => {
    const host = document.createElement('div')
    host.innerHTML = renderMarkdown(md)
    return host
  }

  test('no style sheets, inline styles or form controls; only a task list keeps its check box', () => {
    const host = render(
      [
        '<style>body { display: none }</style>',
        '',
        '<p style="position: fixed; inset: 0">盖住整个窗口</p>',
        '',
        '<form action="https://example.com/steal"><input name="password"><input type="checkbox">',
        '<button formaction="https://example.com">发送</button><select><option>1</option></select>',
        '<textarea>t</textarea><label>l</label><fieldset><legend>g</legend></fieldset></form>',
        '',
        '<img src="x.png" usemap="#m"><map name="m"><area href="https://example.com" shape="rect"></map>',
        '',
        '- [x] 已完成',
        '- [ ] 待办',
      ].join('\n'),
    )
    expect(
      host.querySelectorAll('style, form, button, select, option, textarea, label, fieldset, map, area'),
    ).toHaveLength(0)
    expect(host.querySelectorAll('[style], [formaction], [action]')).toHaveLength(0)
    const boxes = [...host.querySelectorAll('input')]
    expect(boxes.map((b) => [b.type, b.disabled, b.checked])).toEqual([
      ['checkbox', true, true],
      ['checkbox', true, false],
    ])
    expect(host.textContent).toContain('盖住整个窗口')
  })

  test('web links open in a new tab without a handle on the page; other links lead nowhere', () => {
    const cases = [
      ['[网页](https://example.com/a?b=1)', 'https://example.com/a?b=1'],
      ['[明文](http://127.0.0.1:9/x)', 'http://127.0.0.1:9/x'],
      ['<a href="https://example.com/" target="_self" rel="opener">原始</a>', 'https://example.com/'],
      ['[相对](other.md)', null],
      ['[目录](../docs/)', null],
      ['[锚点](#section)', null],
      ['[邮件](mailto:a@example.com)', null],
      ['[文件](file:///etc/passwd)', null],
      ['<a href="javascript:alert(1)">脚本</a>', null],
      ['<svg><a href="https://example.com/svg"><text>图</text></a></svg>', 'https://example.com/svg'],
    ]
    for (const [md, href] of cases) {
      const link = render(md).querySelector('a')
      expect(link, md).not.toBeNull()
      expect(link.getAttribute('href'), md).toBe(href)
      if (href) {
        expect(link.getAttribute('target'), md).toBe('_blank')
        expect(link.getAttribute('rel'), md).toBe('noopener noreferrer')
      } else {
        expect(link.hasAttribute('target'), md).toBe(false)
      }
    }
  })
})
