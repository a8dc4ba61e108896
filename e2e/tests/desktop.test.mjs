// Desktop integration: the tray item (through a StatusNotifierWatcher the test owns), close
// requests, the global shortcut, launch at login and how start-up brings them in line.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import { mkdirSync, writeFileSync, readFileSync, existsSync, realpathSync, rmSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { Desktop, makeHome, waitFor, sleep, BINARY } from '../lib/harness.mjs'
import { processTree } from '../lib/processes.mjs'
import {
  startWatcher, trayCall, menuClick, closeRequest, numLockOn, windowId, mapState, focusedWindow,
  holdX, startPortal, WINDOW_TITLE, PYTHON,
} from '../lib/desktop-tools.mjs'

const RIGHT_CLICK_LINE = 'system tray received a right click'
// How long a press or menu event that must change nothing is given to change something.
const SETTLE_MS = 800

let desktop, watcher
before(async () => {
  desktop = await Desktop.start()
  // Owned before any program starts: the program looks for it once, at start.
  watcher = await startWatcher(desktop)
})
after(async () => {
  await watcher?.stop()
  await desktop?.stop()
})

const itemNameOf = (pid) => waitFor(() => watcher.items.find(([, name]) => name.startsWith(`org.kde.StatusNotifierItem-${pid}-`))?.[1],
  { message: `tray item of process ${pid}` })

function nameHasOwner(name) {
  return desktop.exec('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
    '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', name]).includes('true')
}

const alive = (pid) => { try { process.kill(pid, 0); return true } catch { return false } }

const visibleWindows = () => {
  try {
    return desktop.exec('xdotool', ['search', '--onlyvisible', '--name', `^${WINDOW_TITLE}$`]).trim().split('\n').map(Number)
  } catch { return [] } // xdotool exits 1 when nothing matches
}

describe('tray, close requests and the global shortcut', () => {
  let home, app, pid, item, win

  before(async () => {
    home = makeHome(desktop.root, 'tray')
    app = await desktop.launch(home)
    await waitFor(() => app.browser.execute(() => !!document.querySelector('nav') && !!document.querySelector('textarea')),
      { message: 'the chat view' })
    pid = app.pid()
    item = await itemNameOf(pid)
    win = windowId(desktop)
  })
  after(async () => { await app?.stop() })

  const shown = () => mapState(desktop, win) === 'IsViewable'
  const waitShown = (want, message) => waitFor(() => shown() === want, { message })
  const path = () => app.browser.execute(() => location.pathname)
  const goTo = async (label, want) => {
    await app.browser.execute((l) => [...document.querySelectorAll('nav a')].find((a) => a.textContent.trim() === l).click(), label)
    await waitFor(async () => (await path()) === want, { message: `route ${want}` })
  }
  // The chat's message box has the page's focus, and the window has the X input focus.
  const readyForTyping = async () => focusedWindow(desktop) === win && await app.browser.execute(() =>
    location.pathname === '/' && document.hasFocus() && document.activeElement?.tagName === 'TEXTAREA' &&
    document.activeElement.placeholder === 'Send a message')
  const hideWithMenu = async () => {
    menuClick(desktop, item, 1)
    await waitShown(false, 'window hidden by "Hide"')
  }
  const geometry = () => {
    const out = desktop.exec('xwininfo', ['-id', String(win)])
    return ['Absolute upper-left X', 'Absolute upper-left Y', 'Width', 'Height'].map((k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(out)[1]))
  }

  test('the item registers under its own bus name and offers "Hide", a separator and "Quit Marlune"', () => {
    assert.match(item, new RegExp(`^org\\.kde\\.StatusNotifierItem-${pid}-\\d+$`))
    const [sender] = watcher.items.find(([, n]) => n === item)
    // The registered name belongs to the connection that registered it.
    const owner = desktop.exec('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
      '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetNameOwner', item])
    assert.equal(owner.trim(), `('${sender}',)`)
    assert.match(trayCall(desktop, item, 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Menu'),
      /objectpath '\/MenuBar'/)

    const layout = trayCall(desktop, item, 'com.canonical.dbusmenu.GetLayout', '0', '-1', '[]')
    const children = [...layout.matchAll(/<\((\d+), \{([^}]*)\}/g)].map(([, id, props]) =>
      [Number(id), /'label': <'([^']*)'>/.exec(props)?.[1] ?? /'type': <'([^']*)'>/.exec(props)?.[1]])
    assert.deepEqual(children, [[1, 'Hide'], [2, 'separator'], [3, 'Quit Marlune']])
  })

  test('a huge startup id or activation token from the bus is ignored, and the program keeps running', async () => {
    // Any process of the session can send these; one of 16 MB reaching the X server would end
    // the program with BadLength.
    const send = String.raw`
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
token = "x" * (16 * 1024 * 1024)
if sys.argv[1] == "app":
    bus.call_sync("com.marlune.app", "/com/marlune/app", "org.freedesktop.Application", "ActivateAction",
                  GLib.Variant("(sava{sv})", ("show", [], {"desktop-startup-id": GLib.Variant("s", token),
                                                           "activation-token": GLib.Variant("s", "y" * 4096)})),
                  None, Gio.DBusCallFlags.NONE, 60000, None)
else:
    bus.call_sync(sys.argv[2], "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ProvideXdgActivationToken",
                  GLib.Variant("(s)", (token,)), None, Gio.DBusCallFlags.NONE, 60000, None)
`
    const mark = app.output.length
    desktop.exec(PYTHON, ['-c', send, 'app'], { timeout: 60000 })
    desktop.exec(PYTHON, ['-c', send, 'tray', item], { timeout: 60000 })
    await waitFor(() => /ignored the desktop-startup-id of \d+ bytes/.test(app.output.slice(mark)) &&
      /ignored the activation-token of \d+ bytes/.test(app.output.slice(mark)) &&
      /ignored an activation token of 16777216 bytes/.test(app.output.slice(mark)), { message: 'both refused in the log' })
    await sleep(SETTLE_MS)
    assert.ok(alive(pid), 'still running')
    assert.ok(shown())
    assert.equal(await path(), '/', 'the pages still answer')
    // A short one is still taken.
    assert.equal(trayCall(desktop, item, 'org.kde.StatusNotifierItem.ProvideXdgActivationToken', 'token-0'), '()')
    assert.ok(alive(pid))
  })

  test('"Hide" hides the window, again changes nothing, and Activate brings it back as it was', async () => {
    assert.ok(shown(), 'shown at the start of a WebDriver session')
    await app.browser.$('textarea').setValue('a draft that must survive')
    const before = geometry()
    const outputBefore = app.output

    await hideWithMenu()
    // The menu call returns with the host's answer, so the second "Hide" has been handled.
    menuClick(desktop, item, 1)
    await waitShown(false, 'still hidden after a second "Hide"')
    assert.equal(app.output, outputBefore, 'hiding reports nothing')

    // A host on Wayland hands over its activation token first; X11 has no use for it.
    assert.equal(trayCall(desktop, item, 'org.kde.StatusNotifierItem.ProvideXdgActivationToken', 'token-1'), '()')
    trayCall(desktop, item, 'org.kde.StatusNotifierItem.Activate', '0', '0')
    await waitShown(true, 'window shown by Activate')
    await waitFor(() => focusedWindow(desktop) === win, { message: 'X input focus on the window' })
    assert.deepEqual(geometry(), before)
    assert.equal(await path(), '/')
    assert.equal(await app.browser.execute(() => document.querySelector('textarea').value), 'a draft that must survive')
    // Activate on a window that is already up keeps it up.
    trayCall(desktop, item, 'org.kde.StatusNotifierItem.Activate', '0', '0')
    await sleep(200)
    assert.ok(shown())
  })

  test('a right click prints exactly one line and leaves the window as it is', async () => {
    for (const hiddenFirst of [false, true]) {
      if (hiddenFirst) await hideWithMenu()
      const count = () => app.lines().filter((l) => l === RIGHT_CLICK_LINE).length
      const before = count()
      trayCall(desktop, item, 'org.kde.StatusNotifierItem.ContextMenu', '0', '0')
      await waitFor(() => count() > before, { message: 'the right-click line' })
      await sleep(SETTLE_MS)
      assert.equal(count(), before + 1)
      assert.equal(shown(), !hiddenFirst)
    }
    trayCall(desktop, item, 'org.kde.StatusNotifierItem.Activate', '0', '0')
    await waitShown(true, 'window back')
  })

  test('a close request hides the window; the process, its tray item and its page stay', async () => {
    await goTo('Bots', '/bots')
    closeRequest(desktop, win)
    await waitShown(false, 'window hidden by the close request')
    await sleep(SETTLE_MS)
    assert.ok(alive(pid), 'process still running')
    assert.ok(nameHasOwner(item), 'tray item still on the bus')
    assert.equal(await path(), '/bots', 'the page kept running where it was')

    trayCall(desktop, item, 'org.kde.StatusNotifierItem.Activate', '0', '0')
    await waitShown(true, 'window shown again')
    assert.equal(windowId(desktop), win, 'the same window, never destroyed')
    assert.equal(await path(), '/bots')
    await goTo('Chat', '/')
  })

  test('the shortcut summons the hidden window from the settings page onto the focused message box, with NumLock off and on', async () => {
    for (const numLock of [false, true]) {
      if (numLockOn(desktop) !== numLock) desktop.exec('xdotool', ['key', 'Num_Lock'])
      assert.equal(numLockOn(desktop), numLock, 'NumLock state')
      await goTo('Settings', '/settings')
      await hideWithMenu()
      desktop.exec('xdotool', ['key', 'shift+ctrl+BackSpace'])
      await waitShown(true, `window summoned (NumLock ${numLock ? 'on' : 'off'})`)
      await waitFor(readyForTyping, { message: `chat with the message box focused (NumLock ${numLock ? 'on' : 'off'})` })
    }
    desktop.exec('xdotool', ['key', 'Num_Lock'])
    assert.equal(numLockOn(desktop), false)
  })

  test('a combination saved on the settings page replaces the old one', async () => {
    await goTo('Settings', '/settings')
    await app.browser.$('#settings-shortcut').click()
    desktop.exec('xdotool', ['key', 'ctrl+alt+k'])
    await waitFor(() => app.browser.execute(() => document.querySelector('[data-test=captured-keys]').textContent.replace(/\s/g, '') === 'Control+Alt+K'),
      { message: 'captured Control+Alt+K' })
    await app.browser.$('[data-test=save-shortcut]').click()
    const keys = join(home.appData, 'keys.json')
    await waitFor(() => JSON.parse(readFileSync(keys, 'utf8')).shortcut === 'Control+Alt+K', { message: 'shortcut saved' })
    const registered = async (text) => (await app.invoke('isGlobalShortcutRegistered', { shortcut: text })).value
    assert.equal(await registered('Control+Alt+K'), true)
    assert.equal(await registered('Shift+Control+Backspace'), false)

    await hideWithMenu()
    desktop.exec('xdotool', ['key', 'shift+ctrl+BackSpace'])
    await sleep(SETTLE_MS)
    assert.equal(shown(), false, 'the old combination no longer summons')
    desktop.exec('xdotool', ['key', 'ctrl+alt+k'])
    await waitShown(true, 'summoned by the new combination')
    await waitFor(readyForTyping, { message: 'chat with the message box focused' })
  })

  test('the context menu offers only what fits the spot: editing in a text field, Copy over a selection, else none', async () => {
    await goTo('Chat', '/')
    await app.browser.execute(() => {
      const p = document.createElement('p')
      p.id = '__probe'
      p.textContent = 'plain words to select'
      p.style.cssText = 'position:fixed;left:300px;top:300px;-webkit-user-select:text;user-select:text;font-size:20px;background:white;z-index:99'
      document.body.appendChild(p)
    })
    const [wx, wy] = geometry()
    const menuAt = async (selector, select) => {
      const rect = await app.browser.execute((sel, sl) => {
        const el = document.querySelector(sel)
        getSelection().removeAllRanges()
        const r = el.getBoundingClientRect()
        return [Math.round(r.left + Math.min(r.width / 2, 40)), Math.round(r.top + r.height / 2)]
      }, selector, select)
      const count = () => app.lines().filter((l) => l.startsWith('context menu: ')).length
      const before = count()
      desktop.exec('xdotool', ['mousemove', String(wx + rect[0]), String(wy + rect[1])])
      // As a user selects: a double click takes the word under the pointer.
      if (select) {
        desktop.exec('xdotool', ['click', '--repeat', '2', '1'])
        await waitFor(() => app.browser.execute(() => getSelection().toString().trim() !== ''), { message: 'a selected word' })
      }
      desktop.exec('xdotool', ['click', '3'])
      await waitFor(() => count() > before, { message: `a context menu on ${selector}` })
      const offered = app.lines().filter((l) => l.startsWith('context menu: ')).at(-1)
      // A shown menu holds the keyboard: close it before anything else.
      if (offered !== 'context menu: []') desktop.exec('xdotool', ['key', 'Escape'])
      await sleep(200)
      return offered.slice('context menu: '.length)
    }
    assert.equal(await menuAt('textarea', false), '[Cut, Copy, Paste, Select All]')
    assert.equal(await menuAt('#__probe', true), '[Copy]')
    assert.equal(await menuAt('#__probe', false), '[]')
    assert.equal(await menuAt('nav a', false), '[]', 'no "Open Link" on a link')
    await app.browser.execute(() => document.getElementById('__probe').remove())
    assert.ok(shown(), 'closing the menu left the window up')
  })

  test('F5 and Ctrl+R do not reload; Ctrl+W and Escape hide, Escape not while a dialog is open', async () => {
    await goTo('Chat', '/')
    await app.browser.execute(() => { window.__notReloaded = true })
    await app.browser.$('textarea').click()
    for (const key of ['F5', 'ctrl+r', 'ctrl+shift+r']) desktop.exec('xdotool', ['key', key])
    await sleep(SETTLE_MS)
    assert.equal(await app.browser.execute(() => window.__notReloaded === true), true, 'the page was not reloaded')

    for (const key of ['ctrl+w', 'Escape']) {
      await app.browser.$('textarea').click()
      desktop.exec('xdotool', ['key', key])
      await waitShown(false, `hidden by ${key}`)
      await app.invoke('showWindow', { label: 'main' })
      await app.invoke('focusWindow', { label: 'main' })
      await waitShown(true, 'shown again')
    }
    await app.browser.execute(() => {
      const d = document.createElement('div')
      d.setAttribute('role', 'dialog')
      d.id = '__dialog'
      document.body.appendChild(d)
    })
    await app.browser.$('textarea').click()
    desktop.exec('xdotool', ['key', 'Escape'])
    await sleep(SETTLE_MS)
    assert.ok(shown(), 'Escape left the window up while a dialog is open')
    await app.browser.execute(() => document.getElementById('__dialog').remove())
    assert.equal(await app.browser.execute(() => window.__notReloaded === true), true)
  })

  test('a second start hands its command line to the running program and ends with 0; each option does its part', async () => {
    const itemsBefore = watcher.items.length
    const second = (...args) => {
      const r = secondStart(home, ...args)
      assert.equal(r.status, 0, `${args}: ${r.stderr}`)
      return r
    }
    await hideWithMenu()
    second()
    await waitShown(true, 'shown by a plain second start')

    await goTo('Settings', '/settings')
    await hideWithMenu()
    second('--show')
    await waitShown(true, 'shown by --show')
    await waitFor(readyForTyping, { message: '--show: chat with the message box focused' })

    second('--toggle')
    await waitShown(false, 'hidden by --toggle while focused')
    await goTo('Bots', '/bots')
    second('--toggle')
    await waitShown(true, 'shown by --toggle while hidden')
    await waitFor(readyForTyping, { message: '--toggle: chat with the message box focused' })

    second('--hide')
    await waitShown(false, 'hidden by --hide')
    second('--flag1')
    await sleep(SETTLE_MS)
    assert.equal(shown(), false, 'a login start leaves the running one hidden')

    assert.equal(second('--version').stdout, 'Marlune 0.3.0\n')
    assert.match(second('--help').stdout, /--show[\s\S]*--toggle[\s\S]*--hide[\s\S]*--quit/)
    for (const bad of [['--bogus'], ['stray'], ['--show', '--hide']]) {
      const r = secondStart(home, ...bad)
      assert.equal(r.status, 2, `${bad}`)
      assert.match(r.stderr, /^marlune: .*\nTry 'marlune --help'/, `${bad}`)
    }
    assert.match(secondStart(home, '--bogus').stderr, /unknown option '--bogus'/)
    await sleep(SETTLE_MS)
    assert.equal(shown(), false, 'refused command lines change nothing')
    assert.equal(watcher.items.length, itemsBefore, 'no second tray item')
    assert.ok(alive(pid))
    trayCall(desktop, item, 'org.kde.StatusNotifierItem.Activate', '0', '0')
    await waitShown(true, 'window back')
  })

  test('a combination another program holds is refused with a red notification; nothing is saved and the old one still works', async () => {
    const ShiftMask = 1, ControlMask = 4
    const other = await holdX(desktop, 'grab', ShiftMask | ControlMask, 'k')
    try {
      const keys = join(home.appData, 'keys.json')
      const storedBefore = readFileSync(keys, 'utf8')
      await goTo('Settings', '/settings')
      await app.browser.$('#settings-shortcut').click()
      // The other program has the grab, so the press never reaches the page: compose it there.
      await app.browser.execute(() => document.querySelector('#settings-shortcut').dispatchEvent(
        new KeyboardEvent('keydown', { key: 'K', code: 'KeyK', shiftKey: true, ctrlKey: true, bubbles: true })))
      await waitFor(() => app.browser.execute(() => document.querySelector('[data-test=captured-keys]').textContent.replace(/\s/g, '') === 'Shift+Control+K'),
        { message: 'captured Shift+Control+K' })
      await app.browser.$('[data-test=save-shortcut]').click()
      const toast = await waitFor(() => app.browser.execute(() => {
        const el = document.querySelector('[role=status]')
        return el && el.textContent.includes('already taken') ? [el.textContent.trim(), !!el.querySelector('svg.text-red-400')] : null
      }), { message: 'the refusal notification' })
      assert.equal(toast[0], 'Shortcut Shift+Control+K is already taken by another program')
      assert.equal(toast[1], true, 'shown as an error')
      assert.equal(readFileSync(keys, 'utf8'), storedBefore, 'nothing saved')
      const registered = async (text) => (await app.invoke('isGlobalShortcutRegistered', { shortcut: text })).value
      assert.equal(await registered('Shift+Control+K'), false)
      assert.equal(await registered('Control+Alt+K'), true)

      await hideWithMenu()
      desktop.exec('xdotool', ['key', 'ctrl+alt+k'])
      await waitShown(true, 'summoned by the previous combination')
    } finally {
      await other.release()
    }
  })
})

describe('quitting from the tray menu and the command line', () => {
  test('--quit ends the running program with status 0, and ends at once when none runs', async () => {
    const home = makeHome(desktop.root, 'cliquit')
    assert.equal(secondStart(home, '--quit').status, 0)
    const prog = startDirect(home)
    await prog.started
    const r = secondStart(home, '--quit')
    assert.equal(r.status, 0, r.stderr)
    assert.deepEqual(await prog.exited, [0, null], prog.output())
    assert.equal(nameHasOwner('com.marlune.app'), false)
  })

  test('"Quit Marlune" ends the process at once with status 0, window shown or not', async () => {
    for (const showFirst of [false, true]) {
      const home = makeHome(desktop.root, 'quit')
      const prog = startDirect(home)
      await prog.started
      const item = await itemNameOf(prog.child.pid)
      if (showFirst) {
        trayCall(desktop, item, 'org.kde.StatusNotifierItem.Activate', '0', '0')
        await waitFor(() => visibleWindows().length === 1, { message: 'window shown' })
      }
      menuClick(desktop, item, 3)
      const [code, signal] = await prog.exited
      assert.deepEqual([code, signal], [0, null], prog.output())
      assert.doesNotMatch(prog.output(), /CRITICAL|Segmentation|core dumped|error while running/)
      assert.equal(nameHasOwner(item), false)
    }
  })
})

/** A second start of the program with `args`, to its end: {status, stdout, stderr}. */
function secondStart(home, ...args) {
  const r = spawnSync(BINARY, args, {
    env: { ...desktop.baseEnv, HOME: home.HOME, XDG_DATA_HOME: home.XDG_DATA_HOME,
      XDG_CONFIG_HOME: home.XDG_CONFIG_HOME, XDG_CACHE_HOME: home.XDG_CACHE_HOME },
    encoding: 'utf8', timeout: 15000,
  })
  return { status: r.status, stdout: r.stdout, stderr: r.stderr }
}

/** The program started directly (no WebDriver), hidden as after a login. */
function startDirect(home, args = [], extraEnv = {}) {
  const env = { ...desktop.baseEnv, HOME: home.HOME, XDG_DATA_HOME: home.XDG_DATA_HOME,
    XDG_CONFIG_HOME: home.XDG_CONFIG_HOME, XDG_CACHE_HOME: home.XDG_CACHE_HOME, ...extraEnv }
  // A variable the home leaves out is not set at all.
  for (const k of Object.keys(env)) if (env[k] === undefined) delete env[k]
  const child = spawn(BINARY, args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  const exited = new Promise((r) => child.once('exit', (code, signal) => r([code, signal])))
  const started = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no start-up mark in 20 s:\n${out}`)), 20000)
    // The page console reaches stderr; the tray's lines go to stdout.
    const collect = (d) => {
      out += d
      if (out.includes('marlune:started')) { clearTimeout(timer); resolve() }
    }
    child.stdout.on('data', collect)
    child.stderr.on('data', collect)
    exited.then(() => { clearTimeout(timer); reject(new Error(`ended before start-up finished:\n${out}`)) })
  })
  started.catch(() => {})
  return {
    child, started, exited, output: () => out,
    async stop() { if (child.exitCode === null && child.signalCode === null) { child.kill('SIGKILL'); await exited } },
  }
}

/** The first process under `pid` (at any depth) whose command name is `comm`. */
function descendantNamed(pid, comm) {
  const hit = processTree(pid).find((p) => p.comm === comm)
  if (!hit) throw new Error(`no ${comm} under ${pid}`)
  return hit.pid
}

/** One start that runs the start-up sequence to its end (or its failure), then stops. */
async function startOnce(home, { whileUp } = {}) {
  const prog = startDirect(home)
  try {
    await prog.started
    if (whileUp) await whileUp(prog)
    return prog.output()
  } finally {
    await prog.stop()
  }
}

function writeSettings(home, record) {
  mkdirSync(home.appData, { recursive: true })
  writeFileSync(join(home.appData, 'keys.json'), JSON.stringify(record))
}

function desktopEntry(path) {
  const lines = readFileSync(path, 'utf8').split('\n')
  assert.equal(lines[0], '[Desktop Entry]')
  return Object.fromEntries(lines.slice(1).filter(Boolean).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]))
}

describe('the shortcut without X11 grabs', () => {
  test('through the desktop portal: bound with the stored combination, and its activation summons the window', async () => {
    const portal = await startPortal(desktop)
    const prog = startDirect(makeHome(desktop.root, 'portal'), [], { MARLUNE_HOTKEYS: 'portal' })
    try {
      await prog.started
      await waitFor(() => portal.lines.some((l) => l === 'bind summon CTRL+SHIFT+BackSpace'), { message: 'the binding' })
      assert.ok(portal.lines.some((l) => /^session \S+ summon=CTRL\+SHIFT\+BackSpace$/.test(l)), portal.lines.join('\n'))
      await waitFor(() => prog.output().includes('global shortcut bound through the desktop portal: CTRL+SHIFT+BackSpace'),
        { message: 'the bound line' })
      // X11 grabs are not in use: the key itself does nothing.
      desktop.exec('xdotool', ['key', 'shift+ctrl+BackSpace'])
      await sleep(SETTLE_MS)
      assert.deepEqual(visibleWindows(), [])
      portal.send('activate summon')
      await waitFor(() => visibleWindows().length === 1, { message: 'window summoned by the portal' })
    } finally {
      await prog.stop()
      await portal.stop()
    }
  })

  test('with no way at all, the desktop binds `marlune --toggle`, which shows and hides the window', async () => {
    const home = makeHome(desktop.root, 'nokeys')
    const prog = startDirect(home, [], { MARLUNE_HOTKEYS: 'none' })
    try {
      await prog.started
      assert.match(prog.output(), /global shortcut: none/)
      assert.equal(secondStart(home, '--toggle').status, 0)
      await waitFor(() => visibleWindows().length === 1, { message: 'shown by --toggle' })
      await waitFor(() => focusedWindow(desktop) === visibleWindows()[0], { message: 'focused' })
      assert.equal(secondStart(home, '--toggle').status, 0)
      await waitFor(() => visibleWindows().length === 0, { message: 'hidden by --toggle' })
    } finally {
      await prog.stop()
    }
  })
})

// These start the program without WebDriver; no other instance holds the default shortcut now.
describe('launch at login and the start-up sequence', () => {
  test('first start writes the autostart entry and registers the default shortcut; a later start leaves an existing entry alone', async () => {
    const home = makeHome(desktop.root, 'login')
    assert.equal(existsSync(join(home.XDG_CONFIG_HOME, 'autostart')), false)
    await startOnce(home, {
      async whileUp() {
        desktop.exec('xdotool', ['key', 'shift+ctrl+BackSpace'])
        await waitFor(() => visibleWindows().length === 1, { message: 'window summoned by the default shortcut' })
      },
    })
    const entry = desktopEntry(home.autostart)
    assert.equal(entry.Type, 'Application')
    assert.equal(entry.Name, 'Marlune')
    assert.equal(entry.Exec, `${realpathSync(BINARY)} --flag1`)
    assert.ok(existsSync(join(home.appData, 'marlune.db')), 'database created')

    // Any file there counts as enabled and is kept as it is while launchOnStart is true.
    writeFileSync(home.autostart, 'not written by Marlune\n')
    await startOnce(home)
    assert.equal(readFileSync(home.autostart, 'utf8'), 'not written by Marlune\n')

    writeSettings(home, { shortcut: 'Shift+Control+Backspace', launchOnStart: false })
    await startOnce(home)
    assert.equal(existsSync(home.autostart), false, 'entry removed when launchOnStart is false')
  })

  test('a HOME with nothing in it: every folder is created private and start-up runs to its end', async () => {
    const made = makeHome(desktop.root, 'empty')
    for (const d of ['.config', '.local', '.cache']) rmSync(join(made.HOME, d), { recursive: true })
    // No XDG variables: the folders come from HOME alone.
    const home = { HOME: made.HOME }
    const out = await startOnce(home)
    assert.doesNotMatch(out, /Start-up stopped|error while running/)
    assert.ok(existsSync(join(made.HOME, '.config/autostart/Marlune.desktop')), 'autostart entry written')
    assert.ok(existsSync(join(made.HOME, '.local/share/com.marlune.app/marlune.db')), 'database created')
    for (const d of ['.config', '.config/autostart', '.local', '.local/share', '.local/share/com.marlune.app', '.cache']) {
      assert.equal(statSync(join(made.HOME, d)).mode & 0o777, 0o700, d)
    }
  })

  test('a killed web process: the host says so, loads the pages again, start-up runs again and the shortcut works', async () => {
    const home = makeHome(desktop.root, 'crash')
    await startOnce(home, {
      async whileUp(prog) {
        // The web process runs inside bubblewrap, so it is a grandchild or deeper.
        const webProcess = descendantNamed(prog.child.pid, 'WebKitWebProces')
        process.kill(webProcess, 'SIGKILL')
        await waitFor(() => /the web process crashed; loading the pages again/.test(prog.output()), { message: 'the crash line' })
        await waitFor(() => prog.output().split('marlune:started').length === 3, { timeout: 20000, message: 'start-up run again' })
        assert.doesNotMatch(prog.output(), /Start-up stopped/)
        desktop.exec('xdotool', ['key', 'shift+ctrl+BackSpace'])
        await waitFor(() => visibleWindows().length === 1, { message: 'window summoned after the reload' })
      },
    })
  })

  test('a web process that keeps crashing: no endless reloads; the window says so and "Try again" loads the pages', async () => {
    const home = makeHome(desktop.root, 'crashloop')
    await startOnce(home, {
      async whileUp(prog) {
        for (let i = 0; i < 4; i++) {
          // Each page fully up first: WebKit itself aborts when a sandboxed web process dies
          // before it has told its process id.
          await waitFor(() => prog.output().split('marlune:started').length === i + 2, { timeout: 20000, message: `pages up ${i + 1}` })
          process.kill(descendantNamed(prog.child.pid, 'WebKitWebProces'), 'SIGKILL')
          await waitFor(() => prog.output().split('the web process crashed').length === i + 2, { message: `crash ${i + 1} noted` })
        }
        assert.match(prog.output(), /the web process crashed again, too often to load the pages again/)
        await waitFor(() => visibleWindows().length === 1, { message: 'the window comes up to say so' })
        await sleep(1000)
        assert.throws(() => descendantNamed(prog.child.pid, 'WebKitWebProces'), /no WebKitWebProces/, 'no new web process after the fourth crash')
        const started = prog.output().split('marlune:started').length
        desktop.exec('xdotool', ['key', 'Return'])
        await waitFor(() => prog.output().split('marlune:started').length > started, { timeout: 20000, message: 'the pages load after "Try again"' })
      },
    })
  })

  test('Ctrl+Q ends the program with status 0, as "Quit Marlune" does', async () => {
    const prog = startDirect(makeHome(desktop.root, 'ctrlq'))
    try {
      await prog.started
      desktop.exec('xdotool', ['key', 'shift+ctrl+BackSpace'])
      await waitFor(() => visibleWindows().length === 1, { message: 'window summoned' })
      await waitFor(() => focusedWindow(desktop) === visibleWindows()[0], { message: 'window focused' })
      desktop.exec('xdotool', ['key', 'ctrl+q'])
      assert.deepEqual(await prog.exited, [0, null], prog.output())
    } finally {
      await prog.stop()
    }
  })

  test('a stored shortcut that does not parse stops start-up after launch at login, before the database', async () => {
    const home = makeHome(desktop.root, 'badshortcut')
    writeSettings(home, { shortcut: 'Shift+Digit1', launchOnStart: true })
    const out = await startOnce(home, {
      async whileUp() {
        desktop.exec('xdotool', ['key', 'shift+ctrl+BackSpace'])
        await sleep(SETTLE_MS)
        assert.deepEqual(visibleWindows(), [], 'no shortcut registered')
      },
    })
    assert.match(out, /Start-up stopped/)
    assert.ok(existsSync(home.autostart), 'launch at login was brought in line first')
    assert.equal(existsSync(join(home.appData, 'marlune.db')), false, 'database not opened')
  })
})
