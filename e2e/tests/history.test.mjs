// The conversation history in the real program: nothing written while it is off; saving,
// continuing and "Clear" while on; the History page (search with marks, keyboard, delete,
// export to a file chosen in the desktop's dialog); a kill during a streamed reply; a
// damaged file; switching it off with and without deleting; the page light and dark.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { Desktop, makeHome, waitFor, sleep } from '../lib/harness.mjs'
import { startFakeProvider, stream, sseChunks } from '../lib/fake-provider.mjs'

const API_KEY = 'sk-e2e-history-' + Date.now()
let desktop, provider

before(async () => {
  desktop = await Desktop.start()
  provider = await startFakeProvider()
})

after(async () => {
  await provider?.stop()
  await desktop?.stop()
})

const messageBox = (app) => app.browser.$('textarea[placeholder="Send a message"]')
const byTest = (app, name) => app.browser.$(`[data-test="${name}"]`)
const dialogButton = (app, label) => app.browser.$('[role="dialog"]').$(`button=${label}`)
const go = (app, path) => app.browser.executeAsync((p, done) => { window.__marluneTestHooks.router.push(p).then(() => done()) }, path)

/** A home of its own, with a temporary folder inside it so a scan can cover it. */
function newHome(name) {
  const home = makeHome(desktop.root, name)
  home.tmp = join(home.HOME, 'tmp')
  mkdirSync(home.tmp)
  home.history = join(home.appData, 'history')
  return home
}

async function launch(home, env = {}) {
  const app = await desktop.launch(home, { OPENAI_BASE_URL: provider.url, TMPDIR: home.tmp, ...env })
  await app.browser.url('marlune://localhost/')
  await waitFor(() => messageBox(app).isExisting(), { message: 'the chat view' })
  return app
}

async function withKey(home, env) {
  let app = await launch(home, env)
  assert.equal((await app.invoke('storeApiKey', { key: API_KEY })).ok, true)
  // The chat view reads the key when it opens.
  await go(app, '/settings')
  await go(app, '/')
  await waitFor(() => messageBox(app).isExisting(), { message: 'the chat view again' })
  return app
}

async function send(app, text) {
  await messageBox(app).setValue(text)
  await byTest(app, 'send').click()
}

const idle = (app) => waitFor(() => byTest(app, 'send').isExisting(), { message: 'the send button back', timeout: 15000 })

async function setKeepHistory(app, on, answer = null) {
  await go(app, '/settings')
  const sw = byTest(app, 'history-switch')
  await sw.waitForExist()
  if ((await sw.getAttribute('aria-checked')) !== String(on)) await sw.click()
  if (answer) {
    await app.browser.$('[role="dialog"]').waitForDisplayed()
    await dialogButton(app, answer).click()
  }
  await waitFor(async () => (await sw.getAttribute('aria-checked')) === String(on), { message: `the switch ${on ? 'on' : 'off'}` })
  await sleep(300)
  await go(app, '/')
  await waitFor(() => messageBox(app).isExisting(), { message: 'the chat view' })
}

/** Every file below `dir` whose bytes hold `marker`. */
function filesHolding(dir, marker) {
  const found = []
  const needle = Buffer.from(marker)
  const walk = (d) => {
    for (const entry of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, entry.name)
      if (entry.isDirectory()) walk(p)
      else if (entry.isFile() && readFileSync(p).includes(needle)) found.push(p)
    }
  }
  if (existsSync(dir)) walk(dir)
  return found
}

const listTitles = async (app) => (await app.invoke('history.list', { limit: 100 })).value.items.map((c) => c.title)

test('while off nothing of a conversation is written anywhere; while on it is saved as it happens, continued and cleared into a new one', async () => {
  const home = newHome('history-save')
  const app = await withKey(home)
  try {
    const marker = 'offmarker' + Date.now()
    provider.script(stream(sseChunks(['reply ', marker])))
    await send(app, 'question ' + marker)
    await idle(app)
    await waitFor(async () => (await app.browser.$('#messages').getText()).includes('reply ' + marker), { message: 'the reply' })
    assert.deepEqual(filesHolding(home.HOME, marker), [], 'no file in the home or its temporary folder holds the conversation')
    assert.equal(existsSync(home.history), false)

    await setKeepHistory(app, true)
    assert.equal(existsSync(home.history), false, 'switching on writes nothing yet')
    provider.script(stream(sseChunks(['The ', 'answer ', 'is 42.'])))
    await send(app, 'What is the answer?')
    await idle(app)
    await waitFor(async () => (await listTitles(app)).includes('What is the answer?'), { message: 'the conversation saved' })
    const [first] = (await app.invoke('history.list', { limit: 1 })).value.items
    await waitFor(async () => (await app.invoke('history.open', { id: first.id })).value.messages.at(-1).complete, { message: 'the reply saved whole' })
    let saved = (await app.invoke('history.open', { id: first.id })).value
    assert.deepEqual(saved.messages.map((m) => [m.role, m.content]), [
      ['system', 'You are a helpful assistant'],
      ['user', 'What is the answer?'],
      ['assistant', 'The answer is 42.'],
    ])
    assert.equal(saved.assistantName, 'ChatGPT')
    assert.equal(statSync(join(home.history, 'history.db')).mode & 0o777, 0o600)

    // Opened from the History page and continued in the chat view.
    await go(app, '/')
    await byTest(app, 'clear').click()
    await go(app, '/history')
    await byTest(app, 'history-row').waitForExist()
    await app.browser.keys(['ArrowDown', 'ArrowUp', 'Enter'])
    await waitFor(async () => (await app.browser.$('#messages').getText()).includes('The answer is 42.'), { message: 'the conversation in the chat view' })
    provider.script(stream(sseChunks(['Still 42.'])))
    await send(app, 'Sure?')
    await idle(app)
    const request = provider.requests.at(-1).body.messages.map((m) => m.content)
    assert.deepEqual(request, ['You are a helpful assistant', 'What is the answer?', 'The answer is 42.', 'Sure?'])
    await waitFor(async () => (await app.invoke('history.open', { id: first.id })).value.messages.length === 5, { message: 'the continuation saved' })

    // "Clear" starts a new conversation; the old one stays.
    await byTest(app, 'clear').click()
    provider.script(stream(sseChunks(['Fresh.'])))
    await send(app, 'A new topic')
    await idle(app)
    await waitFor(async () => (await listTitles(app)).length === 2, { message: 'two conversations' })
    assert.deepEqual(await listTitles(app), ['A new topic', 'What is the answer?'])
    saved = (await app.invoke('history.open', { id: first.id })).value
    assert.equal(saved.messages.length, 5)
  } finally {
    await app.stop()
  }
})

test('the History page: search with marked words shown as text, delete with confirmation, export to the chosen file, light and dark', async () => {
  const home = newHome('history-page')
  let app = await withKey(home)
  try {
    await setKeepHistory(app, true)
    const meta = { assistantId: 'b94a0b73-d193-4be9-ad1d-41e4aeeb38c2', assistantName: 'ChatGPT', model: 'gpt-4' }
    const add = async (q, a) => {
      const c = (await app.invoke('history.append', { conversationId: null, messages: [{ role: 'user', content: q }], ...meta })).value
      await app.invoke('history.append', { conversationId: c.conversationId, messages: [{ role: 'assistant', content: a }], ...meta })
      return c.conversationId
    }
    await add('Where is the best café in town?', 'Try the **Résumé Bar** near the station.')
    await add('<img src=x onerror="window.__pwned=1"> what does this do?', 'It is <b>HTML</b>; shown as text here.')
    const codeId = await add('Show a formula and code', 'Euler: $$e^{i\\pi}+1=0$$\n\n```python\nprint("hi")\n```\n')
    for (let i = 0; i < 5; i++) await add(`Training plan week ${i + 1}`, `Run ${i + 3} km on Monday.`)

    await go(app, '/history')
    await byTest(app, 'history-row').waitForExist()
    await app.screenshot('history-light')
    const search = byTest(app, 'history-search')
    await app.browser.execute(() => document.activeElement?.blur())
    await app.browser.keys(['/'])
    assert.equal(await app.browser.execute(() => document.activeElement?.getAttribute('data-test')), 'history-search')
    await app.browser.keys('resume'.split(''))
    await waitFor(async () => (await app.browser.$$('[data-test="history-row"]')).length === 1, { message: 'one result' })
    assert.equal(await app.browser.$('[data-test="history-snippet"] mark').getText(), 'Résumé')
    await app.screenshot('history-search-light')

    await search.setValue('onerror')
    await waitFor(async () => (await byTest(app, 'history-snippet').getText()).includes('onerror'), { message: 'the HTML-looking result' })
    assert.equal(await app.browser.execute(() => document.querySelectorAll('[data-test="history-list"] img').length), 0)
    assert.equal(await app.browser.execute(() => window.__pwned ?? null), null)
    await search.setValue('NEAR( "x" OR *')
    await waitFor(async () => (await byTest(app, 'history-empty').isExisting()), { message: 'no match, no error' })
    assert.equal(await byTest(app, 'history-problem').isExisting(), false)

    // Delete from the keyboard, with a confirmation.
    await search.setValue('Training plan week 3')
    await waitFor(async () => (await app.browser.$$('[data-test="history-row"]')).length >= 1, { message: 'the week 3 result' })
    await app.browser.execute(() => document.activeElement?.blur())
    await app.browser.keys(['Delete'])
    await app.browser.$('[role="dialog"]').waitForDisplayed()
    await dialogButton(app, 'Delete').click()
    await waitFor(async () => !(await listTitles(app)).includes('Training plan week 3'), { message: 'the conversation deleted' })
    assert.equal((await listTitles(app)).length, 7)

    // Export: the host asks with the desktop's file dialog; the page never names a path.
    const target = join(home.HOME, 'exported.md')
    await search.setValue('formula')
    await waitFor(async () => (await app.browser.$$('[data-test="history-row"]')).length === 1, { message: 'the formula result' })
    await byTest(app, 'history-export').click()
    let dialog = ''
    await waitFor(() => {
      try {
        dialog = execFileSync('xdotool', ['search', '--name', '^Export conversation$'], { env: desktop.baseEnv }).toString().trim().split('\n')[0]
        return dialog !== ''
      } catch { return false }
    }, { message: 'the save dialog', timeout: 10000 })
    await sleep(500)
    // No window manager here: give the dialog the keyboard the way one would.
    execFileSync('xdotool', ['windowfocus', '--sync', dialog], { env: desktop.baseEnv })
    execFileSync('xdotool', ['key', 'ctrl+a'], { env: desktop.baseEnv })
    execFileSync('xdotool', ['type', '--delay', '20', target], { env: desktop.baseEnv })
    execFileSync('xdotool', ['key', 'Return'], { env: desktop.baseEnv })
    await waitFor(() => existsSync(target), { message: 'the exported file', timeout: 10000 })
    const conversation = (await app.invoke('history.open', { id: codeId })).value
    const started = new Date(conversation.createdAt).toISOString().slice(0, 16).replace('T', ' ')
    assert.equal(readFileSync(target, 'utf8'),
      '# Show a formula and code\n\n' +
      `Assistant: ChatGPT · Model: gpt-4 · Started: ${started} UTC\n` +
      '\n## You\n\nShow a formula and code\n' +
      '\n## ChatGPT\n\nEuler: $$e^{i\\pi}+1=0$$\n\n```python\nprint("hi")\n```\n')

    await app.stop()
    app = await launch(home, { GTK_THEME: 'Adwaita:dark' })
    assert.equal(await app.browser.execute(() => matchMedia('(prefers-color-scheme: dark)').matches), true)
    await go(app, '/history')
    await byTest(app, 'history-row').waitForExist()
    await app.screenshot('history-dark')
    await byTest(app, 'history-search').setValue('cafe')
    await waitFor(async () => (await app.browser.$$('[data-test="history-snippet"] mark')).length > 0, { message: 'a marked result' })
    await app.screenshot('history-search-dark')
  } finally {
    await app.stop()
  }
})

test('a kill during a streamed reply loses at most its last 2 s; a damaged file is named, moved aside and the chat goes on', async () => {
  const home = newHome('history-kill')
  let app = await withKey(home)
  try {
    await setKeepHistory(app, true)
    // 40 pieces, 150 ms apart; the times they went out are noted.
    const pieces = Array.from({ length: 40 }, (_, i) => `w${i} `)
    const sentAt = []
    provider.script(async (ctx) => {
      ctx.res.writeHead(200, { 'Content-Type': 'text/event-stream' })
      ctx.res.flushHeaders()
      for (const [i, piece] of sseChunks(pieces).slice(0, -1).entries()) {
        await ctx.sleep(150)
        if (ctx.isClosed()) return
        ctx.res.write(piece)
        sentAt[i] = Date.now()
      }
      await ctx.closed
    })
    await send(app, 'Stream something long')
    await waitFor(() => sentAt.length >= 30, { message: 'most of the reply out', timeout: 15000 })
    const killedAt = Date.now()
    process.kill(app.pid(), 'SIGKILL')
    await app.stop()

    app = await launch(home)
    const [c] = (await app.invoke('history.list', { limit: 1 })).value.items
    assert.equal(c.title, 'Stream something long')
    const reply = (await app.invoke('history.open', { id: c.id })).value.messages.find((m) => m.role === 'assistant')
    assert.ok(reply, 'the reply was saved while it streamed')
    const full = pieces.join('')
    assert.ok(full.startsWith(reply.content), 'what was saved is the reply as it came')
    // Everything that went out more than 2 s (and a margin for the way to the page) before the kill.
    const due = pieces.filter((_, i) => sentAt[i] < killedAt - 2000 - 500).join('')
    assert.ok(reply.content.length >= due.length, `saved ${reply.content.length} chars, ${due.length} were due`)
    await app.stop()

    // A damaged file: named in the window with where it went, and the chat goes on.
    const file = join(home.history, 'history.db')
    writeFileSync(file, Buffer.alloc(16384, 0x41))
    for (const s of ['-wal', '-shm']) if (existsSync(file + s)) writeFileSync(file + s, '')
    app = await withKey(home)
    provider.script(stream(sseChunks(['Still here.'])))
    await send(app, 'Are you there?')
    await idle(app)
    await waitFor(async () => (await app.browser.$('#messages').getText()).includes('Still here.'), { message: 'the reply' })
    const notice = byTest(app, 'history-notice')
    await notice.waitForExist()
    const text = await notice.getText()
    assert.match(text, new RegExp(file.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')))
    const moved = readdirSync(home.history).find((n) => /^history-damaged-.*\.db$/.test(n))
    assert.ok(moved, 'moved aside')
    assert.match(text, new RegExp(moved.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')))
    assert.deepEqual(readFileSync(join(home.history, moved)), Buffer.alloc(16384, 0x41))
    assert.equal(existsSync(file), false, 'not recreated over in this run')
    await go(app, '/history')
    await byTest(app, 'history-problem').waitForExist()
  } finally {
    await app.stop()
  }
})

test('switching off asks whether to delete: kept, nothing more is written; deleted, the files are gone', async () => {
  const home = newHome('history-off')
  const app = await withKey(home)
  try {
    await setKeepHistory(app, true)
    provider.script(stream(sseChunks(['One.'])))
    await send(app, 'first kept')
    await idle(app)
    await waitFor(async () => (await listTitles(app)).includes('first kept'), { message: 'saved' })

    await setKeepHistory(app, false, 'Keep')
    const marker = 'afteroff' + Date.now()
    provider.script(stream(sseChunks([marker])))
    await byTest(app, 'clear').click()
    await send(app, 'not kept ' + marker)
    await idle(app)
    await sleep(2500)
    assert.deepEqual(await listTitles(app), ['first kept'])
    assert.deepEqual(filesHolding(home.HOME, marker), [])

    await setKeepHistory(app, true)
    await setKeepHistory(app, false, 'Delete')
    await waitFor(() => !existsSync(join(home.history, 'history.db')), { message: 'the history file gone' })
    assert.deepEqual(readdirSync(home.history), [])
    assert.deepEqual(filesHolding(home.HOME, 'first kept'), [])

    // "Delete all history" on its own.
    await setKeepHistory(app, true)
    provider.script(stream(sseChunks(['Two.'])))
    await send(app, 'second kept')
    await idle(app)
    await waitFor(async () => (await listTitles(app)).includes('second kept'), { message: 'saved again' })
    await go(app, '/settings')
    await byTest(app, 'history-delete-all').click()
    await app.browser.$('[role="dialog"]').waitForDisplayed()
    await dialogButton(app, 'Delete').click()
    await waitFor(async () => (await listTitles(app)).length === 0, { message: 'all deleted' })
  } finally {
    await app.stop()
  }
})

test('a reply that fails half-way leaves the history as it leaves the chat; the retried reply is saved', async () => {
  const home = newHome('history-retry')
  const app = await withKey(home)
  try {
    await setKeepHistory(app, true)
    const saved = async () => {
      const [c] = (await app.invoke('history.list', { limit: 1 })).value.items
      return c ? (await app.invoke('history.open', { id: c.id })).value.messages.map((m) => [m.role, m.content, m.complete]) : []
    }
    // Part of a reply, held until it has been saved, then a streamed error.
    let release
    const held = new Promise((r) => { release = r })
    provider.script(async (ctx) => {
      ctx.res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' })
      ctx.res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: 'Half an answer' } }] })}\n\n`)
      await Promise.race([held, ctx.closed])
      if (!ctx.isClosed()) ctx.res.end('data: {"error":{"message":"The model is overloaded"}}\n\n')
    })
    await send(app, 'Tell me everything')
    await waitFor(async () => (await saved()).at(-1)?.[1] === 'Half an answer', { message: 'the part saved', timeout: 15000 })
    release()
    await waitFor(() => byTest(app, 'notice').isExisting(), { message: 'the notice', timeout: 15000 })
    await waitFor(async () => (await saved()).length === 2, { message: 'the failed reply taken out' })
    assert.deepEqual(await saved(), [['system', 'You are a helpful assistant', true], ['user', 'Tell me everything', true]])

    provider.script(stream(sseChunks(['The whole answer.'])))
    await byTest(app, 'retry').click()
    await idle(app)
    await waitFor(async () => (await saved()).at(-1)?.[2] === true && (await saved()).length === 3, { message: 'the retried reply saved' })
    assert.deepEqual(await saved(), [
      ['system', 'You are a helpful assistant', true],
      ['user', 'Tell me everything', true],
      ['assistant', 'The whole answer.', true],
    ])
  } finally {
    await app.stop()
  }
})
