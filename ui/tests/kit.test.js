// The component kit is registered piece by piece (src/kit.js): every kit
// component and directive the templates use must be among the pieces, and
// the pieces speak Simplified Chinese.
import { expect, test } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'
import { createApp, h } from 'vue'
import { mount } from '@vue/test-utils'
import { ElTable } from 'element-plus'
import { kit } from '../src/kit.js'

const src = path.join(__dirname, '..', 'src')
const templates = fs
  .readdirSync(src, { recursive: true })
  .filter((f) => f.endsWith('.vue'))
  .map((f) => fs.readFileSync(path.join(src, f), 'utf8'))

test('every kit component and directive in the templates is registered', () => {
  const app = createApp({})
  app.use(kit)
  const tags = new Set(templates.flatMap((t) => [...t.matchAll(/<(el-[a-z-]+)/g)].map((m) => m[1])))
  const pascal = (tag) => tag.replace(/(^|-)([a-z])/g, (_, __, c) => c.toUpperCase())
  expect(tags.size).toBeGreaterThan(10)
  expect([...tags].filter((tag) => !app.component(pascal(tag)))).toEqual([])
  const directives = new Set(templates.flatMap((t) => [...t.matchAll(/\sv-(loading)\b/g)].map((m) => m[1])))
  expect([...directives].filter((d) => !app.directive(d))).toEqual([])
})

test('the kit speaks Simplified Chinese', () => {
  const table = mount({ render: () => h(ElTable, { data: [] }) }, { global: { plugins: [kit] } })
  expect(table.find('.el-table__empty-text').text()).toBe('暂无数据')
  table.unmount()
})
