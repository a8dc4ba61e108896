// The program on its Wayland backend under a real compositor (weston, headless), with no X
// server at all: hidden at start, its tray item, the shortcut through the desktop portal,
// `--toggle`, a streamed reply, and the dark theme the desktop asks for. What windows are
// mapped is read from weston's own scene graph.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { BINARY, Desktop, makeHome, waitFor } from '../lib/harness.mjs'
import { startFakeProvider } from '../lib/fake-provider.mjs'
import { PYTHON, WINDOW_TITLE, startPortal, startSettingsPortal, startWatcher, trayCall } from '../lib/desktop-tools.mjs'
import { openChat, streamedReply } from '../lib/streamed-reply.mjs'

let desktop, provider, watcher

before(async () => {
  desktop = await Desktop.start({ wayland: true })
  provider = await startFakeProvider()
  watcher = await startWatcher(desktop)
})

after(async () => {
  await watcher?.stop()
  await provider?.stop()
  await desktop?.stop()
})

/** The top-level windows weston has mapped: [{ title, appId }]. */
function toplevels() {
  const graph = desktop.exec('weston-debug', ['scene-graph'])
  return [...graph.matchAll(/top-level window '(.*)' of (\S+),/g)].map((m) => ({ title: m[1], appId: m[2] }))
}
const shown = () => toplevels().filter((w) => w.title === WINDOW_TITLE)

const homeEnv = (home) => ({ ...desktop.baseEnv, HOME: home.HOME, XDG_DATA_HOME: home.XDG_DATA_HOME,
  XDG_CONFIG_HOME: home.XDG_CONFIG_HOME, XDG_CACHE_HOME: home.XDG_CACHE_HOME, OPENAI_BASE_URL: provider.url })

/** A second start with `arg`, handed to the running program. */
function command(home, arg) {
  const r = spawnSync(BINARY, [arg], { env: homeEnv(home), timeout: 15000, encoding: 'utf8' })
  assert.equal(r.status, 0, `${arg}: ${r.stderr}`)
}

test('hidden at start; the tray item, the shortcut through the portal, and --toggle that summons with the focus', async () => {
  const portal = await startPortal(desktop)
  const home = makeHome(desktop.root, 'wayland')
  const child = spawn(BINARY, [], { env: homeEnv(home), stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  child.stdout.on('data', (d) => { out += d })
  child.stderr.on('data', (d) => { out += d })
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })))
  try {
    await waitFor(() => out.includes('marlune:started'), { timeout: 30000, message: `the start-up mark in: ${out}` })
    assert.deepEqual(shown(), [])
    assert.doesNotMatch(out, /x11|cannot open the display/i)

    // The tray is a StatusNotifierItem (there is no XEmbed tray without X).
    await waitFor(() => watcher.items.length === 1, { message: 'the tray item' })
    const [busName] = watcher.items[0]
    assert.equal(trayCall(desktop, busName, 'org.freedesktop.DBus.Properties.Get', "'org.kde.StatusNotifierItem'", "'Title'"),
      "(<'Marlune'>,)")

    // Key grabs need X: the shortcut is bound through the portal, and its activation summons.
    assert.match(out, /^global shortcut: portal$/m)
    await waitFor(() => portal.lines.includes('bind summon CTRL+SHIFT+BackSpace'), { message: 'the binding' })
    portal.send('activate summon')
    await waitFor(() => shown().length === 1, { message: 'the window summoned by the shortcut' })
    assert.deepEqual(shown(), [{ title: WINDOW_TITLE, appId: 'com.marlune.app' }])

    // --toggle hides a window only when it is shown and has the focus: so a second one that
    // hides proves the compositor gave the summoned window the focus.
    command(home, '--toggle')
    await waitFor(() => shown().length === 0, { message: 'hidden by --toggle (it had the focus)' })
    command(home, '--toggle')
    await waitFor(() => shown().length === 1, { message: 'summoned by --toggle' })
    command(home, '--toggle')
    await waitFor(() => shown().length === 0, { message: 'hidden again by --toggle' })
    // A click on the tray item.
    trayCall(desktop, busName, 'org.kde.StatusNotifierItem.Activate', '0', '0')
    await waitFor(() => shown().length === 1, { message: 'summoned by the tray item' })

    command(home, '--quit')
    assert.deepEqual(await exited, { code: 0, signal: null })
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL')
    await portal.stop()
  }
})

test('"Ask about selection" through the portal and --ask: the window comes up with the hint, or with what the compositor offers quoted', async () => {
  const portal = await startPortal(desktop)
  const home = makeHome(desktop.root, 'wayland-ask')
  mkdirSync(home.appData, { recursive: true })
  writeFileSync(join(home.appData, 'keys.json'),
    '{"shortcut":"Shift+Control+Backspace","launchOnStart":false,"askShortcut":"Control+Alt+A"}')
  const child = spawn(BINARY, [], { env: homeEnv(home), stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  child.stdout.on('data', (d) => { out += d })
  child.stderr.on('data', (d) => { out += d })
  const hints = () => out.split('SHOW TOAST: false').length - 1
  try {
    await waitFor(() => out.includes('marlune:started'), { timeout: 30000, message: `the start-up mark in: ${out}` })
    await waitFor(() => portal.lines.some((l) => /^bind ask CTRL\+ALT\+a$/i.test(l)), { message: `the ask binding in ${portal.lines}` })
    assert.ok(portal.lines.includes('bind summon CTRL+SHIFT+BackSpace'), 'the summon shortcut kept')
    portal.send('activate ask')
    await waitFor(() => shown().length === 1, { message: 'the window brought up by the ask' })
    // No program offers a selection or a clipboard here: the window says so.
    await waitFor(() => hints() === 1, { message: 'the hint' })
    command(home, '--hide')
    await waitFor(() => shown().length === 0, { message: 'hidden' })
    command(home, '--ask')
    await waitFor(() => shown().length === 1 && hints() === 2, { message: 'up again by --ask, with the hint' })
    assert.ok(!out.includes('marlune:quoted'))

    // Text another program copied. Weston has no primary selection (it lacks that protocol), so
    // the clipboard's text is what the compositor offers once our window has the focus.
    command(home, '--hide')
    await waitFor(() => shown().length === 0, { message: 'hidden' })
    const owner = spawn(PYTHON, [join(import.meta.dirname, '..', 'lib', 'selection_owner.py'), 'copied on Wayland', 'clipboard'],
      { env: desktop.baseEnv, stdio: ['pipe', 'pipe', 'pipe'] })
    let owned = ''
    owner.stdout.on('data', (d) => { owned += d })
    owner.stderr.on('data', (d) => { owned += d })
    try {
      await waitFor(() => owned.includes('owned'), { message: `the selection owned: ${owned}` })
      command(home, '--ask')
      await waitFor(() => out.includes('marlune:quoted'), { message: 'the clipboard quoted' })
      assert.equal(hints(), 2)
    } finally {
      owner.stdin.end()
      owner.kill()
    }
  } finally {
    child.kill('SIGKILL')
    await portal.stop()
  }
})

test('a streamed reply; the dark theme the desktop asks for, and back; the page has the focus after --toggle', async () => {
  const settings = await startSettingsPortal(desktop, 1)
  const home = makeHome(desktop.root, 'wayland-chat')
  const app = await desktop.launch(home, { OPENAI_BASE_URL: provider.url })
  try {
    await openChat(app)
    const dark = () => app.browser.execute(() => matchMedia('(prefers-color-scheme: dark)').matches)
    await waitFor(async () => (await dark()) === true, { message: 'dark, as the portal says' })
    const background = () => app.browser.execute(() => getComputedStyle(document.body).backgroundColor)
    const darkBackground = await background()
    await settings.set(2)
    await waitFor(async () => (await dark()) === false, { message: 'light' })
    assert.notEqual(await background(), darkBackground)
    await settings.set(1)
    await waitFor(async () => (await dark()) === true, { message: 'dark again' })

    await streamedReply(app, provider)

    command(home, '--hide')
    await waitFor(() => shown().length === 0, { message: 'hidden' })
    await waitFor(async () => !(await app.browser.execute(() => document.hasFocus())), { message: 'the page without the focus' })
    command(home, '--toggle')
    await waitFor(() => shown().length === 1, { message: 'summoned' })
    let focus
    await waitFor(async () => {
      focus = await app.browser.execute(() => ({ page: document.hasFocus(), element: document.activeElement?.getAttribute('placeholder') }))
      return focus.page && focus.element === 'Send a message'
    }, { message: 'the focus in the message box' }).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(focus)}`) })
  } finally {
    await app.stop()
    await settings.stop()
  }
})
