import { readFileSync } from 'node:fs'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'

// The version is written once, in the project() line of CMakeLists.txt; the
// page reads it as __ZORVANE_VERSION__.
const cmakeLists = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8')
const version = /^project\(zorvane VERSION ([0-9.]+)/m.exec(cmakeLists)?.[1]
if (!version) throw new Error('no version in the project() line of CMakeLists.txt')

// The programs embed exactly three files: index.html, assets/index.js and
// assets/index.css. Everything else (images, icons) is inlined as data URLs,
// nothing is split off, and all references are relative so the page works
// from the desktop app scheme and from the local server alike.

// The built host page loads its script and style sheet from the same origin;
// the crossorigin attribute Vite adds would only make the app scheme of the
// desktop window answer CORS requests for no gain.
const sameOriginAssets = {
  name: 'zorvane-same-origin-assets',
  transformIndexHtml: {
    order: 'post',
    handler: (html) => html.replace(/ crossorigin(?=[ >])/g, ''),
  },
}

// `virtual:demo-backend` is the offline demo back end (demo/mock.js) on the
// development server and in the tests, and null in the build: a page the
// programs serve never falls back to made-up folders, and the demo data
// never ships.
const DEMO_ID = 'virtual:demo-backend'
const demoPath = fileURLToPath(new URL('./demo/mock.js', import.meta.url))
const demoBackend = (command) => ({
  name: 'zorvane-demo-backend',
  resolveId: (id) => (id === DEMO_ID ? '\0' + DEMO_ID : null),
  load(id) {
    if (id !== '\0' + DEMO_ID) return null
    if (command === 'build') return 'export default null\n'
    return `export { mockApi as default } from ${JSON.stringify(demoPath)}\n`
  },
})

export default defineConfig(({ command }) => ({
  base: './',
  plugins: [vue(), sameOriginAssets, demoBackend(command)],
  define: {
    __ZORVANE_VERSION__: JSON.stringify(version),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The packages bundled into the page, with their license texts, for the
    // package's documentation (not embedded).
    license: true,
    cssCodeSplit: false,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    modulePreload: false,
    sourcemap: false,
    chunkSizeWarningLimit: 4096,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: 'assets/index.js',
        assetFileNames: 'assets/index[extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.js'],
    css: false,
    // Whole pages mount in jsdom; on a busy machine that takes seconds.
    testTimeout: 30000,
    server: { deps: { inline: ['element-plus'] } },
  },
}))
