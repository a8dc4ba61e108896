// Hidden for a while, the program ends its web process to give the memory back; the next
// summon shows the window at once and loads the pages again with what they showed. A short
// delay (MARLUNE_RELEASE_AFTER_SECONDS) stands in for the real one.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import { Desktop, makeHome, waitFor, sleep, BINARY } from '../lib/harness.mjs'
import { startFakeProvider, sseChunks, stream } from '../lib/fake-provider.mjs'
import { closeRequest, focusedWindow, mapState, windowId } from '../lib/desktop-tools.mjs'
import { processTree } from '../lib/processes.mjs'

const RELEASE_SECONDS = 2
const ENDED = 'the page was ended while the window is hidden'

let desktop, provider, home, app, win

before(async () => {
  desktop = await Desktop.start()
  provider = await startFakeProvider({ cors: false })
  home = makeHome(desktop.root, 'release')
  app = await desktop.launch(home, { OPENAI_BASE_URL: provider.url, MARLUNE_RELEASE_AFTER_SECONDS: String(RELEASE_SECONDS) })
  await app.browser.url('marlune://localhost/')
  await waitFor(() => messageBox().isExisting(), { message: 'the chat view' })
  win = windowId(desktop)
})

after(async () => {
  await app?.stop()
  await provider?.stop()
  await desktop?.stop()
})

const messageBox = () => app.browser.$('textarea[placeholder="Send a message"]')
const button = (name) => app.browser.$(`[data-test="${name}"]`)
const idle = () => waitFor(() => button('send').isExisting(), { message: 'the send button back', timeout: 15000 })

/** The web processes under `pid` (inside bubblewrap, so at any depth): this program's by default. */
const webProcesses = (pid = app.pid()) => processTree(pid).filter((p) => p.comm.startsWith('WebKitWebProces'))

/**
 * Waits until the pages' web process has ended and the one started in its place for the next
 * summon is there (and no other): the pages then load into that one.
 */
async function pagesEnded(message) {
  const before = webProcesses().map((p) => p.pid)
  await waitFor(() => {
    const now = webProcesses().map((p) => p.pid)
    return now.length === 1 && !before.includes(now[0])
  }, { timeout: 20000, message })
}

/** Everything the user would see come back: the route, the header, the messages, the drafts. */
const view = () => app.browser.execute(() => {
  const [assistant, model] = [...document.querySelectorAll('button[aria-haspopup="listbox"]')].map((b) => b.textContent.trim())
  return {
    path: location.pathname,
    assistant,
    model,
    avatar: document.querySelector('[data-test="avatar"]')?.getAttribute('src'),
    messages: [...document.querySelectorAll('#messages > [data-test="message"]')].map((el) => [el.dataset.role, el.innerText.trim()]),
    text: document.querySelector('textarea')?.value,
    typedModel: document.querySelector('[data-test="model-input"]')?.value,
  }
})

const event = (text) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: text } }] })}\n\n`

test('a reply under way keeps the page; then the page ends, and the shortcut brings the chat back as it was, ready for typing', async () => {
  // Another assistant and model than the defaults, and a complete reply.
  const pickers = () => app.browser.$$('button[aria-haspopup="listbox"]')
  await (await pickers())[0].click()
  const historian = await app.browser.$('[role="option"]=Historian')
  await historian.waitForDisplayed()
  await historian.click()
  await (await pickers())[1].click()
  const gpt4 = await app.browser.$('[role="option"]=gpt-4')
  await gpt4.waitForDisplayed()
  await gpt4.click()
  await waitFor(async () => (await view()).model === 'gpt-4', { message: 'gpt-4 chosen' })
  provider.script(stream(sseChunks(['The Normans ', 'came in **1066**.'])))
  await messageBox().setValue('When did the Normans come?')
  await button('send').click()
  await idle()

  // A second reply that stops half-way until the test lets it finish.
  let finish
  const finished = new Promise((r) => { finish = r })
  provider.script(async (ctx) => {
    ctx.res.writeHead(200, { 'Content-Type': 'text/event-stream' })
    ctx.res.write(event('Then came'))
    await Promise.race([finished, ctx.closed])
    if (ctx.isClosed()) return
    ctx.res.end(event(' the Domesday Book.') + 'data: [DONE]\n\n')
  })
  await messageBox().setValue('And then?')
  await button('send').click()
  await waitFor(async () => (await view()).messages.at(-1)?.[1] === 'Then came', { message: 'the reply half-way' })
  await messageBox().setValue('half-typed question')
  await app.browser.$('[data-test="model-input"]').setValue('gpt-4o-mi')
  const shownBefore = await view()
  assert.equal(shownBefore.model, 'gpt-4')

  assert.equal(webProcesses().length, 1)
  closeRequest(desktop, win)
  await waitFor(() => mapState(desktop, win) !== 'IsViewable', { message: 'the window hidden' })
  await sleep(RELEASE_SECONDS * 2500)
  assert.equal(webProcesses().length, 1, 'still there while the reply streams')
  assert.ok(!app.output.includes(ENDED))

  finish()
  await pagesEnded('the web process ended at the next chance')
  const startedInAdvance = webProcesses()[0].pid
  assert.ok(app.output.includes(ENDED), app.output)
  assert.doesNotMatch(app.output, /loading the pages again/, 'not taken for a crash')

  // The real shortcut: the host answers it itself, as no page is there to do it. The window
  // comes up at once with a picture of the last frame; what is typed while the pages load
  // again goes into the message box once they are there.
  desktop.exec('xdotool', ['key', 'shift+ctrl+BackSpace'])
  await waitFor(() => mapState(desktop, win) === 'IsViewable' && focusedWindow(desktop) === win,
    { message: 'the window shown and focused' })
  desktop.exec('xdotool', ['type', ' todayy'])
  desktop.exec('xdotool', ['key', 'BackSpace'])
  await waitFor(() => app.output.includes('marlune:restored'), { timeout: 20000, message: 'the pages painted again' })
  assert.equal(webProcesses().length, 1)
  assert.equal(webProcesses()[0].pid, startedInAdvance, 'the pages in the process started in advance')
  await app.reconnect()

  // What was shown, with the reply that finished while the window was hidden.
  await waitFor(async () => (await view()).text === 'half-typed question today', { message: 'the typed text' })
  assert.deepEqual(await view(), { ...shownBefore, text: 'half-typed question today',
    messages: [...shownBefore.messages.slice(0, -1), ['assistant', 'Then came the Domesday Book.']] })
  assert.deepEqual(shownBefore.messages.map(([role]) => role), ['system', 'user', 'assistant', 'user', 'assistant'])
  assert.equal(shownBefore.assistant, 'Historian')
  assert.ok(await app.browser.execute(() => document.hasFocus() && document.activeElement?.placeholder === 'Send a message'),
    'the message box has the focus')

  // Typing goes on where it stopped, and the conversation goes on with everything in it.
  desktop.exec('xdotool', ['type', '?'])
  await waitFor(async () => (await view()).text === 'half-typed question today?', { message: 'the typed text' })
  const sent = provider.requests.length
  provider.script(stream(sseChunks(['Yes.'])))
  await button('send').click()
  await waitFor(() => provider.requests.length > sent, { message: 'the request' })
  const body = provider.requests[sent].body
  assert.equal(body.model, 'gpt-4')
  assert.deepEqual(body.messages.slice(1).map((m) => m.content),
    ['When did the Normans come?', 'The Normans came in **1066**.', 'And then?', 'Then came the Domesday Book.', 'half-typed question today?'])
  await idle()
})

test('ended again on another route, `marlune --toggle` brings up the chat; the shortcut still works afterwards', async () => {
  await app.browser.execute(() => { window.__marluneTestHooks.router.push('/bots') })
  await waitFor(async () => (await view()).path === '/bots', { message: 'the bots page' })
  closeRequest(desktop, win)
  await pagesEnded('the web process ended')

  const toggle = spawnSync(BINARY, ['--toggle'], {
    env: { ...desktop.baseEnv, HOME: home.HOME, XDG_DATA_HOME: home.XDG_DATA_HOME,
      XDG_CONFIG_HOME: home.XDG_CONFIG_HOME, XDG_CACHE_HOME: home.XDG_CACHE_HOME },
    timeout: 15000,
  })
  assert.equal(toggle.status, 0)
  const restored = app.output.split('marlune:restored').length
  await waitFor(() => app.output.split('marlune:restored').length === restored + 1, { timeout: 20000, message: 'the pages painted again' })
  await app.reconnect()
  const shown = await view()
  assert.equal(shown.path, '/')
  assert.equal(shown.assistant, 'Historian')

  // The page loaded again took the shortcut over: a press runs its own handler, which goes
  // to the chat (the host's stand-in would only show the window).
  await app.browser.execute(() => { window.__marluneTestHooks.router.push('/bots') })
  await waitFor(async () => (await view()).path === '/bots', { message: 'the bots page' })
  closeRequest(desktop, win)
  await waitFor(() => mapState(desktop, win) !== 'IsViewable', { message: 'hidden' })
  desktop.exec('xdotool', ['key', 'shift+ctrl+BackSpace'])
  await waitFor(async () => (await view()).path === '/', { message: 'the chat through the page\'s handler' })
  assert.equal(mapState(desktop, win), 'IsViewable')
  assert.equal(webProcesses().length, 1)
})

test('Enter typed while the pages load again sends the message once the chat is there; in an empty box it sends nothing', async () => {
  await app.browser.execute(() => { window.__marluneTestHooks.router.push('/') })
  await waitFor(() => messageBox().isExisting(), { message: 'the chat view' })
  await idle()
  for (const { before, typed, sends } of [
    { before: 'What came after the Domesday Book', typed: '?', sends: 'What came after the Domesday Book?\n' },
    { before: '', typed: '', sends: null },
  ]) {
    if (before) await messageBox().setValue(before)
    else await messageBox().clearValue()
    const sent = provider.requests.length
    provider.script(stream(sseChunks(['Magna Carta.'])))
    closeRequest(desktop, win)
    await pagesEnded('the web process ended')
    const restored = app.output.split('marlune:restored').length
    desktop.exec('xdotool', ['key', 'shift+ctrl+BackSpace'])
    await waitFor(() => mapState(desktop, win) === 'IsViewable' && focusedWindow(desktop) === win,
      { message: 'the window shown and focused' })
    if (typed) desktop.exec('xdotool', ['type', typed])
    desktop.exec('xdotool', ['key', 'Return'])
    await waitFor(() => app.output.split('marlune:restored').length === restored + 1, { timeout: 20000, message: 'the pages painted again' })
    await app.reconnect()
    if (sends) {
      await waitFor(() => provider.requests.length === sent + 1, { message: 'the held Enter sent' })
      assert.equal(provider.requests[sent].body.messages.at(-1).content, sends)
      await idle()
      assert.equal((await view()).text, '')
    } else {
      await waitFor(async () => (await view()).path === '/', { message: 'the chat' })
      assert.equal((await view()).text, '')
      assert.equal(provider.requests.length, sent)
    }
  }
})

test('started at login, the pages go as soon as their start-up has ended and come back on the first summon', async () => {
  // Without WebDriver, which shows the window: as the login entry starts it, with the default
  // delay, which the release must not wait for.
  const loginHome = makeHome(desktop.root, 'login')
  const env = { ...desktop.baseEnv, HOME: loginHome.HOME, XDG_DATA_HOME: loginHome.XDG_DATA_HOME,
    XDG_CONFIG_HOME: loginHome.XDG_CONFIG_HOME, XDG_CACHE_HOME: loginHome.XDG_CACHE_HOME, OPENAI_BASE_URL: provider.url }
  await app.stop()
  app = null
  const login = spawn(BINARY, ['--flag1'], { env, stdio: ['ignore', 'pipe', 'pipe'] })
  let output = ''
  login.stdout.on('data', (d) => { output += d })
  login.stderr.on('data', (d) => { output += d })
  try {
    await waitFor(() => output.includes(ENDED), { timeout: 30000, message: 'the pages ended after their start-up' })
    assert.ok(output.indexOf('marlune:started') < output.indexOf(ENDED), 'after the start-up sequence')
    // Nobody has summoned it yet: no web process is kept for a summon that may never come.
    await sleep(1500)
    assert.deepEqual(webProcesses(login.pid), [])
    const press = output.length
    desktop.exec('xdotool', ['key', 'shift+ctrl+BackSpace'])
    await waitFor(() => output.slice(press).includes('marlune:restored'), { timeout: 20000, message: 'the chat painted again' })
    assert.doesNotMatch(output, /Start-up stopped|loading the pages again/)
  } finally {
    login.kill('SIGKILL')
  }
})
