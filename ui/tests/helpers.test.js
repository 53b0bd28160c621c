import { describe, expect, test } from 'vitest'
import { fileBadge, fileColor, formatBytes, formatTime } from '../src/utils/format.js'
import { joinFolderPath, lastComponent } from '../src/utils/paths.js'
import { snapshotToast } from '../src/utils/snapshot.js'
import { ranges, textBlocks } from '../src/utils/blocks.js'

// Local wall-clock times, so the cases hold in every time zone.
const at = (y, mo, d, h, mi) => new Date(y, mo - 1, d, h, mi)
const secs = (date) => Math.floor(date.getTime() / 1000)

describe('formatTime compares local calendar days', () => {
  test.each([
    ['two hours ago, just after midnight', at(2024, 3, 10, 1, 0), at(2024, 3, 9, 23, 0), '昨天 23:00'],
    ['30 hours ago, late in the evening', at(2024, 3, 10, 23, 30), at(2024, 3, 9, 17, 30), '昨天 17:30'],
    ['30 hours ago, early in the morning', at(2024, 3, 10, 1, 0), at(2024, 3, 8, 19, 0), '3-8 19:00'],
    ['a minute after midnight today', at(2024, 3, 10, 12, 0), at(2024, 3, 10, 0, 1), '今天 00:01'],
    ['the last minute of today', at(2024, 3, 10, 0, 5), at(2024, 3, 10, 23, 59), '今天 23:59'],
    ['across a month end', at(2024, 3, 1, 0, 10), at(2024, 2, 29, 23, 50), '昨天 23:50'],
    ['across a year end', at(2025, 1, 1, 8, 0), at(2024, 12, 31, 9, 5), '昨天 09:05'],
    ['older, this year: month and day without zeros', at(2025, 6, 1, 8, 0), at(2025, 2, 3, 4, 5), '2-3 04:05'],
    ['another year: with the year', at(2025, 1, 1, 8, 0), at(2024, 2, 3, 4, 5), '2024-2-3 04:05'],
    ['years ago', at(2025, 6, 1, 8, 0), at(2019, 3, 5, 10, 0), '2019-3-5 10:00'],
    ['a later year (a clock set back)', at(2025, 6, 1, 8, 0), at(2026, 1, 2, 3, 4), '2026-1-2 03:04'],
  ])('%s', (_, now, t, expected) => {
    expect(formatTime(secs(t), now)).toBe(expected)
  })

  test.each([[0], [undefined], [null]])('a missing time (%s) gives "-"', (t) => {
    expect(formatTime(t)).toBe('-')
  })
})

test.each([
  [0, '0 B'],
  [1023, '1023 B'],
  [1024, '1.0 KB'],
  [1536, '1.5 KB'],
  [1048575, '1024.0 KB'],
  [1048576, '1.0 MB'],
  [1073741823, '1024.0 MB'],
  [1073741824, '1.00 GB'],
  [37748736, '36.0 MB'],
])('formatBytes(%d) is %s', (n, text) => {
  expect(formatBytes(n)).toBe(text)
})

test.each([
  ['notes.markdown', 'MARK', '#6b7486'],
  ['Makefile', 'MAKE', '#6b7486'],
  ['README.MD', 'MD', '#4f6ef2'],
  ['docs/a.b/c.Json', 'JSON', '#8b6ec9'],
  ['archive.tar.gz', 'GZ', '#6b7486'],
  ['sub/.gitignore', 'GITI', '#6b7486'],
  ['photo.JPEG', 'JPEG', '#e8830c'],
  ['data.csv', 'CSV', '#22a06b'],
  ['x.constructor', 'CONS', '#6b7486'],
  ['x.toString', 'TOST', '#6b7486'],
  ['trailing.', '', '#6b7486'],
])('%s has badge "%s" and colour %s', (path, badge, color) => {
  expect(fileBadge(path)).toBe(badge)
  expect(fileColor(path)).toBe(color)
})

describe("paths keep the folder's own separator", () => {
  test.each([
    ['/home/me/文档', 'docs/a.md', '/home/me/文档/docs/a.md'],
    ['/home/me/文档', '.zorvane', '/home/me/文档/.zorvane'],
    ['D:\\工作\\项目', 'docs/sub/a.md', 'D:\\工作\\项目\\docs\\sub\\a.md'],
    ['D:\\工作\\项目', '.zorvane', 'D:\\工作\\项目\\.zorvane'],
    ['D:', 'a/b.txt', 'D:\\a\\b.txt'],
    ['\\\\server\\share', 'a/b.txt', '\\\\server\\share\\a\\b.txt'],
    ['/srv/odd\\name', 'a/b.txt', '/srv/odd\\name/a/b.txt'],
  ])('%s + %s', (folder, rel, joined) => {
    expect(joinFolderPath(folder, rel)).toBe(joined)
  })

  test.each([
    ['/home/demo/新建项目', '新建项目'],
    ['/home/demo/新建项目/', '新建项目'],
    ['D:\\Docs\\proj\\', 'proj'],
    ['D:\\', 'D:'],
    ['/', ''],
  ])('the default name of %s is "%s"', (path, name) => {
    expect(lastComponent(path)).toBe(name)
  })
})

test.each([
  [{ seq: 7, added: 1, modified: 2, deleted: 0, renamed: 0 }, '快照 v7 完成：新增 1 · 修改 2 · 删除 0'],
  [{ seq: 8, added: 0, modified: 3, deleted: 1, renamed: 2 }, '快照 v8 完成：新增 0 · 修改 3 · 重命名 2 · 删除 1'],
])('snapshot toast %#', (result, text) => {
  expect(snapshotToast(result)).toBe(text)
})

describe('long texts are cut into blocks at line ends', () => {
  const small = { maxLines: 3, maxChars: 20, rowColumns: 10 }
  test.each([
    ['empty', '', []],
    ['one short line without an end', 'abc', [['abc', 1, 1]]],
    [
      'lines up to the line limit',
      'a\nb\nc\nd\ne\n',
      [
        ['a\nb\nc\n', 3, 3],
        ['d\ne\n', 2, 2],
      ],
    ],
    [
      'empty lines count',
      '\n\n\n\n',
      [
        ['\n\n\n', 3, 3],
        ['\n', 1, 1],
      ],
    ],
    [
      'the character limit ends a block at the next line end',
      'x'.repeat(18) + '\nyy\nz',
      [
        ['x'.repeat(18) + '\nyy\n', 2, 3],
        ['z', 1, 1],
      ],
    ],
    [
      'a line longer than the limit stays whole',
      'q'.repeat(45) + '\nr',
      [
        ['q'.repeat(45) + '\n', 1, 5],
        ['r', 1, 1],
      ],
    ],
    ['wide characters take two columns', '中文中文中文\nabcdef', [['中文中文中文\nabcdef', 2, 3]]],
    ['Windows line ends stay with their line', 'a\r\nb\r\n', [['a\r\nb\r\n', 2, 2]]],
  ])('%s', (_, text, expected) => {
    const blocks = textBlocks(text, small)
    expect(blocks.map((b) => [b.text, b.lines, b.rows])).toEqual(expected)
    expect(blocks.map((b) => b.text).join('')).toBe(text)
  })

  test('a 1 MiB text keeps every character, in blocks of at most 200 lines', () => {
    const text = Array.from({ length: 13000 }, (_, i) => `第 ${i} 行：一段中文和 some ASCII text`).join('\n')
    const blocks = textBlocks(text)
    expect(blocks.map((b) => b.text).join('')).toBe(text)
    expect(blocks).toHaveLength(65)
    expect(blocks.every((b) => b.lines <= 200)).toBe(true)
  })

  test('index ranges cover every item once', () => {
    expect(ranges(0, 200)).toEqual([])
    expect(ranges(450, 200)).toEqual([
      [0, 200],
      [200, 400],
      [400, 450],
    ])
  })
})
