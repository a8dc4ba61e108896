import { createApp } from 'vue'
import App from './App.vue'
import { providerFetch } from './host'
import { router } from './router'
import { hideOnEscape } from './services/escapeKey'
import { createPageState, PAGE_STATE } from './services/pageState'
import { showError, showToast } from './stores/ui'
import './style.css'

// For the start-up benchmark, as wall-clock milliseconds: when the engine started loading the
// page, and the engine's own paint times. The first paint is the frame drawn by index.html,
// which may well be painted before this runs; buffered entries cover that.
console.info(`marlune:navigation ${performance.timeOrigin.toFixed(1)}`)
const PAINT_MARKS: Record<string, string> = {
  'first-paint': 'marlune:fp',
  'first-contentful-paint': 'marlune:fcp',
}
if (PerformanceObserver.supportedEntryTypes.includes('paint')) {
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      const mark = PAINT_MARKS[entry.name]
      if (mark) console.info(`${mark} ${(performance.timeOrigin + entry.startTime).toFixed(1)}`)
    }
  }).observe({ type: 'paint', buffered: true })
}

const app = createApp(App)

// The frame keeps the pages' own errors (see components/frame/Frame.vue); anything that still
// reaches this point broke the frame itself, so the error page takes over.
app.config.errorHandler = (err) => {
  console.error(err)
  showError(err)
}

// One per page: what is kept when the host ends the page while hidden, and brought back.
app.provide(PAGE_STATE, createPageState())
app.use(router)
app.mount('#app')
hideOnEscape()

// A file dropped where no view takes it is dropped on the floor: the engine would otherwise
// try to open it in place of the pages. The chat view takes its files before this runs.
for (const type of ['dragover', 'drop'] as const) {
  window.addEventListener(type, (event) => {
    if (Array.from(event.dataTransfer?.types ?? []).includes('Files')) event.preventDefault()
  })
}

// Under WebDriver only (the host sets the flag then), expose what end-to-end tests drive.
if (window.__MARLUNE_AUTOMATION__) {
  const hooks: Record<string, unknown> = { showToast, router, providerFetch }
  window.__marluneTestHooks = hooks
  // Loaded apart so the renderer stays out of the entry chunk; the chat page loads it anyway.
  void import('./lib/render').then(({ renderMessage }) => {
    hooks.renderMessage = renderMessage
  })
  // A message's DOM without its decoration (Copy buttons, highlighting, typeset formulas).
  void import('./lib/codeBlocks').then(({ withoutDecoration }) => {
    hooks.withoutDecoration = withoutDecoration
  })
}
