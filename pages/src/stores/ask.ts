// "Ask about selection" on the page: the quote waiting for the chat view, and why the ask
// shortcut could not be registered.
import { readonly, ref, shallowRef } from 'vue'

export interface PendingQuote {
  /** The selected text, not yet quoted. */
  text: string
  /** When the host showed the window for the ask (wall-clock milliseconds). */
  shownAt: number
  /** How long the window waited for the selection first (milliseconds). */
  heldBack: number
}

const waiting = shallowRef<PendingQuote | null>(null)

/** Selected text the chat view puts into its message box as a quote; null when none waits. */
export const pendingQuote = readonly(waiting)

export function setPendingQuote(quote: PendingQuote): void {
  waiting.value = quote
}

/** The waiting quote, once. */
export function takePendingQuote(): PendingQuote | null {
  const quote = waiting.value
  waiting.value = null
  return quote
}

const problem = ref('')

/** Why the stored ask shortcut is not registered, in the host's words; '' when it is. */
export const askShortcutProblem = readonly(problem)

export function setAskShortcutProblem(text: string): void {
  problem.value = text
}
