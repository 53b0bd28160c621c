import { readFileSync } from 'node:fs'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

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

export default defineConfig({
  base: './',
  plugins: [vue(), sameOriginAssets],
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
    server: { deps: { inline: ['element-plus'] } },
  },
})
