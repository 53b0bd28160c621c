import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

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
  build: {
    outDir: 'dist',
    emptyOutDir: true,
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
