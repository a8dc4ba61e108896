// The chat view in the real program against the local fake provider: streaming, stop,
// clear, copy, failures and the remembered assistant and model.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { Key } from 'webdriverio'
import { Desktop, makeHome, waitFor, sleep } from '../lib/harness.mjs'
import { startFakeProvider, respond } from '../lib/fake-provider.mjs'

const API_KEY = 'sk-e2e-chat-' + Date.now()
const CHATGPT_PROMPT = 'You are a helpful assistant'

let desktop, provider, home, app

async function launch() {
  const a = await desktop.launch(home, { OPENAI_BASE_URL: provider.url })
  await a.browser.url('marlune://localhost/')
  await waitFor(() => a.browser.$('textarea[placeholder="Send a message"]').isExisting(), { message: 'the chat view' })
  return a
}

before(async () => {
  desktop = await Desktop.start()
  provider = await startFakeProvider({ cors: false })
  home = makeHome(desktop.root, 'chat')
  app = await launch()
  assert.equal((await app.invoke('storeApiKey', { key: API_KEY })).ok, true)
  // The view reads the key when it opens: open it again, once it has really gone.
  const go = (path) => app.browser.executeAsync((p, done) => { window.__marluneTestHooks.router.push(p).then(() => done()) }, path)
  await go('/bots')
  await waitFor(async () => !(await app.browser.$('textarea[placeholder="Send a message"]').isExisting()), { message: 'the chat view gone' })
  await go('/')
  await waitFor(() => app.browser.$('textarea[placeholder="Send a message"]').isExisting(), { message: 'the chat view again' })
})

after(async () => {
  await app?.stop()
  await provider?.stop()
  await desktop?.stop()
})

// --- the provider's side --------------------------------------------------------------

const event = (text) => `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', choices: [{ index: 0, delta: { content: text } }] })}\n\n`
const DONE = 'data: [DONE]\n\n'

// Gates not yet opened: a failed test opens them, so its reply cannot hold up the next test.
const pending = new Set()

function gate() {
  let open
  const opened = new Promise((r) => { open = r })
  const g = { opened, open: () => { pending.delete(g); open() } }
  pending.add(g)
  return g
}

/**
 * A streamed answer told step by step: a string is written as it is (the head goes out
 * before the first one), a number waits that many ms, a promise is waited for. Ends the
 * body after the last step unless the client went away.
 */
function scripted(steps) {
  return async (ctx) => {
    const head = () => {
      if (ctx.res.headersSent) return
      ctx.res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' })
      ctx.res.flushHeaders()
    }
    for (const step of steps) {
      if (ctx.isClosed()) return
      if (typeof step === 'number') await ctx.sleep(step)
      else if (typeof step === 'string') { head(); ctx.res.write(step) }
      else await Promise.race([step, ctx.closed])
    }
    if (ctx.isClosed()) return
    head()
    ctx.res.end()
  }
}

// --- the page's side ------------------------------------------------------------------

const messageBox = () => app.browser.$('textarea[placeholder="Send a message"]')
const button = (name) => app.browser.$(`[data-test="${name}"]`)

/** Every box of the message list: role, text as shown, and its HTML. */
const shown = () => app.browser.execute(() =>
  [...document.querySelectorAll('#messages > [data-test="message"]')].map((el) => ({
    role: el.dataset.role, text: el.innerText.trim(), html: el.firstElementChild?.innerHTML ?? '',
  })))

const idle = (message = 'the send button back') =>
  waitFor(() => button('send').isExisting(), { message, timeout: 15000 })

async function freshConversation() {
  for (const g of [...pending]) g.open()
  await idle()
  await button('clear').click()
  await waitFor(async () => (await shown()).length === 0, { message: 'an empty list' })
}

async function typeAndClickSend(text) {
  await messageBox().setValue(text)
  await button('send').click()
}

/** Waits for the next completion request and returns it. */
async function nextRequest(count) {
  return waitFor(() => provider.requests.length > count && provider.requests[count], { message: 'the request' })
}

// --- tests ----------------------------------------------------------------------------

test('Enter sends on key-up; the reply streams in chunk by chunk as Markdown; the request is what the provider expects', async () => {
  const chunks = ['Here is **bo', 'ld** text.\n\n- one\n', '- two\n\n```js\nconst x', ' = 1\n```\n', 'Done.']
  const release = gate()
  provider.script(scripted([event(chunks[0]), 150, event(chunks[1]), 150, event(chunks[2]),
    release.opened, event(chunks[3]), 150, event(chunks[4]), DONE]))

  // Every state of the reply's box, as the user could have seen it.
  await app.browser.execute(() => {
    window.__states = []
    new MutationObserver(() => {
      const box = [...document.querySelectorAll('#messages > [data-role="assistant"]')].at(-1)
      if (!box) return
      // While streaming the blocks sit in wrappers (after it, a few per frame go): record
      // what they add up to.
      const body = box.firstElementChild.cloneNode(true)
      body.querySelectorAll(':scope > .msg-seg').forEach((seg) => seg.replaceWith(...seg.childNodes))
      window.__states.push(body.innerHTML)
    }).observe(document.getElementById('messages'), { childList: true, subtree: true, characterData: true })
  })

  const before = provider.requests.length
  await messageBox().setValue('Hello **there**')
  await app.browser.action('key').down(Key.Enter).perform(true)
  // The key-down only typed the line break.
  await waitFor(async () => (await messageBox().getValue()) === 'Hello **there**\n', { message: 'a line break from the key-down' })
  await sleep(300)
  assert.equal(provider.requests.length, before, 'nothing sent before the key-up')
  assert.ok(await button('send').isExisting())
  await app.browser.action('key').up(Key.Enter).perform()

  const req = await nextRequest(before)
  const messages = [{ role: 'system', content: CHATGPT_PROMPT }, { role: 'user', content: 'Hello **there**\n' }]
  assert.equal(req.path, '/v1/chat/completions')
  assert.equal(req.headers.authorization, 'Bearer ' + API_KEY)
  assert.equal(req.headers['content-type'], 'application/json')
  assert.equal(req.headers.accept, 'application/json')
  assert.equal(req.raw, JSON.stringify({ messages, model: 'gpt-3.5-turbo', stream: true }, null, 2))

  // The fence is still open: what follows it shows as code already.
  await waitFor(() => app.browser.execute(() => document.querySelector('#messages pre code')?.textContent === 'const x\n'),
    { message: 'the unfinished code block' })
  assert.equal(await messageBox().getValue(), '', 'the message box emptied on send')
  assert.ok(await button('stop').isExisting(), 'busy while the reply streams')
  release.open()
  await idle()

  const list = await shown()
  assert.deepEqual(list.map((m) => m.role), ['system', 'user', 'assistant'])
  assert.equal(list[0].text, CHATGPT_PROMPT)
  assert.match(list[1].html, /<strong>there<\/strong>/, 'the user message is formatted too')
  const reply = await app.browser.execute(() => {
    const box = document.querySelector('#messages > [data-role="assistant"] > *')
    return {
      strong: [...box.querySelectorAll('p strong')].map((e) => e.textContent),
      items: [...box.querySelectorAll('ul > li')].map((e) => e.textContent),
      code: [...box.querySelectorAll('pre > code')].map((e) => [e.className, e.textContent]),
      last: box.lastElementChild.outerHTML,
    }
  })
  assert.deepEqual(reply, {
    strong: ['bold'],
    items: ['one', 'two'],
    code: [['language-js', 'const x = 1\n']],
    last: '<p>Done.</p>',
  })

  const states = await app.browser.execute(() => window.__states)
  assert.ok(states.some((s) => /^<p>Here is \*\*bo<\/p>\s*$/.test(s)), 'the first chunk shown on its own, emphasis not yet closed')
  assert.ok(states.some((s) => s.includes('<strong>bold</strong>') && !s.includes('<li>two')), 'bold shown before the list was complete')
  await app.screenshot('chat-reply')
})

test('a reply held before its end is laid out exactly as its final render, the list scrolled to its end', async () => {
  await freshConversation()
  // Blocks whose margins depend on their neighbours: a heading and a rule followed by
  // text, loose list items, a two-paragraph quote, a table and code.
  const text = ['Intro line.\n\n## Heading\n\nText after the heading.\n\n',
    '- loose one\n\n  second paragraph\n\n- loose two\n\n',
    '> quoted\n>\n> and more\n\n---\n\nAfter the rule.\n\n',
    '| a | b |\n|:--|--:|\n| 1 | 2 |\n\n```js\nconst x = 1\n```\n\n',
    '1. first\n2. second\n\n### Small\n\nMore words.\n\n'].join('').repeat(3) + 'Last words.'
  const pieces = text.match(/[^]{1,23}/g)
  const release = gate()
  provider.script(scripted([...pieces.flatMap((p) => [event(p), 20]), release.opened, DONE]))
  await typeAndClickSend('Lay it out')

  // Every element's box relative to the message body, the wrappers left out.
  const layout = () => app.browser.execute(() => {
    const body = [...document.querySelectorAll('#messages > [data-role="assistant"]')].at(-1).firstElementChild
    const origin = body.getBoundingClientRect()
    const r = (x) => Math.round(x * 2) / 2
    const last = body.lastElementChild?.matches('.msg-seg') ? body.lastElementChild.lastElementChild : body.lastElementChild
    return {
      wrappers: body.querySelectorAll(':scope > .msg-seg').length,
      height: r(origin.height),
      lastMargin: getComputedStyle(last).marginBottom,
      boxes: [...body.querySelectorAll('*')].filter((e) => !e.matches('.msg-seg'))
        .map((e) => { const b = e.getBoundingClientRect(); return [e.localName, r(b.top - origin.top), r(b.left - origin.left), r(b.width), r(b.height)] }),
    }
  })
  await waitFor(async () => (await shown()).at(-1)?.text.endsWith('Last words.'), { message: 'the whole text shown' })
  const during = await layout()
  assert.ok(during.wrappers > 1, 'the streaming form, over more than one wrapper')
  assert.ok(await button('stop').isExisting(), 'still streaming')
  // The list followed the reply as it grew: it stands at its end (scrolled once per frame).
  await waitFor(() => app.browser.execute(() => {
    const list = document.getElementById('messages')
    return list.scrollHeight > list.clientHeight + 100 && list.scrollTop + list.clientHeight >= list.scrollHeight - 1
  }), { message: 'the list scrolled to the end of the reply' })
  release.open()
  await idle()
  // Out of their wrappers over a few frames once the reply has ended.
  const after = await waitFor(async () => { const l = await layout(); return l.wrappers === 0 && l }, { message: 'the wrappers gone' })
  assert.deepEqual(during.boxes, after.boxes)
  assert.equal(during.height, after.height)
  assert.equal(after.lastMargin, '0px', 'no margin under the last block')
  assert.equal(during.lastMargin, '0px', 'none under the last block while streaming either')
})

test('Copy puts every message followed by LF on the clipboard and says "Copied"', async () => {
  await freshConversation()
  provider.script(scripted([event('Line A\n'), event('Line B'), DONE]))
  // Shift+Enter adds a line break without sending.
  await messageBox().setValue('first line')
  await app.browser.action('key').down(Key.Shift).down(Key.Enter).up(Key.Enter).up(Key.Shift).perform()
  await sleep(200)
  assert.ok(await button('send').isExisting(), 'not sent with Shift held')
  await messageBox().addValue('second line')
  await button('send').click()
  await waitFor(async () => (await shown()).at(-1)?.text === 'Line A Line B', { message: 'the reply' })
  await idle()

  await app.browser.execute(() => {
    window.__labels = []
    const el = document.querySelector('[data-test="copy"]')
    new MutationObserver(() => window.__labels.push(el.textContent.trim())).observe(el, { childList: true, subtree: true, characterData: true })
  })
  await button('copy').click()
  await waitFor(async () => (await app.browser.execute(() => window.__labels)).includes('Copied'), { message: '"Copied"' })
  const clip = desktop.exec('xclip', ['-selection', 'clipboard', '-o'])
  assert.equal(clip, `${CHATGPT_PROMPT}\nfirst line\nsecond line\nLine A\nLine B\n`)
  await waitFor(async () => (await button('copy').getText()).trim() === 'Copy', { message: 'label back to "Copy"' })
})

test('Stop ends the reply after the next chunk and the provider sees the connection closed', async (t) => {
  await t.test('pressed before the response head: the request is given up at once', async () => {
    await freshConversation()
    const head = gate()
    provider.script(scripted([head.opened, event('First'), 400, event(' second'), 400, event(' third'), 400, DONE]))
    const before = provider.requests.length
    const closed = provider.closedConnections
    await typeAndClickSend('Question one')
    await nextRequest(before)
    await button('stop').click()
    // Idle without waiting for the provider, which has not answered yet.
    await idle()
    await waitFor(() => provider.closedConnections > closed, { message: 'the connection closed' })
    head.open()
    await sleep(200)
    assert.deepEqual((await shown()).map((m) => m.role), ['system', 'user'], 'the question stays, no reply box')
    assert.equal(provider.requests.length, before + 1, 'not tried again')
  })

  await t.test('pressed mid-stream', async () => {
    await freshConversation()
    const more = gate()
    provider.script(scripted([event('Alpha'), event(' beta'), event(' gamma'), more.opened,
      event(' delta'), 1000, event(' epsilon'), 1000, event(' zeta'), 1000, DONE]))
    const closed = provider.closedConnections
    await typeAndClickSend('Question two')
    await waitFor(async () => (await shown()).at(-1)?.text === 'Alpha beta gamma', { message: 'three chunks' })
    await button('stop').click()
    more.open()
    await idle()
    await waitFor(() => provider.closedConnections > closed, { message: 'the connection closed' })
    await sleep(1200)
    assert.equal((await shown()).at(-1).text, 'Alpha beta gamma delta')
  })
})

test('Clear mid-stream empties the list; the next chunk is dropped and the view is idle again', async () => {
  await freshConversation()
  const more = gate()
  provider.script(scripted([event('One'), event(' two'), more.opened, event(' three'), 1000, event(' four'), 1000, DONE]))
  const closed = provider.closedConnections
  await messageBox().setValue('Question three')
  await button('send').click()
  await waitFor(async () => (await shown()).at(-1)?.text === 'One two', { message: 'two chunks' })
  await messageBox().setValue('draft')
  await button('clear').click()
  await waitFor(async () => (await shown()).length === 0, { message: 'an empty list' })
  assert.ok(await button('stop').isExisting(), 'busy until the next chunk')
  more.open()
  await idle()
  await waitFor(() => provider.closedConnections > closed, { message: 'the connection closed' })
  await sleep(1200)
  assert.deepEqual(await shown(), [])
  assert.equal(await messageBox().getValue(), 'draft', 'the message box keeps its text')
})

test('a refused request leaves the user message, an idle view and the error on the console', async () => {
  await freshConversation()
  provider.script(respond(400, { error: { message: 'The model `nope` does not exist', type: 'invalid_request_error', param: 'model', code: 'model_not_found' } }))
  const before = provider.requests.length
  await typeAndClickSend('Will this fail?')
  await nextRequest(before)
  await idle()
  assert.equal(provider.requests.length, before + 1, 'a 400 is not retried')
  assert.deepEqual((await shown()).map((m) => [m.role, m.text]), [['system', CHATGPT_PROMPT], ['user', 'Will this fail?']])
  await waitFor(() => /CONSOLE ERROR .*400 The model `nope` does not exist/.test(app.output), { message: 'the error on the console' })
  assert.ok(!app.output.includes(API_KEY), 'the key never reaches the output')

  // The next send goes on with the conversation as it stands.
  provider.script(scripted([event('Fine now.'), DONE]))
  await typeAndClickSend('Again')
  const req = await nextRequest(before + 1)
  assert.deepEqual(req.body.messages.map((m) => m.role), ['system', 'user', 'user'])
  await idle()
})

test('the assistant and model picked in the header survive a restart', async () => {
  await freshConversation()
  const [historian] = (await app.invoke('sql.select', { db: 'sqlite:marlune.db',
    query: 'SELECT prompt, avatar FROM bots WHERE name = $1', values: ['Historian'] })).value
  const pickers = () => app.browser.$$('button[aria-haspopup="listbox"]')
  const header = () => app.browser.execute(() => {
    const [assistant, model] = [...document.querySelectorAll('button[aria-haspopup="listbox"]')].map((b) => b.textContent.trim())
    return { assistant, model, avatar: document.querySelector('[data-test="avatar"]')?.getAttribute('src') }
  })
  assert.deepEqual(await header(), { assistant: 'ChatGPT', model: 'gpt-3.5-turbo', avatar: '/avatars/256-3.webp' })

  // The assistant with the mouse, the model with the keyboard.
  await (await pickers())[0].click()
  const option = await app.browser.$('[role="option"]=Historian')
  await option.waitForDisplayed()
  await option.click()
  await (await pickers())[1].click()
  await app.browser.$('[role="listbox"]').waitForDisplayed()
  await app.browser.keys([Key.ArrowDown])
  await app.browser.keys([Key.Enter])
  await waitFor(async () => (await header()).model === 'gpt-4', { message: 'gpt-4 picked' })
  const picked = { assistant: 'Historian', model: 'gpt-4', avatar: '/avatars/' + historian.avatar }
  assert.deepEqual(await header(), picked)

  await app.stop()
  app = await launch()
  await waitFor(async () => (await header()).assistant === 'Historian', { message: 'Historian after the restart' })
  assert.deepEqual(await header(), picked)

  const before = provider.requests.length
  provider.script(scripted([event('In 1066 …'), DONE]))
  await typeAndClickSend('Tell me about 1066')
  const req = await nextRequest(before)
  assert.equal(req.body.model, 'gpt-4')
  assert.deepEqual(req.body.messages, [{ role: 'system', content: historian.prompt }, { role: 'user', content: 'Tell me about 1066' }])
  assert.equal(req.headers.authorization, 'Bearer ' + API_KEY, 'the key comes back from the keyring')
  await idle()
})
