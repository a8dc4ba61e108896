// Reading a streamed reply: what a chunk says, when to let the page breathe, and the loop
// that ties them to the chat's stop and clear requests. No Vue, no host: the chat passes
// its state in as callbacks.

/** The text of a reply chunk: choices[0].delta.content, or nothing when any step is missing. */
export function chunkText(chunk: unknown): string {
  const choices = (chunk as { choices?: unknown } | null)?.choices
  const first = Array.isArray(choices) ? (choices[0] as { delta?: { content?: unknown } } | null) : null
  const content = first?.delta?.content
  return typeof content === 'string' ? content : ''
}

/** The part of a chunk stream the loop uses. */
export interface ReplySource {
  next(): Promise<IteratorResult<unknown>>
  close(): void
}

export interface ReplySink {
  /** False once the reply is no longer wanted ("Clear"); asked before each chunk is taken in. */
  wanted(): boolean
  /** Takes in one chunk's text. */
  append(text: string): void | Promise<void>
  /** True once the user asked to stop; asked after each chunk, so the chunk in flight lands. */
  stopped(): boolean
}

const FRAME_MS = 16

/**
 * A pause that waits for a macrotask at most once per frame. Events that came in one
 * network read are handed out without a pause; calling this before each read gives the page
 * a chance to paint and to take clicks (Stop, Clear).
 */
export function frameBreather(
  now: () => number = () => performance.now(),
  pause: () => Promise<void> = () => new Promise((resolve) => setTimeout(resolve, 0)),
): () => Promise<void> {
  let lastBreak = now()
  return async () => {
    if (now() - lastBreak <= FRAME_MS) return
    await pause()
    lastBreak = now()
  }
}

/**
 * Reads `source` into `sink` until it ends, or closes it once the reply is no longer wanted
 * or the user stopped it. A failing read rejects; closing the source then is the caller's
 * part, since it also owns the request that produced it.
 */
export async function readReply(
  source: ReplySource,
  sink: ReplySink,
  breathe: () => Promise<void> = frameBreather(),
): Promise<void> {
  for (;;) {
    await breathe()
    const result = await source.next()
    if (result.done) return
    if (!sink.wanted()) {
      source.close()
      return
    }
    await sink.append(chunkText(result.value))
    if (sink.stopped()) {
      source.close()
      return
    }
  }
}
