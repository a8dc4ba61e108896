// What the user sees when a send goes wrong, in the real program against a fake provider
// that sends no CORS headers: notices with Retry, Stop while the answer is awaited, the
// provider's models in the picker, and the provider address set on the settings page.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { Desktop, makeHome, waitFor, freePort } from '../lib/harness.mjs'
import { startFakeProvider, respond, hold, stream, sseChunks } from '../lib/fake-provider.mjs'

const API_KEY = 'sk-e2e-failures-' + Date.now()
const DEFAULT_KEYS = { shortcut: 'Shift+Control+Backspace', launchOnStart: true }

let desktop, provider, other, home, app

const keysFile = () => join(home.appData, 'keys.json')
const writeKeys = (extra = {}) => writeFileSync(keysFile(), JSON.stringify({ ...DEFAULT_KEYS, ...extra }))

const $ = (sel) => app.browser.$(sel)
const button = (name) => $(`[data-test="${name}"]`)
const messageBox = () => $('textarea[placeholder="Send a message"]')
const shown = () => app.browser.execute(() =>
  [...document.querySelectorAll('#messages > [data-test="message"]')].map((el) => [el.dataset.role, el.innerText.trim()]))
const noticeText = () => app.browser.execute(() => document.querySelector('[data-test="notice-text"]')?.innerText ?? null)
const idle = (timeout = 15000) => waitFor(() => button('send').isExisting(), { message: 'the send button back', timeout })
const go = (path) => app.browser.executeAsync((p, done) => { window.__marluneTestHooks.router.push(p).then(() => done()) }, path)

async function launch() {
  const a = await desktop.launch(home, { OPENAI_BASE_URL: provider.url })
  await a.browser.url('marlune://localhost/')
  await waitFor(() => a.browser.$('textarea[placeholder="Send a message"]').isExisting(), { message: 'the chat view' })
  return a
}

async function openChat() {
  await go('/bots')
  await waitFor(async () => !(await messageBox().isExisting()), { message: 'the chat view gone' })
  await go('/')
  await waitFor(() => messageBox().isExisting(), { message: 'the chat view' })
}

async function send(text) {
  await idle()
  await button('clear').click()
  await messageBox().setValue(text)
  await button('send').click()
}

before(async () => {
  desktop = await Desktop.start()
  provider = await startFakeProvider({ cors: false })
  other = await startFakeProvider({ cors: false, models: ['other-model'] })
  home = makeHome(desktop.root, 'failures')
  app = await launch()
  assert.equal((await app.invoke('storeApiKey', { key: API_KEY })).ok, true)
  await openChat()
})

after(async () => {
  await app?.stop()
  await provider?.stop()
  await other?.stop()
  await desktop?.stop()
})

test('a failed send shows a notice; Retry sends the same conversation again', async () => {
  const cases = [
    { answers: [respond(401, { error: { message: 'Incorrect API key provided' } })], text: '401 Incorrect API key provided', keyLink: true },
    { answers: [1, 2, 3].map(() => respond(500, { error: { message: 'The server had an error' } })), text: '500 The server had an error', keyLink: false },
  ]
  for (const c of cases) {
    const mark = app.output.length
    for (const a of c.answers) provider.script(a)
    await send('Will this work?')
    await waitFor(async () => (await noticeText()) === c.text, { message: `the notice ${c.text}`, timeout: 15000 })
    await idle()
    assert.match(app.output.slice(mark), new RegExp('CONSOLE ERROR.*' + c.text), 'still logged')
    assert.equal(await button('notice-settings').isExisting(), c.keyLink)
    // The notice is no message: not in the list, not copied.
    assert.deepEqual(await shown(), [['system', 'You are a helpful assistant'], ['user', 'Will this work?']])

    const before = provider.requests.length
    provider.script(stream(sseChunks(['It ', 'works.'])))
    await button('retry').click()
    await idle()
    assert.equal(await button('notice').isExisting(), false)
    assert.equal(provider.requests.length, before + 1)
    assert.deepEqual(provider.requests.at(-1).body.messages.map((m) => m.role), ['system', 'user'], 'no second user message')
    assert.deepEqual((await shown()).at(-1), ['assistant', 'It works.'])
  }

  // The link leads to the settings page.
  provider.script(respond(401, { error: { message: 'Incorrect API key provided' } }))
  await send('Again')
  await waitFor(() => button('notice-settings').isExisting(), { message: 'the settings link' })
  await button('notice-settings').click()
  await waitFor(() => $('#settings-api-key').isExisting(), { message: 'the settings page' })
  await openChat()
})

test('an unreachable server is named in the notice', async () => {
  const port = await freePort()
  writeKeys({ baseUrl: `http://127.0.0.1:${port}/v1` })
  try {
    await send('Anyone there?')
    await waitFor(async () => (await noticeText()) !== null, { message: 'a notice', timeout: 20000 })
    assert.equal(await noticeText(), `Connection error. Could not reach http://127.0.0.1:${port}/v1; check the provider address in the settings.`)
    await button('clear').click()
    assert.equal(await button('notice').isExisting(), false, '"Clear" takes it away')
  } finally {
    writeKeys()
  }
})

test('Stop while the answer is awaited ends the request at once and keeps the message', async () => {
  const closed = provider.closedConnections
  const count = provider.requests.length
  provider.script(hold())
  await send('Hello?')
  await waitFor(() => provider.requests.length === count + 1, { message: 'the request at the provider' })
  await button('stop').click()
  await idle(3000)
  await waitFor(() => provider.closedConnections === closed + 1, { message: 'the provider sees the close', timeout: 3000 })
  assert.deepEqual(await shown(), [['system', 'You are a helpful assistant'], ['user', 'Hello?']])
  assert.equal(await button('notice').isExisting(), false)
  assert.equal(provider.requests.length, count + 1, 'not tried again')
})

test("the provider's models are offered, and a typed model name is sent", async () => {
  assert.ok(provider.otherRequests.some((r) => r.method === 'GET' && r.path === '/v1/models' &&
    r.headers.authorization === 'Bearer ' + API_KEY), 'listed through the host with the key')
  await $('button[aria-haspopup="listbox"]=gpt-3.5-turbo').click()
  const options = await app.browser.execute(() => [...document.querySelectorAll('[role="option"]')].map((o) => o.innerText.trim()))
  assert.deepEqual(options, ['gpt-3.5-turbo', 'gpt-4', 'fake-model-1'])
  await $('[role="option"]=fake-model-1').click()
  provider.script(stream(sseChunks(['ok'])))
  await send('Which model?')
  await idle()
  assert.equal(provider.requests.at(-1).body.model, 'fake-model-1')

  await $('[data-test="model-input"]').setValue('my-own-model')
  await app.browser.keys('Enter')
  provider.script(stream(sseChunks(['ok'])))
  await send('And now?')
  await idle()
  assert.equal(provider.requests.at(-1).body.model, 'my-own-model')
  // Remembered as a pick is.
  assert.equal(await app.browser.execute(() => localStorage.getItem('selectedModel')), 'my-own-model')
})

test('the provider address set on the settings page is stored and used after a restart', async () => {
  await go('/settings')
  const field = await $('#settings-base-url')
  await field.waitForExist()
  assert.equal(await field.getAttribute('placeholder'), provider.url, 'the default in force')
  await field.setValue('not a url')
  await button('save-base-url').click()
  await waitFor(() => button('base-url-error').isExisting(), { message: 'the error' })
  assert.ok(!readFileSync(keysFile(), 'utf8').includes('baseUrl'), 'nothing stored')

  await field.setValue(other.url + '/')
  await button('save-base-url').click()
  await waitFor(() => readFileSync(keysFile(), 'utf8').includes('baseUrl'), { message: 'keys.json written' })
  assert.deepEqual(JSON.parse(readFileSync(keysFile(), 'utf8')), { ...DEFAULT_KEYS, baseUrl: other.url })

  await app.stop()
  app = await launch()
  try {
    const count = provider.requests.length
    other.script(stream(sseChunks(['From the other one.'])))
    await send('Which server?')
    await idle()
    assert.deepEqual((await shown()).at(-1), ['assistant', 'From the other one.'])
    assert.equal(provider.requests.length, count, "the environment's server got nothing")
    await go('/settings')
    await waitFor(async () => (await $('#settings-base-url').getValue()) === other.url, { message: 'the stored address shown' })
  } finally {
    writeKeys()
  }
  assert.ok(!app.output.includes(API_KEY), 'the key never reaches the output')
})
