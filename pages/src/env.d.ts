/// <reference types="vite/client" />
declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}
interface Window {
  /** Set by the host's start-up script: the label of the window the page runs in. */
  __MARLUNE_WINDOW_LABEL__?: string
  /** Set by the host only when WebDriver automation is enabled. */
  __MARLUNE_AUTOMATION__?: boolean
  __marluneTestHooks?: Record<string, unknown>
  /** When an array, message rendering pushes its per-update milliseconds (benchmark). */
  __marluneRenderTimings?: number[]
}
