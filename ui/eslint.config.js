// Lint rules of the interface: ESLint's recommended JavaScript rules, the Vue
// plugin's recommended rules for single-file components, and nothing about
// layout (Prettier owns that; eslint-config-prettier switches those rules off).
import js from '@eslint/js'
import pluginVue from 'eslint-plugin-vue'
import prettier from 'eslint-config-prettier'
import globals from 'globals'

export default [
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  ...pluginVue.configs['flat/recommended'],
  {
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'module',
      // __ZORVANE_VERSION__: the version the build defines (vite.config.js).
      globals: { ...globals.browser, __ZORVANE_VERSION__: 'readonly' },
    },
  },
  {
    // Run by Node: the build configuration, the helper scripts, the browser
    // tests and the demo back end the helper scripts serve.
    files: ['*.js', 'scripts/**', 'e2e/**', 'demo/**'],
    languageOptions: { globals: { ...globals.node } },
  },
  {
    files: ['tests/**'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  prettier,
]
