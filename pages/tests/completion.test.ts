// @vitest-environment node
// The completion client against a real HTTP server in this process.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { CompletionClient, CompletionError, type ChatMessage, type ChunkStream } from '../src/lib/completion'
import { providerFetch } from '../src/host'
import { setHostRequest } from '../src/host/bridge'

type Handler = (req: IncomingMessage, res: ServerResponse, body: string) => void | Promise<void>

interface Recorded {
  method: string
  url: string
  rawHeaders: string[]
  headers: IncomingMessage['headers']
  body: string
}

let server: Server
let base: string
let handlers: Handler[] = []
let requests: Recorded[] = []
/** Per request: resolves with true when the client went away before the response ended. */
let closings: Promise<boolean>[] = []

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms))

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = ''
    req.setEncoding('utf8')
    req.on('data', (d: string) => (body += d))
    req.on('end', () => {
      requests.push({ method: req.method!, url: req.url!, rawHeaders: req.rawHeaders, headers: req.headers, body })
      closings.push(new Promise((resolve) => res.on('close', () => resolve(!res.writableFinished))))
      // The last handler answers every further request.
      const handler = handlers.length > 1 ? handlers.shift()! : handlers[0]
      void handler(req, res, body)
    })
  })
  server.on('connection', (s) => s.setNoDelay(true))
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}/v1`
})

afterEach(() => {
  handlers = []
  requests = []
  closings = []
})

afterAll(async () => {
  server.closeAllConnections()
  await new Promise((r) => server.close(r))
})

function serve(...hs: Handler[]) {
  handlers = hs
}

const answer =
  (status: number, body = '', headers: Record<string, string> = {}): Handler =>
  (_req, res) => {
    res.writeHead(status, headers)
    res.end(body)
  }

/** Writes each piece as its own read on the client side, then ends the body. */
const pieces =
  (parts: (string | Uint8Array)[], { end = true, gapMs = 25 } = {}): Handler =>
  async (_req, res) => {
    res.writeHead(200, { 'content-type': 'text/event-stream' })
    res.flushHeaders()
    for (const p of parts) {
      await pause(gapMs)
      res.write(p)
    }
    await pause(gapMs)
    if (end) res.end()
  }

const sse = (...data: string[]) => data.map((d) => `data: ${d}\n\n`).join('')

function client(opts: Partial<ConstructorParameters<typeof CompletionClient>[1]> = {}, key = 'sk-test') {
  const sleeps: number[] = []
  const c = new CompletionClient(key, {
    baseURL: base,
    sleep: async (ms) => void sleeps.push(ms),
    random: () => 0.5,
    ...opts,
  })
  return { c, sleeps }
}

const conversation: ChatMessage[] = [
  { role: 'system', content: 'Be brief.' },
  { role: 'user', content: 'Grüße 😀' },
]

async function readAll(stream: ChunkStream): Promise<unknown[]> {
  const out: unknown[] = []
  for (;;) {
    const r = await stream.next()
    if (r.done) return out
    out.push(r.value)
  }
}

/** Reads until the end or a failure; returns what arrived and the failure. */
async function readUntilError(stream: ChunkStream): Promise<{ chunks: unknown[]; error?: CompletionError }> {
  const chunks: unknown[] = []
  try {
    for (;;) {
      const r = await stream.next()
      if (r.done) return { chunks }
      chunks.push(r.value)
    }
  } catch (e) {
    expect(e).toBeInstanceOf(CompletionError)
    return { chunks, error: e as CompletionError }
  }
}

async function failure(p: Promise<unknown>): Promise<CompletionError> {
  try {
    await p
  } catch (e) {
    expect(e).toBeInstanceOf(CompletionError)
    return e as CompletionError
  }
  throw new Error('expected a CompletionError')
}

describe('request on the wire', () => {
  it('posts the conversation as indented JSON with the headers in order', async () => {
    serve(pieces([sse('[DONE]')]))
    const { c } = client({ baseURL: base + '/' })
    // Extra members and a different key order must not leak into the body.
    const odd = [{ content: 'hi', extra: 1, role: 'user' }] as unknown as ChatMessage[]
    await readAll(await c.streamChatCompletion([...conversation, ...odd, { role: 'assistant', content: '' }], 'gpt-4'))

    const [r] = requests
    expect(r.method).toBe('POST')
    expect(r.url).toBe('/v1/chat/completions')
    const expected = JSON.stringify(
      {
        messages: [
          { role: 'system', content: 'Be brief.' },
          { role: 'user', content: 'Grüße 😀' },
          { role: 'user', content: 'hi' },
          { role: 'assistant', content: '' },
        ],
        model: 'gpt-4',
        stream: true,
      },
      null,
      2,
    )
    expect(r.body).toBe(expected)
    expect(Number(r.headers['content-length'])).toBe(Buffer.byteLength(expected, 'utf8'))
    expect(r.headers.accept).toBe('application/json')
    expect(r.headers['content-type']).toBe('application/json')
    expect(r.headers.authorization).toBe('Bearer sk-test')
    const names = r.rawHeaders.filter((_, i) => i % 2 === 0).map((n) => n.toLowerCase())
    // No User-Agent of ours: the web view does not let a page set one.
    const order = ['accept', 'content-type', 'authorization'].map((n) => names.indexOf(n))
    expect(order).toEqual([...order].sort((a, b) => a - b))
    expect(order[0]).toBeGreaterThanOrEqual(0)
  })

  it('sends a message with pictures as content parts, the text part only when there is text', async () => {
    serve(pieces([sse('[DONE]')]))
    const { c } = client()
    const png = 'data:image/png;base64,iVBORw0KGgo='
    const jpeg = 'data:image/jpeg;base64,/9j/4A=='
    await readAll(
      await c.streamChatCompletion(
        [
          { role: 'user', content: 'What is this?\n', images: [{ url: png }, { url: jpeg }] },
          { role: 'assistant', content: 'A cat.' },
          { role: 'user', content: ' \n', images: [{ url: jpeg }] },
          { role: 'user', content: 'plain', images: [] },
        ],
        'gpt-4o',
      ),
    )
    expect(JSON.parse(requests[0].body).messages).toEqual([
      {
        role: 'user',
        content: [
          { type: 'text', text: 'What is this?\n' },
          { type: 'image_url', image_url: { url: png } },
          { type: 'image_url', image_url: { url: jpeg } },
        ],
      },
      { role: 'assistant', content: 'A cat.' },
      { role: 'user', content: [{ type: 'image_url', image_url: { url: jpeg } }] },
      { role: 'user', content: 'plain' },
    ])
  })

  it('sends an empty key as a bare "Bearer " and fails at once on 401', async () => {
    const providerError = { message: "Incorrect API key provided: ''.", type: 'invalid_request_error', code: 'invalid_api_key', param: null }
    serve(answer(401, JSON.stringify({ error: providerError }), { 'content-type': 'application/json', 'x-request-id': 'r1' }))
    const { c, sleeps } = client({}, '')
    const e = await failure(c.streamChatCompletion(conversation, 'gpt-3.5-turbo'))
    expect(requests).toHaveLength(1)
    // fetch trims header values (HTTP ignores surrounding whitespace), so "Bearer " arrives bare.
    expect(requests[0].headers.authorization).toBe('Bearer')
    expect(sleeps).toEqual([])
    expect(e.kind).toBe('status')
    expect(e.status).toBe(401)
    expect(e.message).toBe("401 Incorrect API key provided: ''.")
    expect(e.error).toEqual(providerError)
    expect(e.headers?.get('x-request-id')).toBe('r1')
  })
})

describe('retries', () => {
  const ok = pieces([sse('{"n":1}', '[DONE]')])
  const inThree = (d: Date) => new Date(d.getTime() + 3000).toUTCString()
  const cases: {
    name: string
    first: () => Handler
    sleeps: (s: number[]) => void
    attempts: number
  }[] = [
    { name: '429 retry-after 2 waits 2 s', first: () => answer(429, '', { 'retry-after': '2' }), sleeps: (s) => expect(s).toEqual([2000]), attempts: 2 },
    { name: 'retry-after 1.5 reads as 1 s', first: () => answer(429, '', { 'retry-after': '1.5' }), sleeps: (s) => expect(s).toEqual([1000]), attempts: 2 },
    { name: 'retry-after 120 is too long: default', first: () => answer(429, '', { 'retry-after': '120' }), sleeps: (s) => expect(s).toEqual([437.5]), attempts: 2 },
    { name: 'retry-after 0: default', first: () => answer(429, '', { 'retry-after': '0' }), sleeps: (s) => expect(s).toEqual([437.5]), attempts: 2 },
    { name: 'retry-after in the past: default', first: () => answer(503, '', { 'retry-after': 'Wed, 21 Oct 2015 07:28:00 GMT' }), sleeps: (s) => expect(s).toEqual([437.5]), attempts: 2 },
    { name: 'retry-after garbage: default', first: () => answer(503, '', { 'retry-after': 'soon' }), sleeps: (s) => expect(s).toEqual([437.5]), attempts: 2 },
    {
      name: 'retry-after as an HTTP date ahead',
      first: () => answer(429, '', { 'retry-after': inThree(new Date()) }),
      sleeps: (s) => {
        expect(s).toHaveLength(1)
        expect(s[0]).toBeGreaterThan(1000)
        expect(s[0]).toBeLessThanOrEqual(3000)
        expect(Number.isInteger(s[0])).toBe(true)
      },
      attempts: 2,
    },
    { name: '408 is retried', first: () => answer(408), sleeps: (s) => expect(s).toEqual([437.5]), attempts: 2 },
    { name: '409 is retried', first: () => answer(409), sleeps: (s) => expect(s).toEqual([437.5]), attempts: 2 },
    { name: '500 is retried', first: () => answer(500, 'x'), sleeps: (s) => expect(s).toEqual([437.5]), attempts: 2 },
    { name: '400 with x-should-retry true is retried', first: () => answer(400, '', { 'x-should-retry': 'true' }), sleeps: (s) => expect(s).toEqual([437.5]), attempts: 2 },
  ]

  it.each(cases)('$name', async ({ first, sleeps, attempts }) => {
    serve(first(), ok)
    const { c, sleeps: seen } = client()
    expect(await readAll(await c.streamChatCompletion(conversation, 'gpt-4'))).toEqual([{ n: 1 }])
    expect(requests).toHaveLength(attempts)
    expect(requests[1].body).toBe(requests[0].body)
    sleeps(seen)
  })

  it.each([
    { name: '500 with x-should-retry false', h: answer(500, '', { 'x-should-retry': 'false' }), msg: '500 status code (no body)' },
    { name: '404', h: answer(404, 'nope'), msg: '404 nope' },
    { name: '400', h: answer(400, '{"error":{"message":"bad"}}'), msg: '400 bad' },
  ])('$name is not retried', async ({ h, msg }) => {
    serve(h, ok)
    const { c, sleeps } = client()
    const e = await failure(c.streamChatCompletion(conversation, 'gpt-4'))
    expect(e.message).toBe(msg)
    expect(requests).toHaveLength(1)
    expect(sleeps).toEqual([])
  })

  it('gives up after two retries with the last status', async () => {
    serve(answer(503, '{"error":{"message":"busy"}}'))
    const { c, sleeps } = client({ random: () => 0 })
    const e = await failure(c.streamChatCompletion(conversation, 'gpt-4'))
    expect(requests).toHaveLength(3)
    expect(sleeps).toEqual([500, 1000])
    expect(e.kind).toBe('status')
    expect(e.message).toBe('503 busy')
  })

  it('back-off factor stays within 75–100 % of the base', async () => {
    serve(answer(503))
    const { c, sleeps } = client({ random: () => 0.999999 })
    await failure(c.streamChatCompletion(conversation, 'gpt-4'))
    expect(sleeps[0]).toBeCloseTo(375, 2)
    expect(sleeps[1]).toBeCloseTo(750, 2)
  })

  it('three connection failures give "Connection error." after two default waits', async () => {
    const closed = createServer()
    await new Promise<void>((r) => closed.listen(0, '127.0.0.1', r))
    const port = (closed.address() as AddressInfo).port
    await new Promise((r) => closed.close(r))
    const { c, sleeps } = client({ baseURL: `http://127.0.0.1:${port}/v1` })
    const e = await failure(c.streamChatCompletion(conversation, 'gpt-4'))
    expect(e.kind).toBe('connection')
    expect(e.message).toBe('Connection error.')
    expect(e.cause).toBeDefined()
    expect(sleeps).toEqual([437.5, 875])
  })

  it('a head that never comes times out on every attempt: "Request timed out."', async () => {
    serve(() => {}) // never answers
    const { c, sleeps } = client({ timeout: 60 })
    const e = await failure(c.streamChatCompletion(conversation, 'gpt-4'))
    expect(e.kind).toBe('timeout')
    expect(e.message).toBe('Request timed out.')
    expect(requests).toHaveLength(3)
    expect(sleeps).toEqual([437.5, 875])
    // Each timed-out attempt was cancelled.
    expect(await Promise.all(closings)).toEqual([true, true, true])
  })

  it('the time-out covers the head only, not a slow body', async () => {
    serve(pieces([sse('{"n":1}'), sse('{"n":2}'), sse('[DONE]')], { gapMs: 120 }))
    const { c } = client({ timeout: 50 })
    expect(await readAll(await c.streamChatCompletion(conversation, 'gpt-4'))).toEqual([{ n: 1 }, { n: 2 }])
  })
})

describe('error messages', () => {
  it.each([
    { body: '', msg: '404 status code (no body)', error: undefined },
    { body: 'not found here', msg: '404 not found here', error: undefined },
    { body: '{"detail":"x"}', msg: '404 status code (no body)', error: undefined },
    { body: '{"error":null}', msg: '404 status code (no body)', error: undefined },
    { body: '{"error":{"message":{"why":1}}}', msg: '404 {"why":1}', error: { message: { why: 1 } } },
    { body: '{"error":{"message":"","code":"c"}}', msg: '404 {"message":"","code":"c"}', error: { message: '', code: 'c' } },
    { body: '{"error":"plain"}', msg: '404 "plain"', error: 'plain' },
  ])('status body $body', async ({ body, msg, error }) => {
    serve(answer(404, body))
    const e = await failure(client().c.streamChatCompletion(conversation, 'gpt-4'))
    expect(e.kind).toBe('status')
    expect(e.status).toBe(404)
    expect(e.message).toBe(msg)
    expect(e.error).toEqual(error)
  })

  it('a 2xx response without a body fails the stream', async () => {
    serve(answer(204))
    const stream = await client().c.streamChatCompletion(conversation, 'gpt-4')
    const { error } = await readUntilError(stream)
    expect(error?.kind).toBe('stream')
    expect(error?.message).toBe('Attempted to iterate over a response with no body')
  })
})

describe('event stream', () => {
  const enc = new TextEncoder()
  const bytes = (s: string) => enc.encode(s)
  const emoji = bytes('data: {"t":"é€😀"}\n\n')
  const cut = (b: Uint8Array, ...at: number[]) => [0, ...at].map((s, i) => b.slice(s, at[i] ?? b.length))
  const euroAt = emoji.indexOf(0xe2) // first byte of €
  const emojiAt = emoji.indexOf(0xf0) // first byte of 😀

  const cases: {
    name: string
    parts: (string | Uint8Array)[]
    chunks: unknown[]
    error?: string
    console?: [string, string[]]
  }[] = [
    { name: 'multi-byte characters split between reads', parts: cut(emoji, euroAt + 1, emojiAt + 2, emojiAt + 3), chunks: [{ t: 'é€😀' }] },
    { name: 'CR | LF split between reads is one line break', parts: ['data: [1,\r', '\ndata: 2]\r\n\r', '\n'], chunks: [[1, 2]] },
    { name: 'CR alone ends lines', parts: ['data: {"a":1}\r\rdata: {"b":2}\r', '\r'], chunks: [{ a: 1 }, { b: 2 }] },
    { name: 'a line split mid-field waits for its end', parts: ['da', 'ta: {"a"', ':1}\n', '\n'], chunks: [{ a: 1 }] },
    { name: 'two data lines are joined with LF', parts: ['data: {"a":\ndata: 1}\n\n'], chunks: [{ a: 1 }] },
    { name: 'no space and one space after the colon read the same', parts: ['data:"x"\n\ndata: "x"\n\n'], chunks: ['x', 'x'] },
    { name: 'comments, other fields and a field without colon are ignored', parts: [': ping\n\nid: 3\nretry: 10\nfoo\ndata: {"a":1}\n\n'], chunks: [{ a: 1 }] },
    { name: 'a named event is ignored even with valid JSON', parts: ['event: ping\ndata: {"x":1}\n\ndata: {"y":2}\n\n'], chunks: [{ y: 2 }] },
    { name: 'an empty event name counts as none', parts: ['event:\ndata: {"x":1}\n\n'], chunks: [{ x: 1 }] },
    { name: '[DONE] in a named event still ends the reply', parts: ['event: end\ndata: [DONE]\n\ndata: {"y":2}\n\n'], chunks: [] },
    { name: 'events after [DONE] are ignored, even bad ones', parts: [sse('{"a":1}', '[DONE] trailing', '{"b":2}', 'not json', '{"error":{"message":"x"}}')], chunks: [{ a: 1 }] },
    { name: 'an unterminated final event is dropped', parts: [sse('{"a":1}'), 'data: {"b":2}\n'], chunks: [{ a: 1 }] },
    { name: 'an unterminated final line is dropped', parts: [sse('{"a":1}'), 'data: {"b":2}'], chunks: [{ a: 1 }] },
    {
      name: 'two spaces after the colon keep one',
      parts: ['data:  oops\n\n'],
      chunks: [],
      error: '(no status code or body)',
      console: [' oops', ['data:  oops']],
    },
    {
      name: 'bad JSON after a good chunk',
      parts: [sse('{"a":1}'), 'event:\ndata: {oops\n', '\n', sse('{"b":2}')],
      chunks: [{ a: 1 }],
      error: '(no status code or body)',
      console: ['{oops', ['event:', 'data: {oops']],
    },
    { name: 'an error member fails the stream', parts: [sse('{"a":1}', '{"error":{"message":"overloaded","type":"server_error"}}')], chunks: [{ a: 1 }], error: 'overloaded' },
    { name: 'an error member without message', parts: [sse('{"error":{"code":5}}')], chunks: [], error: '{"code":5}' },
  ]

  it.each(cases)('$name', async ({ parts, chunks, error, console: logged }) => {
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {})
    serve(pieces(parts))
    const stream = await client().c.streamChatCompletion(conversation, 'gpt-4')
    const got = await readUntilError(stream)
    expect(got.chunks).toEqual(chunks)
    expect(got.error?.message).toBe(error)
    if (got.error) {
      expect(got.error.kind).toBe('stream')
      expect(got.error.status).toBeUndefined()
    }
    if (logged) {
      expect(spy.mock.calls).toEqual([
        ['Could not parse message into JSON:', logged[0]],
        ['From chunk:', logged[1]],
      ])
      expect(got.error?.cause).toBeInstanceOf(SyntaxError)
    } else {
      expect(spy).not.toHaveBeenCalled()
    }
    // Reading after the end or a failure just reports the end.
    expect(await stream.next()).toEqual({ value: undefined, done: true })
  })

  it('the reply ends only when the body ends, even after [DONE]', async () => {
    let ended = false
    serve(async (_req, res) => {
      res.writeHead(200)
      res.write(sse('{"a":1}', '[DONE]'))
      await pause(150)
      res.write(sse('{"late":1}'))
      await pause(50)
      ended = true
      res.end()
    })
    const stream = await client().c.streamChatCompletion(conversation, 'gpt-4')
    expect(await readAll(stream)).toEqual([{ a: 1 }])
    expect(ended).toBe(true)
    expect(await closings[0]).toBe(false)
  })
})

describe('closing early', () => {
  it('closing after the first chunk cancels the exchange, and a pending read ends quietly', async () => {
    serve(async (_req, res) => {
      res.writeHead(200)
      res.write(sse('{"n":1}'))
      // then nothing: the client has to go away
    })
    const stream = await client().c.streamChatCompletion(conversation, 'gpt-4')
    expect(await stream.next()).toEqual({ value: { n: 1 }, done: false })
    const pending = stream.next()
    await pause(20)
    stream.close()
    expect(await pending).toEqual({ value: undefined, done: true })
    expect(await closings[0]).toBe(true)
    expect(await stream.next()).toEqual({ value: undefined, done: true })
  })

  it('breaking out of for-await closes the stream', async () => {
    serve(async (_req, res) => {
      res.writeHead(200)
      res.write(sse('{"n":1}', '{"n":2}'))
    })
    const stream = await client().c.streamChatCompletion(conversation, 'gpt-4')
    for await (const chunk of stream) {
      expect(chunk).toEqual({ n: 1 })
      break
    }
    expect(await closings[0]).toBe(true)
  })

  it.each([
    { name: 'after a normal end', parts: [sse('{"n":1}')], readToEnd: true },
    { name: 'after [DONE] while the body is still open', parts: [sse('{"n":1}', '[DONE]'), ': bye\n\n'], readToEnd: false },
  ])('nothing is cancelled $name', async ({ parts, readToEnd }) => {
    const signals: AbortSignal[] = []
    serve(pieces(parts, { gapMs: 60 }))
    const { c } = client({
      fetch: (input, init) => {
        signals.push(init!.signal!)
        return fetch(input, init)
      },
    })
    const stream = await c.streamChatCompletion(conversation, 'gpt-4')
    if (readToEnd) {
      expect(await readAll(stream)).toEqual([{ n: 1 }])
    } else {
      expect(await stream.next()).toEqual({ value: { n: 1 }, done: false })
      // [DONE] arrives with this read; the rest of the body is still on its way.
      const rest = stream.next()
      await pause(80)
      stream.close()
      expect(await rest).toEqual({ value: undefined, done: true })
    }
    stream.close()
    expect(await closings[0]).toBe(false)
    expect(signals[0].aborted).toBe(false)
  })

  it('a failing stream cancels the exchange', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    serve(async (_req, res) => {
      res.writeHead(200)
      res.write(sse('{"error":{"message":"stop"}}'))
    })
    const stream = await client().c.streamChatCompletion(conversation, 'gpt-4')
    expect((await readUntilError(stream)).error?.message).toBe('stop')
    expect(await closings[0]).toBe(true)
  })
})

describe('through the host', () => {
  it('an answer the host marks as body-less reaches the client with no body; an unmarked empty one stays empty', async () => {
    const client = new CompletionClient('sk-x', { baseURL: base, fetch: providerFetch })
    const hi: ChatMessage[] = [{ role: 'user', content: 'hi' }]

    serve(answer(200, '', { 'x-marlune-no-body': '1', 'retry-after': '3', 'x-should-retry': 'false' }))
    const direct = await providerFetch(base + '/chat/completions')
    expect([direct.status, direct.body]).toEqual([200, null])
    expect([...direct.headers.keys()]).not.toContain('x-marlune-no-body')
    expect([direct.headers.get('retry-after'), direct.headers.get('x-should-retry')]).toEqual(['3', 'false'])
    const none = await client.streamChatCompletion(hi, 'gpt-4')
    await expect(none.next()).rejects.toThrow('Attempted to iterate over a response with no body')

    serve(answer(200, ''))
    const empty = await client.streamChatCompletion(hi, 'gpt-4')
    expect(await empty.next()).toEqual({ value: undefined, done: true })
  })

  it('a streamed reply tells the host how much the caller has taken, never more', async () => {
    const reports: { stream: number; bytes: number }[] = []
    let taken = 0
    setHostRequest(async (cmd, args) => {
      expect(cmd).toBe('providerReply.taken')
      reports.push(args as { stream: number; bytes: number })
      return null
    })
    try {
      const piece = 'x'.repeat(64 * 1024)
      serve(async (_req, res) => {
        res.writeHead(200, { 'x-marlune-stream': '7' })
        for (let i = 0; i < 16; i++) res.write(piece)
        res.end()
      })
      const response = await providerFetch(base + '/chat/completions')
      expect(response.headers.has('x-marlune-stream')).toBe(false)
      const reader = response.body!.getReader()
      // A caller that stops reading: what it left is not reported as taken.
      while (taken < 300 * 1024) taken += (await reader.read()).value!.byteLength
      await pause(50)
      expect(reports.map((r) => r.stream)).toEqual([7])
      expect(reports[0].bytes).toBeGreaterThanOrEqual(256 * 1024)
      expect(reports[0].bytes).toBeLessThanOrEqual(taken)
      for (;;) {
        const { done, value } = await reader.read()
        if (done) break
        taken += value.byteLength
      }
      expect(taken).toBe(16 * piece.length)
      for (const [i, r] of reports.entries()) {
        if (i > 0) expect(r.bytes - reports[i - 1].bytes).toBeGreaterThanOrEqual(256 * 1024)
      }
      expect(reports.at(-1)!.bytes).toBeGreaterThan(taken - 256 * 1024)
    } finally {
      setHostRequest(null)
    }
  })

  it('a caller that gives up while the request waits ends it at once, for the head or between attempts', async () => {
    const hi: ChatMessage[] = [{ role: 'user', content: 'hi' }]
    serve(() => {}) // never answers
    const waiting = new AbortController()
    const first = new CompletionClient('sk-x', { baseURL: base }).streamChatCompletion(hi, 'gpt-4', { signal: waiting.signal })
    await vi.waitFor(() => expect(requests).toHaveLength(1))
    waiting.abort()
    await expect(first).rejects.toMatchObject({ name: 'AbortError' })
    expect(await closings[0]).toBe(true)

    serve(answer(429, '', { 'retry-after': '60' }))
    const between = new AbortController()
    const second = new CompletionClient('sk-x', { baseURL: base }).streamChatCompletion(hi, 'gpt-4', { signal: between.signal })
    await vi.waitFor(() => expect(requests).toHaveLength(2))
    await pause(50)
    between.abort()
    await expect(second).rejects.toMatchObject({ name: 'AbortError' })
    expect(requests).toHaveLength(2)
  })
})
