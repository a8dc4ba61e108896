/// <reference types="vite/client" />
declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}
interface Window {
  /** Set by the host's start-up script: the label of the window the page runs in. */
  __MARLUNE_WINDOW_LABEL__?: string
}
