// Provider traffic through the host, in the real program, against fake providers that send
// no CORS headers: streaming as it arrives, cancellation the provider sees, retries with the
// provider's own headers, failures as the client words them, /models, refused addresses and
// the base URL kept in keys.json.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { createServer as createHttpsServer } from 'node:https'
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { Desktop, makeHome, waitFor, sleep, freePort } from '../lib/harness.mjs'
import { startFakeProvider, respond, hold, stream } from '../lib/fake-provider.mjs'

const API_KEY = 'sk-e2e-provider-' + Date.now()
const DEFAULT_KEYS = '{"shortcut":"Shift+Control+Backspace","launchOnStart":true}'

let desktop, provider, other, home, app

const keysFile = () => join(home.appData, 'keys.json')
const writeKeys = (extra = {}) =>
  writeFileSync(keysFile(), JSON.stringify({ ...JSON.parse(DEFAULT_KEYS), ...extra }))

async function launch() {
  const a = await desktop.launch(home, { OPENAI_BASE_URL: provider.url })
  await a.browser.url('marlune://localhost/')
  await waitFor(() => a.browser.$('textarea[placeholder="Send a message"]').isExisting(), { message: 'the chat view' })
  return a
}

async function reopenChat() {
  const go = (path) => app.browser.executeAsync((p, done) => { window.__marluneTestHooks.router.push(p).then(() => done()) }, path)
  await go('/bots')
  await waitFor(async () => !(await messageBox().isExisting()), { message: 'the chat view gone' })
  await go('/')
  await waitFor(() => messageBox().isExisting(), { message: 'the chat view again' })
}

before(async () => {
  desktop = await Desktop.start()
  provider = await startFakeProvider({ cors: false })
  // A second server: nothing may reach it unless the base URL names it.
  other = await startFakeProvider({ cors: false })
  home = makeHome(desktop.root, 'provider')
  app = await launch()
  assert.equal((await app.invoke('storeApiKey', { key: API_KEY })).ok, true)
  await reopenChat()
})

after(async () => {
  await app?.stop()
  await provider?.stop()
  await other?.stop()
  await desktop?.stop()
})

const event = (text) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: text } }] })}\n\n`
const DONE = 'data: [DONE]\n\n'

function gate() {
  let open
  const opened = new Promise((r) => { open = r })
  return { opened, open }
}

/** A streamed answer: strings are written, numbers wait, promises are waited for. */
function scripted(steps) {
  return async (ctx) => {
    ctx.res.writeHead(200, { 'Content-Type': 'text/event-stream' })
    ctx.res.flushHeaders()
    for (const step of steps) {
      if (ctx.isClosed()) return
      if (typeof step === 'number') await ctx.sleep(step)
      else if (typeof step === 'string') ctx.res.write(step)
      else await Promise.race([step, ctx.closed])
    }
    if (!ctx.isClosed()) ctx.res.end()
  }
}

const messageBox = () => app.browser.$('textarea[placeholder="Send a message"]')
const button = (name) => app.browser.$(`[data-test="${name}"]`)
const shown = () => app.browser.execute(() =>
  [...document.querySelectorAll('#messages > [data-test="message"]')].map((el) => ({ role: el.dataset.role, text: el.innerText.trim() })))
const idle = () => waitFor(() => button('send').isExisting(), { message: 'the send button back', timeout: 15000 })

async function send(text) {
  await idle()
  await button('clear').click()
  await messageBox().setValue(text)
  await button('send').click()
}

/** Waits for the console line of a failed send that matches `re`, written after `mark`. */
async function consoleError(re, mark) {
  await waitFor(() => app.output.slice(mark).split('\n').some((l) => /CONSOLE ERROR/.test(l) && re.test(l)),
    { message: `a console error matching ${re}`, timeout: 15000 })
}

/** A fetch made by the page itself: {status, headers, body} or {error}. */
async function pageFetch(path, init = {}) {
  // A result with an "error" member would read as a WebDriver failure: renamed in transit.
  const r = await app.browser.executeAsync((p, i, done) => {
    fetch(p, i).then(async (res) => done({ status: res.status, headers: Object.fromEntries(res.headers), body: await res.text() }),
      (e) => done({ failure: String(e) }))
  }, path, init)
  return r.failure ? { error: r.failure } : r
}

test('a reply streams through the host as it arrives from a server that allows no cross-origin requests', async () => {
  const rest = gate()
  provider.script(scripted([event('First part'), rest.opened, event(' and the rest.'), DONE]))
  await send('Stream, please')
  // Shown while the provider still holds the rest back: nothing waits for the whole body.
  await waitFor(async () => (await shown()).at(-1)?.text === 'First part', { message: 'the first chunk alone' })
  assert.ok(await button('stop').isExisting(), 'still streaming')
  rest.open()
  await idle()
  assert.equal((await shown()).at(-1).text, 'First part and the rest.')
  assert.deepEqual(provider.otherRequests.filter((r) => r.method === 'OPTIONS'), [], 'no preflight')
  assert.equal(provider.requests.at(-1).headers['user-agent'], 'Marlune/0.3.0')
  assert.equal(provider.requests.at(-1).headers.origin, undefined, 'the web view\'s origin stays here')

  // The page on its own could not have read the answer.
  const direct = await pageFetch(provider.url + '/models')
  assert.ok(direct.error, 'a direct request is refused by the web view')
})

test('the page giving up closes the provider\'s connection at once, before the head and mid-reply', async () => {
  const start = (id) => app.browser.execute((i) => {
    window.__ctl = new AbortController()
    window.__outcome = fetch('/_provider/chat/completions', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"stream":true}', signal: window.__ctl.signal,
    }).then(async (r) => {
      const reader = r.body.getReader()
      const first = await reader.read()
      window[i] = new TextDecoder().decode(first.value)
      await new Promise((resolve) => window.__ctl.signal.addEventListener('abort', resolve))
      return 'read'
    }, (e) => e.name)
  }, id)

  // Before the head: the provider holds the answer back (the view's "Stop while waiting").
  provider.script(hold())
  let closed = provider.closedConnections
  let count = provider.requests.length
  await start('__first')
  await waitFor(() => provider.requests.length > count, { message: 'the request' })
  await app.browser.execute(() => window.__ctl.abort())
  await waitFor(() => provider.closedConnections > closed, { message: 'the close before the head', timeout: 2000 })
  assert.equal(await app.browser.executeAsync((done) => window.__outcome.then(done)), 'AbortError')

  // Mid-reply, on a body that would never end.
  provider.script(stream([event('Only this')], { end: false }))
  closed = provider.closedConnections
  count = provider.requests.length
  await start('__first')
  await waitFor(() => app.browser.execute(() => window.__first), { message: 'the first piece' })
  assert.equal(await app.browser.execute(() => window.__first), event('Only this'))
  await app.browser.execute(() => window.__ctl.abort())
  await waitFor(() => provider.closedConnections > closed, { message: 'the close mid-reply', timeout: 2000 })
})

test('retries wait as the provider\'s retry-after and x-should-retry ask', async () => {
  provider.script(respond(429, { error: { message: 'Slow down' } }, { 'retry-after': '2' }))
  provider.script(scripted([event('After the wait.'), DONE]))
  const count = provider.requests.length
  await send('Busy?')
  await waitFor(() => provider.requests.length >= count + 2, { message: 'the second attempt', timeout: 10000 })
  const gap = provider.requests[count + 1].at - provider.requests[count].at
  assert.ok(gap >= 1900 && gap < 4000, `waited ${gap} ms for retry-after: 2`)
  await waitFor(async () => (await shown()).at(-1)?.text === 'After the wait.', { message: 'the reply' })

  await idle()
  const mark = app.output.length
  provider.script(respond(500, { error: { message: 'Do not try again' } }, { 'x-should-retry': 'false' }))
  const before = provider.requests.length
  await send('Broken?')
  await consoleError(/500 Do not try again/, mark)
  await sleep(1200)
  assert.equal(provider.requests.length, before + 1, 'x-should-retry: false is obeyed')
})

test('failures reach the page as the client words them: 401, 500, no body, unreachable, bad certificate', async (t) => {
  await t.test('401 at once, 500 after the retries, 204 as no body', async () => {
    const cases = [
      { answers: [respond(401, { error: { message: 'Incorrect API key provided: sk-wrong' } })], attempts: 1, line: /401 Incorrect API key provided/ },
      { answers: [1, 2, 3].map(() => respond(500, { error: { message: 'The server had an error' } })), attempts: 3, line: /500 The server had an error/ },
      // A 2xx head starts the reply before the missing body fails it; the failed reply goes.
      { answers: [respond(204)], attempts: 1, line: /Attempted to iterate over a response with no body/ },
    ]
    for (const c of cases) {
      await idle()
      const mark = app.output.length
      const before = provider.requests.length
      for (const a of c.answers) provider.script(a)
      await send('Will this work?')
      await consoleError(c.line, mark)
      await idle()
      assert.equal(provider.requests.length, before + c.attempts, String(c.line))
      assert.deepEqual((await shown()).map((m) => [m.role, m.text]),
        [['system', 'You are a helpful assistant'], ['user', 'Will this work?']])
    }
  })

  await t.test('a server nobody listens on', async () => {
    const port = await freePort()
    writeKeys({ baseUrl: `http://127.0.0.1:${port}/v1` })
    try {
      await idle()
      const mark = app.output.length
      await send('Anyone there?')
      await consoleError(/Connection error\./, mark)
      assert.match(app.output.slice(mark), new RegExp(`Could not reach http://127\\.0\\.0\\.1:${port}/v1/chat/completions`))
    } finally {
      writeKeys()
    }
  })

  await t.test('a certificate the system does not trust', async () => {
    const dir = join(desktop.root, 'tls')
    execFileSync('mkdir', ['-p', dir])
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
      '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem')], { stdio: 'ignore' })
    let reached = 0
    const server = createHttpsServer({ key: readFileSync(join(dir, 'key.pem')), cert: readFileSync(join(dir, 'cert.pem')) },
      (req, res) => { reached++; res.end() })
    server.on('tlsClientError', () => {})
    await new Promise((r) => server.listen(0, '127.0.0.1', r))
    writeKeys({ baseUrl: `https://127.0.0.1:${server.address().port}/v1` })
    try {
      await idle()
      const mark = app.output.length
      await send('Is this safe?')
      await consoleError(/Connection error\./, mark)
      assert.match(app.output.slice(mark), /TLS certificate was refused because it is not signed by a known authority/)
      assert.equal(reached, 0, 'no request went over the untrusted connection')
    } finally {
      writeKeys()
      server.closeAllConnections()
      await new Promise((r) => server.close(r))
    }
  })
})

test('/models is forwarded with the key; nothing goes outside the base URL', async () => {
  const models = await pageFetch('/_provider/models', { headers: { Authorization: 'Bearer ' + API_KEY } })
  assert.equal(models.status, 200)
  assert.deepEqual(JSON.parse(models.body).data.map((m) => m.id), ['gpt-3.5-turbo', 'gpt-4', 'fake-model-1'])
  const listed = provider.otherRequests.at(-1)
  assert.deepEqual([listed.method, listed.path, listed.headers.authorization], ['GET', '/v1/models', 'Bearer ' + API_KEY])

  const otherPort = new URL(other.url).port
  const seen = () => provider.requests.length + provider.otherRequests.length + other.requests.length + other.otherRequests.length
  const before = seen()
  const mark = app.output.length
  const attempts = [
    ['/_provider/%2e%2e/admin', {}],
    ['/_provider/%2E%2E%2Fadmin', {}],
    [`/_provider//127.0.0.1:${otherPort}/v1/models`, {}],
    [`/_provider/models?url=http://127.0.0.1:${otherPort}/v1/models`, {}],
    ['/_provider/models%2f..%2f..%2fadmin', {}],
    [`/_provider/http:%2f%2f127.0.0.1:${otherPort}/v1/models`, {}],
    ['/_provider/models', { method: 'DELETE' }],
  ]
  for (const [path, init] of attempts) {
    const r = await pageFetch(path, init)
    // Refused, or (when the web view resolved the dots itself) answered by our own pages.
    const ownPage = r.headers?.['content-type'] === 'text/html' && r.body.includes('<div id="app">')
    assert.ok(r.error || ownPage, `${path} was answered: ${JSON.stringify(r).slice(0, 200)}`)
  }
  await sleep(300)
  assert.equal(seen(), before, 'no server saw any of them')
  assert.match(app.output.slice(mark), /Refused to forward/)
})

test('the base URL in keys.json wins over OPENAI_BASE_URL and holds after a restart', async () => {
  writeKeys({ baseUrl: other.url })
  await app.stop()
  app = await launch()
  try {
    assert.equal((await app.invoke('providerBaseUrl')).value, other.url)
    const count = provider.requests.length
    other.script(scripted([event('From the other one.'), DONE]))
    await send('Which server?')
    await waitFor(async () => (await shown()).at(-1)?.text === 'From the other one.', { message: 'the reply' })
    assert.equal(other.requests.at(-1).headers.authorization, 'Bearer ' + API_KEY)
    assert.equal(provider.requests.length, count, 'the environment\'s server got nothing')
    assert.ok(readFileSync(keysFile(), 'utf8').includes(`"baseUrl":"${other.url}"`), 'keys.json keeps the member')
  } finally {
    writeKeys()
  }
  assert.equal((await app.invoke('providerBaseUrl')).value, provider.url, 'read anew: the environment again')
  assert.ok(!app.output.includes(API_KEY), 'the key never reaches the output')
})

const noticeText = () => app.browser.execute(() => document.querySelector('[data-test="notice-text"]')?.innerText ?? null)

test('a redirect is not followed: the notice names where it pointed, and nothing reaches that place', async () => {
  const cases = [
    [302, `${other.url}/models`],
    [307, `${provider.url}/../admin`],
  ]
  for (const [status, location] of cases) {
    await idle()
    const before = provider.requests.length
    const elsewhere = other.requests.length + other.otherRequests.length + provider.otherRequests.length
    provider.script(respond(status, '', { Location: location }))
    await send('Where does this go?')
    const text = await waitFor(async () => {
      const t = await noticeText()
      return t && t.includes('redirected') ? t : null
    }, { message: 'the notice', timeout: 15000 })
    assert.equal(text, `502 the provider redirected to ${location} (status ${status}); redirects are not followed: check the provider base URL`)
    await sleep(300)
    assert.equal(provider.requests.length, before + 1, 'sent once, not again')
    assert.equal(other.requests.length + other.otherRequests.length + provider.otherRequests.length, elsewhere,
      'no request went where the redirect pointed')
  }
})

test('a request body over 64 MB is refused before anything is sent', async () => {
  const before = provider.requests.length
  const answer = await app.browser.executeAsync((done) => {
    fetch('/_provider/chat/completions', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: new Uint8Array(65 * 1024 * 1024) })
      .then(async (r) => done({ status: r.status, retry: r.headers.get('x-should-retry'), body: await r.text() }),
        (e) => done({ failure: String(e) }))
  })
  assert.deepEqual([answer.status, answer.retry], [413, 'false'], JSON.stringify(answer).slice(0, 200))
  assert.equal(JSON.parse(answer.body).error.message, 'the request is larger than 64 MB and was not sent')
  await sleep(300)
  assert.equal(provider.requests.length, before)
})

test('a reply the page does not read stays with the provider; reading on brings all of it', async () => {
  const TOTAL = 96 * 1024 * 1024
  let written = 0
  provider.script(async (ctx) => {
    ctx.res.writeHead(200, { 'Content-Type': 'application/octet-stream' })
    const piece = Buffer.alloc(1024 * 1024, 120)
    while (written < TOTAL && !ctx.isClosed()) {
      written += piece.length
      if (!ctx.res.write(piece)) await Promise.race([new Promise((r) => ctx.res.once('drain', r)), ctx.closed])
    }
    if (!ctx.isClosed()) ctx.res.end()
  })
  await app.browser.execute(() => {
    window.__big = null
    window.__marluneTestHooks.providerFetch('/_provider/chat/completions', { method: 'POST', body: '{}' })
      .then((r) => { window.__big = r.body.getReader() }, (e) => { window.__big = String(e) })
  })
  await waitFor(() => app.browser.execute(() => window.__big !== null), { message: 'the reply head' })
  // The page holds the reply without reading it: the provider's writes stop after a few MB.
  let seen = -1
  let still = 0
  await waitFor(() => {
    still = written === seen ? still + 1 : 0
    seen = written
    return still >= 2 && written > 0
  }, { interval: 1500, timeout: 60000, message: 'the provider waiting on the connection' })
  assert.ok(written <= 32 * 1024 * 1024, `${written} bytes went out while the page read nothing`)
  const read = await app.browser.executeAsync((done) => {
    (async () => {
      let n = 0
      for (;;) {
        const { done: end, value } = await window.__big.read()
        if (end) break
        n += value.byteLength
      }
      return n
    })().then(done, (e) => done(String(e)))
  })
  assert.equal(read, TOTAL)
})

test('a base URL with line breaks is written to the log on one line', async () => {
  writeKeys({ baseUrl: 'http://127.0.0.1:9/v1\r\nforged: line' })
  try {
    await idle()
    const mark = app.output.length
    await send('Where?')
    await waitFor(() => app.output.slice(mark).includes('The provider base URL'), { message: 'the log line', timeout: 15000 })
    const out = app.output.slice(mark)
    assert.match(out, /The provider base URL "http:\/\/127\.0\.0\.1:9\/v1\\r\\nforged: line" has a path that is not plain/)
    assert.ok(!out.split('\n').some((l) => l.startsWith('forged: line')), out)
  } finally {
    writeKeys()
  }
})
