// "Ask about selection": its shortcut and `marlune --ask` bring the chat up with the text
// selected in another program (set here with xclip), else the clipboard's, quoted in the
// message box; nothing is sent. Also when the pages were ended while hidden, and at the
// very first start.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { Desktop, makeHome, waitFor, sleep, BINARY } from '../lib/harness.mjs'
import { closeRequest, focusedWindow, mapState, windowId } from '../lib/desktop-tools.mjs'

const ASK_KEYS = 'ctrl+alt+a'
const SETTINGS = '{"shortcut":"Shift+Control+Backspace","launchOnStart":false,"askShortcut":"Control+Alt+A"}'
const NOTHING = 'Nothing is selected to ask about'
const ENDED = 'the page was ended while the window is hidden'

let desktop
before(async () => { desktop = await Desktop.start() })
after(async () => { await desktop?.stop() })

function homeWithSettings(name) {
  const home = makeHome(desktop.root, name)
  mkdirSync(home.appData, { recursive: true })
  writeFileSync(join(home.appData, 'keys.json'), SETTINGS)
  return home
}

const homeEnv = (home) => ({ ...desktop.baseEnv, HOME: home.HOME, XDG_DATA_HOME: home.XDG_DATA_HOME,
  XDG_CONFIG_HOME: home.XDG_CONFIG_HOME, XDG_CACHE_HOME: home.XDG_CACHE_HOME })

/**
 * Makes `text` (a string or bytes) the content of an X selection, as a program the user
 * selected or copied in would: xclip stays behind as its owner until the next one.
 */
function own(selection, text, target = 'UTF8_STRING') {
  const file = join(desktop.root, `selection-${selection}`)
  writeFileSync(file, text)
  const r = spawnSync('xclip', ['-selection', selection, '-t', target, '-i', file], { env: desktop.baseEnv, stdio: 'ignore' })
  assert.equal(r.status, 0, 'xclip')
}
const select = (text) => own('primary', text)
const copy = (text) => own('clipboard', text)

function askFromCommandLine(home) {
  const r = spawnSync(BINARY, ['--ask'], { env: homeEnv(home), timeout: 15000, encoding: 'utf8' })
  assert.equal(r.status, 0, r.stderr)
}

describe('asking about the selection in a running Marlune', () => {
  let home, app, win

  before(async () => {
    home = homeWithSettings('ask')
    app = await desktop.launch(home)
    await waitFor(() => box().isExisting(), { message: 'the chat view' })
    win = windowId(desktop)
  })
  after(async () => { await app?.stop() })

  const box = () => app.browser.$('textarea[placeholder="Send a message"]')
  // The box's text, where its caret is, and whether it has the focus.
  const boxState = () => app.browser.execute(() => {
    const b = document.querySelector('textarea')
    return { path: location.pathname, text: b?.value, caret: b?.selectionStart, end: b?.selectionEnd,
      focused: document.hasFocus() && document.activeElement === b, messages: document.querySelectorAll('#messages > *').length }
  })
  const toastText = () => app.browser.execute(() => document.querySelector('[data-test=toast-text]')?.textContent?.trim() ?? '')
  // As the user would empty it: the page's own input handling sees it.
  const emptyBox = () => app.browser.execute(() => {
    const b = document.querySelector('textarea')
    b.value = ''
    b.dispatchEvent(new Event('input', { bubbles: true }))
  })
  const hide = async () => {
    closeRequest(desktop, win)
    await waitFor(() => mapState(desktop, win) !== 'IsViewable', { message: 'the window hidden' })
  }
  const shownAndFocused = () => waitFor(() => mapState(desktop, win) === 'IsViewable' && focusedWindow(desktop) === win,
    { message: 'the window shown and focused' })
  const quoted = (n) => waitFor(() => app.output.split('marlune:quoted').length - 1 === n, { message: `quote ${n} in the box` })
  let quotes = 0

  test('the shortcut brings the chat up with the selection quoted, the caret after it; the clipboard waits its turn', async () => {
    await app.browser.execute(() => { window.__marluneTestHooks.router.push('/settings') })
    await waitFor(async () => (await boxState()).path === '/settings', { message: 'the settings page' })
    await hide()
    select('First line of the selection\n\n  indented second\n')
    copy('what was copied')
    desktop.exec('xdotool', ['key', ASK_KEYS])
    await shownAndFocused()
    await quoted(++quotes)
    const text = '> First line of the selection\n>\n>   indented second\n\n'
    await waitFor(async () => (await boxState()).text === text, { message: 'the quote' })
    assert.deepEqual(await boxState(), { path: '/', text, caret: text.length, end: text.length, focused: true, messages: 0 })

    // Typing goes after it; nothing was sent.
    desktop.exec('xdotool', ['type', 'Why?'])
    await waitFor(async () => (await boxState()).text === text + 'Why?', { message: 'the question typed after the quote' })
    assert.equal((await boxState()).messages, 0)
  })

  test('`marlune --ask` does the same; what the box held stays first', async () => {
    await box().setValue('My draft')
    await hide()
    select('another selection')
    askFromCommandLine(home)
    await shownAndFocused()
    await quoted(++quotes)
    const text = 'My draft\n\n> another selection\n\n'
    await waitFor(async () => (await boxState()).text === text, { message: 'the quote after the draft' })
    assert.equal((await boxState()).caret, text.length)
    await app.screenshot('ask-quote-light')
  })

  test('without a selection the clipboard is quoted; with neither, the window comes up with a hint', async () => {
    await emptyBox()
    await hide()
    select('')
    copy('from the clipboard')
    desktop.exec('xdotool', ['key', ASK_KEYS])
    await shownAndFocused()
    await quoted(++quotes)
    await waitFor(async () => (await boxState()).text === '> from the clipboard\n\n', { message: 'the clipboard quoted' })

    await box().setValue('kept as it is')
    await hide()
    select(' \n ')
    copy('')
    desktop.exec('xdotool', ['key', ASK_KEYS])
    await shownAndFocused()
    await waitFor(async () => (await toastText()) === NOTHING, { message: 'the hint' })
    assert.equal((await boxState()).text, 'kept as it is')
    assert.equal(app.output.split('marlune:quoted').length - 1, quotes)
  })

  test('a selection over 100 KB is cut between characters, with a note; control characters are dropped, a selection that is not text refused', async () => {
    await emptyBox()
    await hide()
    const line = (i) => `line ${String(i).padStart(5, '0')}: caf\u00e9 na\u00efve \u20ac ${'x'.repeat(40)}`
    const lines = Array.from({ length: 2500 }, (_, i) => line(i))
    const selection = lines.join('\n')
    assert.ok(Buffer.byteLength(selection) > 150 * 1024)
    select(selection)
    desktop.exec('xdotool', ['key', ASK_KEYS])
    await shownAndFocused()
    await quoted(++quotes)
    await waitFor(async () => (await toastText()).startsWith('The selection is longer than 100 KB'), { message: 'the note' })
    const { text } = await boxState()
    assert.ok(text.endsWith('\n\n'))
    const unquoted = text.slice(0, -2).split('\n').map((l) => l.replace(/^> /, '')).join('\n')
    assert.ok(selection.startsWith(unquoted), 'the start of the selection, unchanged')
    assert.ok(Buffer.byteLength(unquoted) <= 100 * 1024 && Buffer.byteLength(unquoted) > 99 * 1024, `${Buffer.byteLength(unquoted)} bytes`)

    // A terminal's colour codes: the escape characters go, the rest is quoted.
    await emptyBox()
    await hide()
    select('ok \x1b[31mred\x1b[0m')
    desktop.exec('xdotool', ['key', ASK_KEYS])
    await shownAndFocused()
    await quoted(++quotes)
    await waitFor(async () => (await boxState()).text === '> ok [31mred[0m\n\n', { message: 'the text without its controls' })

    // Bytes that are not UTF-8 at all are refused as text: the clipboard is asked instead.
    await emptyBox()
    await hide()
    select(Buffer.from([0x6f, 0x6b, 0xff, 0xfe, 0x00, 0x20, 0x63, 0x61, 0x66, 0xc3, 0xa9, 0xc3]))
    copy('the clipboard instead')
    desktop.exec('xdotool', ['key', ASK_KEYS])
    await shownAndFocused()
    await quoted(++quotes)
    await waitFor(async () => (await boxState()).text === '> the clipboard instead\n\n', { message: 'the clipboard quoted' })
  })
})

test('an ask while the pages are away: the window comes up at once, and the quote is there once they are back (dark)', async () => {
  const home = homeWithSettings('ask-release')
  const app = await desktop.launch(home, { MARLUNE_RELEASE_AFTER_SECONDS: '1', GTK_THEME: 'Adwaita:dark' })
  try {
    await waitFor(() => app.browser.$('textarea').isExisting(), { message: 'the chat view' })
    const win = windowId(desktop)
    await app.browser.$('textarea').setValue('Kept draft')
    closeRequest(desktop, win)
    await waitFor(() => app.output.includes(ENDED), { timeout: 20000, message: 'the pages ended' })
    select('asked while away')
    desktop.exec('xdotool', ['key', ASK_KEYS])
    await waitFor(() => mapState(desktop, win) === 'IsViewable', { message: 'the window shown at once' })
    await waitFor(() => app.output.includes('marlune:quoted'), { timeout: 20000, message: 'the quote in the pages loaded again' })
    await app.reconnect()
    const text = await app.browser.execute(() => document.querySelector('textarea').value)
    assert.equal(text, 'Kept draft\n\n> asked while away\n\n')
    await app.screenshot('ask-quote-dark')
  } finally {
    await app.stop()
  }
})

test('`marlune --ask` as the very first start: the quote waits for the pages, then is in the box', async () => {
  const home = makeHome(desktop.root, 'ask-first')
  select('asked at the first start')
  const child = spawn(BINARY, ['--ask'], { env: homeEnv(home), stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  child.stdout.on('data', (d) => { out += d })
  child.stderr.on('data', (d) => { out += d })
  try {
    await waitFor(() => out.includes('marlune:quoted'), { timeout: 30000, message: 'the quote in the box' })
    assert.match(out, /marlune:started[\s\S]*marlune:quoted/)
    await sleep(200)
    assert.equal(child.exitCode, null, 'still running')
  } finally {
    child.kill('SIGKILL')
  }
})
