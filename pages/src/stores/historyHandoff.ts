// A conversation opened from the History page, waiting for the chat view that continues
// it. Taken once: the next chat view after that starts empty as usual.
import type { Conversation } from '@/host/history'

let pending: Conversation | null = null

export function handOffConversation(conversation: Conversation): void {
  pending = conversation
}

export function takeHandedOffConversation(): Conversation | null {
  const c = pending
  pending = null
  return c
}
