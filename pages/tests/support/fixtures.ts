// Shared pieces of the component tests.
import { defineComponent, h, onErrorCaptured, Suspense, type Component } from 'vue'
import { flushPromises } from '@vue/test-utils'
import { vi } from 'vitest'
import { createPageState, PAGE_STATE, type PageStateKeeper } from '@/services/pageState'
import type { Assistant } from '@/stores/assistants'

/** An assistant record; `over` replaces any field. */
export const bot = (name: string, guid: string, over: Partial<Assistant> = {}): Assistant => ({
  guid,
  name,
  prompt: `${name} prompt`,
  avatar: '256-1.webp',
  enabled: 1,
  ...over,
})

/** What main.ts provides to every view: a fresh page's state keeper. */
export function pageProvides(page: PageStateKeeper = createPageState()): Record<symbol, unknown> {
  return { [PAGE_STATE as symbol]: page }
}

/**
 * The frame's part for a page that sets itself up with top-level await: a Suspense around
 * it, and a failed set-up logged once and swallowed, leaving <main> empty.
 */
export function suspenseHost(page: Component): Component {
  return defineComponent({
    setup() {
      onErrorCaptured((err) => {
        console.error(err)
        return false
      })
      return () => h('main', h(Suspense, null, { default: () => h(page) }))
    },
  })
}

/**
 * Waits until `condition` holds (returns anything but false without throwing): what a click
 * sets off reaches beyond the microtasks, as vee-validate debounces its validation by a few
 * milliseconds and Headless UI moves the focus on later frames. The bound is only there so
 * a broken test ends; it is not what the test checks.
 */
export async function settle(condition: () => unknown): Promise<void> {
  await flushPromises()
  await vi.waitFor(
    () => {
      if (condition() === false) throw new Error('not yet')
    },
    { timeout: 10_000, interval: 5 },
  )
  await flushPromises()
}
