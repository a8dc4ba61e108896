// A stand-in for the provider's Chat Completions API, for end-to-end tests.
//
//   const provider = await startFakeProvider()
//   // point the program at provider.url (OPENAI_BASE_URL)
//   provider.script(stream(sseChunks(['Hel', 'lo']), { delayMs: 50 }))
//   ... provider.requests[0].body.messages, provider.closedConnections ...
//   await provider.stop()
//
// Each POST /v1/chat/completions takes the next scripted behaviour (script() queues them);
// with none queued the default answers (a short streamed reply unless setDefault() says
// otherwise). GET /v1/models lists `models`. With { cors: true } every answer carries CORS
// headers and preflights are answered, as a provider that lets web pages call it would;
// by default there are none, like most servers, so only requests the host forwards work.
// Only node: modules are used.
import { createServer } from 'node:http'

const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Headers': 'authorization, content-type',
  'Access-Control-Allow-Methods': 'POST',
}

/** Reply events for the given texts, one `data:` event each, then `data: [DONE]`. */
export function sseChunks(texts) {
  return [
    ...texts.map((t) => `data: ${JSON.stringify({ choices: [{ delta: { content: t } }] })}\n\n`),
    'data: [DONE]\n\n',
  ]
}

/**
 * Streams the given pieces (strings or bytes, e.g. from sseChunks) as an event stream.
 * headDelayMs: wait before the response head; delayMs: wait before each piece;
 * end: false keeps the body open after the last piece until the client goes away.
 */
export function stream(pieces, { delayMs = 0, headDelayMs = 0, status = 200, headers = {}, end = true } = {}) {
  return async (ctx) => {
    if (headDelayMs) await ctx.sleep(headDelayMs)
    if (ctx.isClosed()) return
    ctx.res.writeHead(status, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', ...headers })
    ctx.res.flushHeaders()
    for (const piece of pieces) {
      if (delayMs) await ctx.sleep(delayMs)
      if (ctx.isClosed()) return
      ctx.res.write(piece)
    }
    if (end) ctx.res.end()
    else await ctx.closed
  }
}

/** Answers at once with a status and a body (an object is sent as JSON). */
export function respond(status, body = '', headers = {}) {
  return async (ctx) => {
    const json = typeof body === 'object' && body !== null
    ctx.res.writeHead(status, { 'Content-Type': json ? 'application/json' : 'text/plain', ...headers })
    ctx.res.end(json ? JSON.stringify(body) : body)
  }
}

/** Never answers: the request waits until the client gives up or the provider stops. */
export function hold() {
  return (ctx) => ctx.closed
}

/** Drops the connection without an answer, as a network failure would. */
export function drop() {
  return (ctx) => {
    ctx.dropped = true
    ctx.req.socket.destroy()
  }
}

/**
 * Starts the provider on 127.0.0.1 with a random port.
 * Returns { url, requests, otherRequests, script(fn), setDefault(fn), closedConnections, stop() },
 * where url is the API base ending in /v1, requests holds {method, path, headers, body, raw}
 * for every completion request (body parsed from JSON when it parses, raw the text, at the
 * time it arrived),
 * otherRequests {method, path, headers} for every other request (preflights, /models), and
 * closedConnections counts requests whose client went away before the answer ended.
 * A behaviour is a function of a context { req, res, body, raw, closed (a promise),
 * isClosed(), sleep(ms) } that answers through res.
 */
export async function startFakeProvider({ cors = false, models = ['gpt-3.5-turbo', 'gpt-4', 'fake-model-1'] } = {}) {
  const queue = []
  const requests = []
  const otherRequests = []
  let fallback = stream(sseChunks(['Hello', ' from the', ' fake provider.']))
  let closedConnections = 0
  const sleepers = new Set()

  const server = createServer((req, res) => {
    if (cors) for (const [k, v] of Object.entries(CORS)) res.setHeader(k, v)
    const path = (req.url ?? '').split('?')[0]
    if (req.method !== 'POST' || path !== '/v1/chat/completions') {
      otherRequests.push({ method: req.method, path: req.url, headers: { ...req.headers } })
    }
    if (req.method === 'OPTIONS' && cors) {
      res.writeHead(204)
      res.end()
      return
    }
    if (req.method === 'GET' && path === '/v1/models') {
      respond(200, { object: 'list', data: models.map((id) => ({ id, object: 'model', created: 0, owned_by: 'fake' })) })({ res })
      return
    }
    if (req.method !== 'POST' || path !== '/v1/chat/completions') {
      respond(404, { error: { message: `No route for ${req.method} ${path}`, type: 'invalid_request_error' } })({ res })
      return
    }
    const chunks = []
    req.on('data', (d) => chunks.push(d))
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8')
      let body = raw
      try {
        body = JSON.parse(raw)
      } catch {
        // recorded as text
      }
      requests.push({ method: req.method, path, headers: { ...req.headers }, body, raw, at: Date.now() })

      let closed = false
      let markClosed
      const closedPromise = new Promise((r) => (markClosed = r))
      const ctx = {
        req,
        res,
        body,
        raw,
        dropped: false,
        closed: closedPromise,
        isClosed: () => closed,
        // Resolves after ms, or early when the client goes away.
        sleep: (ms) =>
          new Promise((resolve) => {
            const timer = setTimeout(done, ms)
            function done() {
              clearTimeout(timer)
              sleepers.delete(done)
              resolve()
            }
            sleepers.add(done)
            closedPromise.then(done)
          }),
      }
      res.on('close', () => {
        closed = true
        if (!res.writableFinished && !ctx.dropped) closedConnections++
        markClosed()
      })
      const behaviour = queue.length > 0 ? queue.shift() : fallback
      Promise.resolve()
        .then(() => behaviour(ctx))
        .catch((e) => {
          console.error('fake provider: behaviour failed:', e)
          if (!res.headersSent) respond(500, { error: { message: String(e) } })(ctx)
          else res.destroy()
        })
    })
  })

  await new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', resolve)
  })
  const { port } = server.address()

  return {
    url: `http://127.0.0.1:${port}/v1`,
    requests,
    otherRequests,
    /** Queues the behaviour of the next completion request. */
    script(fn) {
      queue.push(fn)
    },
    /** Sets the behaviour used when nothing is queued. */
    setDefault(fn) {
      fallback = fn
    },
    get closedConnections() {
      return closedConnections
    },
    async stop() {
      for (const wake of [...sleepers]) wake()
      server.closeAllConnections()
      await new Promise((resolve) => server.close(() => resolve()))
    },
  }
}
