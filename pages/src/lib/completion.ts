// Client for the provider's Chat Completions API with streamed replies.
//
// One request is a series of attempts: failures without a response and retryable statuses
// are tried again (at most `maxRetries` times) after a delay; a 2xx head hands the body to
// the event-stream reader, and the caller pulls reply chunks one by one.
import { wireContent, type ChatMessage } from './chat'
import { SseDecoder, type ServerSentEvent } from './sse'

export type { ChatMessage } from './chat'

export type CompletionErrorKind = 'connection' | 'timeout' | 'status' | 'stream'

export class CompletionError extends Error {
  kind: CompletionErrorKind
  /** The HTTP status, for `status` errors only. */
  status?: number
  /** The response headers, for `status` errors only. */
  headers?: Headers
  /** The provider's `error` object, when it sent one. */
  error?: unknown
  declare cause?: unknown

  constructor(
    kind: CompletionErrorKind,
    message: string,
    extra: { status?: number; headers?: Headers; error?: unknown; cause?: unknown } = {},
  ) {
    super(message)
    this.name = 'CompletionError'
    this.kind = kind
    if (extra.status !== undefined) this.status = extra.status
    if (extra.headers !== undefined) this.headers = extra.headers
    if (extra.error !== undefined) this.error = extra.error
    if ('cause' in extra) this.cause = extra.cause
  }
}

/** A single-pass, pull-driven sequence of reply chunks. */
export interface ChunkStream extends AsyncIterable<unknown> {
  next(): Promise<IteratorResult<unknown>>
  /** Stops reading; cancels the exchange when the reply has not ended yet. */
  close(): void
}

export interface CompletionClientOptions {
  /** The API root the paths are joined to; in the pages, the host's forwarding path. */
  baseURL: string
  /** Milliseconds to wait for a response head, per attempt. */
  timeout?: number
  maxRetries?: number
  fetch?: typeof fetch
  sleep?: (ms: number) => Promise<void>
  random?: () => number
}

export const DEFAULT_TIMEOUT_MS = 600_000
export const DEFAULT_MAX_RETRIES = 2

/**
 * The message of a `status` or `stream` error: status and detail, where the detail is the
 * provider error's message, else the whole provider error as JSON, else a non-JSON body.
 */
export function composeErrorMessage(status: number | undefined, providerError: unknown, body?: string): string {
  let detail: string | undefined
  if (providerError !== undefined && providerError !== null) {
    const m = typeof providerError === 'object' ? (providerError as { message?: unknown }).message : undefined
    const hasMessage = typeof m === 'string' ? m !== '' : m !== undefined && m !== null
    if (hasMessage) detail = typeof m === 'string' ? m : JSON.stringify(m)
    else detail = JSON.stringify(providerError)
  } else if (body) {
    detail = body
  }
  if (status !== undefined && detail) return `${status} ${detail}`
  if (status !== undefined) return `${status} status code (no body)`
  if (detail) return detail
  return '(no status code or body)'
}

/** Joins the base URL and a path so that exactly one slash separates them. */
export function joinUrl(base: string, path: string): string {
  return (base.endsWith('/') ? base.slice(0, -1) : base) + path
}

/**
 * The delay a retried response asks for with `retry-after`, in ms, or undefined when it
 * asks for none that we honour (only 0 < delay ≤ 60 s).
 */
export function retryAfterMs(headers: Headers, now: number = Date.now()): number | undefined {
  const value = headers.get('retry-after')
  if (value === null) return undefined
  const seconds = parseInt(value, 10)
  const ms = Number.isNaN(seconds) ? Date.parse(value) - now : seconds * 1000
  return Number.isInteger(ms) && ms > 0 && ms <= 60_000 ? ms : undefined
}

/** Exponential back-off with up to 25 % jitter: 0.5 s, 1 s, 2 s … capped at 8 s. */
export function defaultRetryDelayMs(retriesMade: number, random: () => number): number {
  return Math.min(0.5 * 2 ** retriesMade, 8) * (1 - 0.25 * random()) * 1000
}

function shouldRetry(response: Response): boolean {
  const header = response.headers.get('x-should-retry')
  if (header === 'true') return true
  if (header === 'false') return false
  const s = response.status
  return s === 408 || s === 409 || s === 429 || s >= 500
}

const realSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

export class CompletionClient {
  readonly apiKey: string
  readonly baseURL: string
  readonly timeout: number
  readonly maxRetries: number
  private readonly fetchFn: typeof fetch
  private readonly sleep: (ms: number) => Promise<void>
  private readonly random: () => number

  constructor(apiKey: string, options: CompletionClientOptions) {
    this.apiKey = apiKey
    this.baseURL = options.baseURL
    this.timeout = options.timeout ?? DEFAULT_TIMEOUT_MS
    this.maxRetries = options.maxRetries ?? DEFAULT_MAX_RETRIES
    // Called through a wrapper: a bare window.fetch called as a method of another object throws.
    this.fetchFn = options.fetch ?? ((input, init) => globalThis.fetch(input, init))
    this.sleep = options.sleep ?? realSleep
    this.random = options.random ?? Math.random
  }

  /**
   * Starts one request. `signal` lets the caller give up while the request still waits
   * (for the head, or between attempts): the exchange is cancelled at once and the call
   * rejects with the signal's reason. Once the stream is handed out, close() ends it.
   */
  async streamChatCompletion(
    messages: ChatMessage[],
    model: string,
    { signal }: { signal?: AbortSignal } = {},
  ): Promise<ChunkStream> {
    const url = joinUrl(this.baseURL, '/chat/completions')
    let remaining = this.maxRetries
    let retriesMade = 0
    const givenUp = (): unknown => signal?.reason ?? new DOMException('The request was cancelled.', 'AbortError')
    // A wait between attempts that ends early when the caller gives up.
    const pause = (ms: number) =>
      signal
        ? Promise.race([
            this.sleep(ms),
            new Promise<void>((resolve) => signal.addEventListener('abort', () => resolve(), { once: true })),
          ])
        : this.sleep(ms)
    for (;;) {
      if (signal?.aborted) throw givenUp()
      // Built afresh for every attempt.
      const body = JSON.stringify(
        { messages: messages.map((m) => ({ role: m.role, content: wireContent(m) })), model, stream: true },
        null,
        2,
      )
      // Content-Length and User-Agent are forbidden to page scripts: the web view sets both.
      const headers: [string, string][] = [
        ['Accept', 'application/json'],
        ['Content-Type', 'application/json'],
        ['Authorization', `Bearer ${this.apiKey}`],
      ]

      const controller = new AbortController()
      let timedOut = false
      const timer = setTimeout(() => {
        timedOut = true
        controller.abort()
      }, this.timeout)
      const onGiveUp = () => controller.abort()
      signal?.addEventListener('abort', onGiveUp)
      let response: Response
      try {
        response = await this.fetchFn(url, { method: 'POST', headers, body, signal: controller.signal })
      } catch (cause) {
        clearTimeout(timer)
        signal?.removeEventListener('abort', onGiveUp)
        if (signal?.aborted) throw givenUp()
        if (remaining > 0) {
          await pause(defaultRetryDelayMs(retriesMade, this.random))
          remaining--
          retriesMade++
          continue
        }
        if (timedOut) throw new CompletionError('timeout', 'Request timed out.', { cause })
        throw new CompletionError('connection', 'Connection error.', { cause })
      }
      clearTimeout(timer)

      if (response.status >= 200 && response.status <= 299) {
        signal?.removeEventListener('abort', onGiveUp)
        return new SseChunkStream(response, controller)
      }

      if (remaining > 0 && shouldRetry(response)) {
        signal?.removeEventListener('abort', onGiveUp)
        // Not read, but released so the connection does not linger.
        response.body?.cancel().catch(() => {})
        await pause(retryAfterMs(response.headers) ?? defaultRetryDelayMs(retriesMade, this.random))
        remaining--
        retriesMade++
        continue
      }

      let text = ''
      let cause: unknown
      try {
        text = await response.text()
      } catch (e) {
        cause = e // the body broke off: report the status without it
      } finally {
        signal?.removeEventListener('abort', onGiveUp)
      }
      if (signal?.aborted) throw givenUp()
      let providerError: unknown
      let parsedJson = false
      try {
        const parsed: unknown = JSON.parse(text)
        parsedJson = true
        if (parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed)) {
          providerError = (parsed as { error?: unknown }).error ?? undefined
        }
      } catch {
        // not JSON: the body text is the detail
      }
      throw new CompletionError(
        'status',
        composeErrorMessage(response.status, providerError, parsedJson ? undefined : text),
        {
          status: response.status,
          headers: response.headers,
          error: providerError,
          ...(cause !== undefined ? { cause } : {}),
        },
      )
    }
  }
}

class SseChunkStream implements ChunkStream {
  private readonly reader: ReadableStreamDefaultReader<Uint8Array> | null
  private readonly decoder = new SseDecoder()
  private pending: ServerSentEvent[] = []
  private bodyEnded = false
  private doneSeen = false
  private failed = false
  private closed = false
  /** close() cancelled the exchange: a read that breaks off now ends quietly. */
  private cancelled = false
  private chain: Promise<unknown> = Promise.resolve()

  constructor(
    response: Response,
    private readonly controller: AbortController,
  ) {
    this.reader = response.body ? response.body.getReader() : null
  }

  [Symbol.asyncIterator](): AsyncIterator<unknown> {
    return this
  }

  next(): Promise<IteratorResult<unknown>> {
    // Calls made before the previous one settled wait their turn.
    const result = this.chain.then(() => this.pull())
    this.chain = result.catch(() => {})
    return result
  }

  /** Lets `for await … break` close the stream. */
  async return(): Promise<IteratorResult<unknown>> {
    this.close()
    return { value: undefined, done: true }
  }

  close(): void {
    if (this.closed) return
    this.closed = true
    this.pending = []
    if (!this.reader || this.bodyEnded || this.failed) return
    if (this.doneSeen) {
      // The reply is complete; read the rest of the body without cancelling anything.
      void this.drain()
      return
    }
    this.cancelled = true
    this.controller.abort()
    this.reader.cancel().catch(() => {})
  }

  private async drain(): Promise<void> {
    try {
      while (this.reader && !(await this.reader.read()).done) {
        // discard
      }
    } catch {
      // the server broke off after the reply had ended: nothing to report
    }
    this.bodyEnded = true
  }

  private fail(error: CompletionError): never {
    this.failed = true
    this.pending = []
    if (!this.bodyEnded) {
      this.controller.abort()
      this.reader?.cancel().catch(() => {})
    }
    throw error
  }

  private async pull(): Promise<IteratorResult<unknown>> {
    if (!this.reader) {
      if (this.failed || this.closed) return { value: undefined, done: true }
      this.failed = true
      throw new CompletionError('stream', 'Attempted to iterate over a response with no body')
    }
    for (;;) {
      if (this.closed || this.failed) return { value: undefined, done: true }
      const ev = this.pending.shift()
      if (ev) {
        const chunk = this.handle(ev)
        if (chunk !== undefined) return { value: chunk.value, done: false }
        continue
      }
      if (this.bodyEnded) return { value: undefined, done: true }
      await this.read()
    }
  }

  private async read(): Promise<void> {
    let r: ReadableStreamReadResult<Uint8Array>
    try {
      r = await this.reader!.read()
    } catch (cause) {
      if (this.cancelled || this.closed) return
      this.fail(new CompletionError('stream', composeErrorMessage(undefined, undefined), { cause }))
    }
    if (this.closed) return
    if (r.done) {
      this.decoder.end() // an event not closed by an empty line is dropped
      this.bodyEnded = true
      return
    }
    for (const ev of this.decoder.push(r.value)) this.pending.push(ev)
  }

  /** One event → a chunk, or undefined when the event carries none. Throws on a bad event. */
  private handle(ev: ServerSentEvent): { value: unknown } | undefined {
    if (this.doneSeen) return undefined
    if (ev.data.startsWith('[DONE]')) {
      this.doneSeen = true
      return undefined
    }
    if (ev.event !== null && ev.event !== '') return undefined
    let parsed: unknown
    try {
      parsed = JSON.parse(ev.data)
    } catch (cause) {
      console.error('Could not parse message into JSON:', ev.data)
      console.error('From chunk:', ev.raw)
      this.fail(new CompletionError('stream', composeErrorMessage(undefined, undefined), { cause }))
    }
    if (parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed)) {
      const error = (parsed as { error?: unknown }).error
      if (error !== undefined && error !== null) {
        this.fail(new CompletionError('stream', composeErrorMessage(undefined, error), { error }))
      }
    }
    return { value: parsed }
  }
}
