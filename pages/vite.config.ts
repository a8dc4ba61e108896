import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'

// The first frame is drawn by index.html with its own rules; a style sheet in the head would
// hold up that paint until it had loaded, so the built page links the styles at the end of the
// body instead (src/lib/bootFrame.ts: the pages wait for them before they draw).
const stylesAfterFirstFrame: Plugin = {
  name: 'styles-after-first-frame',
  transformIndexHtml: {
    order: 'post',
    handler(html) {
      const links: string[] = []
      const rest = html.replace(/\s*<link rel="stylesheet"[^>]*>/g, (link) => {
        links.push(link.trim())
        return ''
      })
      return links.length ? rest.replace('</body>', `  ${links.join('\n    ')}\n  </body>`) : html
    },
  },
}

// KaTeX's style sheet offers each font as woff2, woff and ttf. The web view takes woff2, so
// only those are built and embedded; the others would only add to the program's size.
const katexWoff2Only: Plugin = {
  name: 'katex-woff2-only',
  enforce: 'pre',
  transform(css, id) {
    if (!/[\\/]katex[\\/]dist[\\/]katex(\.min)?\.css$/.test(id)) return null
    return css.replace(/,\s*url\([^)]*\.woff\) format\("woff"\)\s*,\s*url\([^)]*\.ttf\) format\("truetype"\)/g, '')
  },
}

export default defineConfig({
  // Every component is written with <script setup> or setup(): leave the options API out.
  plugins: [vue({ features: { optionsAPI: false } }), stylesAfterFirstFrame, katexWoff2Only],
  // Avatars and the favicon live with the other shared assets.
  publicDir: fileURLToPath(new URL('../assets/public', import.meta.url)),
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    manifest: true,
    target: 'safari16',
    // No preload links: the engine fetched every preloaded chunk a second time for the import
    // itself, so a route's chunks cost two trips through the host instead of one.
    modulePreload: false,
    reportCompressedSize: false,
    // Fonts are files of their own, fetched only when a formula needs them.
    assetsInlineLimit: (file) => (file.endsWith('.woff2') ? false : undefined),
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts'],
    restoreMocks: true,
  },
})
