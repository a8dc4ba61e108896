// The history as the pages see it: whether the user keeps it (from the settings, set at
// start-up and by the settings page), a conversation opened from the History page waiting
// for the chat view that continues it, and the last problem writing it, which the chat view
// shows until dismissed.
import { readonly, ref } from 'vue'
import type { Conversation } from '@/host/history'

const keep = ref(false)
const problem = ref<string | null>(null)
let pending: Conversation | null = null

/** Whether conversations are kept; off unless the settings say so. */
export const keepHistory = readonly(keep)

export function setKeepHistory(on: boolean): void {
  keep.value = on
}

export const historyProblem = readonly(problem)

export function setHistoryProblem(text: string | null): void {
  problem.value = text
}

export function handOffConversation(conversation: Conversation): void {
  pending = conversation
}

/** Taken once: the next chat view after that starts empty as usual. */
export function takeHandedOffConversation(): Conversation | null {
  const c = pending
  pending = null
  return c
}
