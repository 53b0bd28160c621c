// Takes a screenshot of every page and dialog of the built interface (run
// `npm run build` first), in Debian's Chromium, against the offline demo
// back end, which the page server answers through the local-server bridge
// (the built page holds no demo data). Usage: node scripts/screenshots.mjs [output-dir]
// Prints every console error, page error and Content-Security-Policy
// violation it sees and exits non-zero when there was one.
import path from 'node:path'
import fs from 'node:fs'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { startServer, CHROMIUM } from './page-server.mjs'
import { demoCommand } from '../demo/commands.js'

const here = path.dirname(fileURLToPath(import.meta.url))
const out = path.resolve(process.argv[2] ?? '/tmp/zorvane-shots')
fs.mkdirSync(out, { recursive: true })

const server = await startServer({ dist: path.join(here, '..', 'dist'), commands: demoCommand })
const browser = await chromium.launch(CHROMIUM)
const page = await browser.newPage({ viewport: { width: 1280, height: 820 }, locale: 'zh-CN' })
const problems = []
// Expected: the script of the HTML preview, which its sandbox blocks.
const expected = [/Blocked script execution in 'about:srcdoc'/]
page.on('console', (m) => {
  if (m.type() === 'error' && !expected.some((re) => re.test(m.text()))) problems.push(`console: ${m.text()}`)
})
page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))

let n = 0
async function shot(name) {
  await page.waitForTimeout(350)
  const file = path.join(out, `${String(++n).padStart(2, '0')}-${name}.png`)
  await page.screenshot({ path: file, animations: 'disabled' })
  console.log(file)
}
const text = (t) => page.getByText(t, { exact: true })
const closeBoxes = async () => {
  await page.keyboard.press('Escape')
  await page.waitForTimeout(300)
}

await page.goto(server.url)
await page.evaluate(() =>
  document.addEventListener('securitypolicyviolation', (e) =>
    console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`),
  ),
)
await text('README.md').waitFor()
await shot('repo-folder-mode')

await page.locator('.file-row', { hasText: 'docs/需求说明.md' }).click()
await page.locator('.diff-table').waitFor()
await shot('repo-file-diff')

await page.locator('.version-card').last().click()
await shot('repo-file-oldest-version')

await page.locator('.mode-switch').getByText('预览').click()
await page.locator('.markdown-body').waitFor()
await shot('preview-markdown')

await page.locator('.file-row', { hasText: 'assets/logo.png' }).click()
await page.locator('.image-wrap img').waitFor()
await shot('preview-image')

await page.locator('.file-row', { hasText: 'site/index.html' }).click()
await page.locator('iframe.html-frame').waitFor()
await shot('preview-html')

await page.locator('.file-row', { hasText: 'config.json' }).click()
await page.locator('.plain-text').waitFor()
await shot('preview-text')

await page.locator('.file-row', { hasText: 'docs/接口设计.docx' }).click()
await shot('preview-binary')

await page.locator('.file-row', { hasText: 'report.pdf' }).click({ button: 'right' })
await shot('file-context-menu')
await page.locator('.file-menu').getByText('🚫 移出版本跟踪').click()
await shot('confirm-untrack')
await closeBoxes()

await page.locator('.mode-switch').getByText('差异').click()
await page.locator('.file-badge').click()
await page.locator('.version-card').first().waitFor()
await page.locator('.btn-rollback').click()
await shot('confirm-rollback-folder')
await closeBoxes()

await page.locator('.btn-snapshot').click()
await page.getByPlaceholder('如：定稿第一版 / 提交评审前').fill('提交评审前')
await shot('dialog-snapshot')
await page.getByRole('button', { name: '创建快照' }).click()
await shot('toast-snapshot')

await page.locator('.btn-tag').click()
await page.getByPlaceholder('如：v1.0 / 交付客户版').fill('交付客户版')
await shot('dialog-tag')
await closeBoxes()

await page.locator('.btn-trash').click()
await shot('dialog-trash')
await closeBoxes()

await page.locator('.repo-row', { hasText: '设计稿' }).click({ button: 'right' })
await shot('folder-context-menu')
await page.locator('.repo-menu').getByText('📐 编辑忽略规则').click()
await shot('dialog-ignore-rules')
await closeBoxes()

await page.locator('.repo-row', { hasText: '设计稿' }).click({ button: 'right' })
await page.locator('.repo-menu').getByText('🔥 移除并彻底删除版本数据').click()
await shot('confirm-remove-delete-data')
await closeBoxes()

await page.locator('.repo-row', { hasText: '工作笔记' }).click()
await shot('repo-paused')

await text('添加版本库').click()
await shot('dialog-add-step1-empty')
await page.getByRole('button', { name: '浏览...' }).click()
await shot('dialog-add-step1')
await page.getByRole('button', { name: '下一步' }).click()
await page.getByPlaceholder('输入 glob 后回车').last().fill('dist/')
await page.keyboard.press('Enter')
await shot('dialog-add-step2')
await page.getByRole('button', { name: '创建并首次快照' }).click()
await shot('added-folder')

await text('全局搜索').click()
await page.getByPlaceholder('搜索文件名或文件内容...').fill('docs')
await page.getByRole('button', { name: '搜索' }).click()
await shot('search-results')

await text('存储统计').click()
await shot('storage')
await page.getByRole('button', { name: '清理' }).first().click()
await shot('confirm-gc')
await page.getByRole('button', { name: '开始清理' }).click()
await shot('toast-gc')

await text('设置').click()
await text('自动快照').waitFor()
await shot('settings')
await page.locator('.page-content').evaluate((el) => (el.scrollTop = el.scrollHeight))
await shot('settings-bottom')

await server.close()

// The same page again, now without a folder picker (as under
// `zorvane-cli serve`): the path is typed.
const { mockApi } = await import('../demo/mock.js')
const served = await startServer({
  dist: path.join(here, '..', 'dist'),
  commands: (name, args) => (name === 'browse_folder' ? null : demoCommand(name, args)),
})
await page.goto(served.url)
await text('README.md').waitFor()
if (new URL(page.url()).searchParams.has('token')) problems.push('the token stayed in the address bar')
await text('添加版本库').click()
await page.getByRole('button', { name: '浏览...' }).click()
await page.getByPlaceholder('输入文件夹的完整路径，或点击右侧按钮选择目录...').fill('/srv/共享/合同归档/')
await page.getByPlaceholder('默认使用文件夹名').fill('')
await shot('serve-add-typed-path')
await page.getByRole('button', { name: '下一步' }).click()
await page.getByRole('button', { name: '创建并首次快照' }).click()
await text('版本库「合同归档」创建完成，首次快照 v1').waitFor()
// Another client adds a folder; the page learns it from the event stream.
await mockApi.addRepo('/srv/共享/财务报表', '', true, [])
served.emit('repos-changed')
await page.locator('.repo-row', { hasText: '财务报表' }).waitFor()
await shot('serve-after-repos-changed')

await browser.close()
await served.close()
if (problems.length) {
  console.error(problems.join('\n'))
  process.exit(1)
}
