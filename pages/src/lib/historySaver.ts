// Saves one chat view's conversation to the history as it happens: what the user sends at
// once, a reply when it starts, while it streams at most every SAVE_INTERVAL_MS, and when
// it ends; a reply that fails is taken out again, as the chat drops it. Writes go to the host one after the other, in the order they were asked for,
// so a reply is never updated before it was added. A failure is reported once per text
// (the chat goes on without history) and never stops the chat.
import { errorText } from '@/lib/errorText'
import type { HistoryMeta, NewMessage } from '@/host/history'

export const SAVE_INTERVAL_MS = 2000

export interface HistoryWriter {
  append: (
    conversationId: number | null,
    messages: NewMessage[],
    meta: HistoryMeta,
  ) => Promise<{ conversationId: number; messageIds: number[] }>
  update: (messageId: number, content: string, complete: boolean) => Promise<unknown>
  /** Takes out a reply that has not ended. */
  drop: (messageId: number) => Promise<unknown>
}

export interface SaverOptions {
  writer: HistoryWriter
  /** Shown to the user: the history could not be written (the text names the file). */
  onProblem: (text: string) => void
  /** The conversation being continued, if any. */
  conversationId?: number | null
  now?: () => number
}

export class ConversationSaver {
  private readonly writer: HistoryWriter
  private readonly onProblem: (text: string) => void
  private readonly now: () => number
  private queue: Promise<void> = Promise.resolve()
  private conversationId: number | null
  /** The reply being saved: its id once added, its latest text, when it was last written. */
  private reply: { id: number | null; content: string; savedAt: number; timer?: ReturnType<typeof setTimeout> } | null =
    null
  private readonly reported = new Set<string>()

  constructor({ writer, onProblem, conversationId = null, now = Date.now }: SaverOptions) {
    this.writer = writer
    this.onProblem = onProblem
    this.conversationId = conversationId
    this.now = now
  }

  /** The conversation's id once the host has it (for a page loaded again). */
  get id(): number | null {
    return this.conversationId
  }

  /** Waits until every write asked for so far has been answered. */
  settled(): Promise<void> {
    return this.queue
  }

  private enqueue(step: () => Promise<void>) {
    this.queue = this.queue.then(step).catch((e: unknown) => {
      const text = errorText(e)
      console.error('History: ' + text)
      if (!this.reported.has(text)) {
        this.reported.add(text)
        this.onProblem(text)
      }
    })
  }

  /** The messages one send added (the system prompt with the first question). */
  sent(messages: NewMessage[], meta: HistoryMeta) {
    if (messages.length === 0) return
    this.enqueue(async () => {
      const out = await this.writer.append(this.conversationId, messages, meta)
      this.conversationId = out.conversationId
    })
  }

  /** A reply starts streaming. */
  replyStarted(meta: HistoryMeta) {
    const reply: NonNullable<ConversationSaver['reply']> = { id: null, content: '', savedAt: this.now() }
    this.finishPending()
    this.reply = reply
    this.enqueue(async () => {
      const out = await this.writer.append(this.conversationId, [{ role: 'assistant', content: '', complete: false }], meta)
      this.conversationId = out.conversationId
      reply.id = out.messageIds[0]
    })
  }

  /** The reply as far as it has come; written at most every SAVE_INTERVAL_MS. */
  replyGrew(content: string) {
    const reply = this.reply
    if (!reply) return
    reply.content = content
    if (reply.timer !== undefined) return
    const wait = Math.max(0, reply.savedAt + SAVE_INTERVAL_MS - this.now())
    reply.timer = setTimeout(() => {
      reply.timer = undefined
      reply.savedAt = this.now()
      this.writeReply(reply, false)
    }, wait)
  }

  /** The reply ended (finished, stopped, failed or cut by "Clear"): its last text is written. */
  replyEnded(content?: string) {
    const reply = this.reply
    if (!reply) return
    if (content !== undefined) reply.content = content
    clearTimeout(reply.timer)
    reply.timer = undefined
    this.reply = null
    this.writeReply(reply, true)
  }

  /**
   * The reply failed: the chat drops it (a retry asks again), so the history does too.
   * Whatever was saved of it so far goes; nothing of it is written any more.
   */
  replyFailed() {
    const reply = this.reply
    if (!reply) return
    clearTimeout(reply.timer)
    reply.timer = undefined
    this.reply = null
    this.enqueue(async () => {
      // Not added (its append failed): nothing to take out.
      if (reply.id === null) return
      await this.writer.drop(reply.id)
    })
  }

  /** "Clear": what is sent from now on starts a new conversation. */
  startNew() {
    this.enqueue(async () => {
      this.conversationId = null
    })
  }

  private finishPending() {
    if (this.reply) this.replyEnded()
  }

  private writeReply(reply: NonNullable<ConversationSaver['reply']>, complete: boolean) {
    const content = reply.content
    this.enqueue(async () => {
      // Not added (its append failed): nothing to update.
      if (reply.id === null) return
      await this.writer.update(reply.id, content, complete)
    })
  }
}
