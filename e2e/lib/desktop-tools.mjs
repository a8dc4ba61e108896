// Desktop-side stand-ins for what a real session provides: a StatusNotifierWatcher the
// program registers its tray item with, a window manager's close request, and queries of
// the X server that xdotool cannot answer. The small Python programs beside this file
// (sni_watcher.py, xlib.py) use only GLib's introspection (python3-gi) and libX11 through
// ctypes.
import { spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

// The system interpreter: a version manager's python3 earlier on PATH lacks python3-gi.
export const PYTHON = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3'

export const WINDOW_TITLE = 'Marlune - AI assistant'


// The Python programs beside this file (python3-gi and libX11 through ctypes).
const HERE = dirname(fileURLToPath(import.meta.url))
const WATCHER = join(HERE, 'sni_watcher.py')
// libX11 tool; see its docstring for the subcommands.
const XLIB_TOOL = join(HERE, 'xlib.py')
const PORTAL = join(HERE, 'fake_portal.py')

/** Runs the libX11 tool inside `desktop`. */
export function xlib(desktop, ...args) {
  return desktop.exec(PYTHON, [XLIB_TOOL, ...args.map(String)]).trim()
}

/** Asks the window to close, as a window manager's close button does. */
export function closeRequest(desktop, windowId) { xlib(desktop, 'close', windowId) }

/**
 * Runs a holding subcommand of the libX11 tool ("grab", "workarea") until release(): what
 * it set up lasts as long as its connection, as with another program or a window manager.
 */
export async function holdX(desktop, ...args) {
  const child = spawn(PYTHON, ['-u', XLIB_TOOL, ...args.map(String)], { env: desktop.baseEnv, stdio: ['pipe', 'pipe', 'pipe'] })
  let out = ''
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => { out += d; if (out.includes('holding')) resolve() })
    child.stderr.on('data', (d) => { out += d })
    child.on('exit', (code) => reject(new Error(`the libX11 tool ended (${code}): ${out}`)))
  })
  return {
    release: () => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve()
      child.once('exit', resolve)
      child.stdin.end()
    }),
  }
}

export function numLockOn(desktop) { return xlib(desktop, 'numlock') === 'on' }

/** The program's top-level window id (it exists once the window was first shown). */
export function windowId(desktop) {
  return Number(desktop.exec('xdotool', ['search', '--name', `^${WINDOW_TITLE}$`]).trim().split('\n')[0])
}

/** 'IsViewable', 'IsUnMapped' or 'IsUnviewable'. */
export function mapState(desktop, id) {
  return /Map State: (\w+)/.exec(desktop.exec('xwininfo', ['-id', String(id)]))[1]
}

/** The window holding the X input focus. */
export function focusedWindow(desktop) {
  return Number(desktop.exec('xdotool', ['getwindowfocus']).trim())
}

/**
 * Runs one of the Python services beside this file on the desktop's session bus. They
 * print "ready" once they own their name, then one line per event; `lines` holds those
 * events, waitLine() waits for one, send() writes the service a line. stop() ends it by
 * closing its input, or with SIGTERM when `stopBy` says so.
 */
async function startService(desktop, script, args, label, { stopBy = 'stdin' } = {}) {
  const child = spawn(PYTHON, ['-u', script, ...args], { env: desktop.baseEnv, stdio: ['pipe', 'pipe', 'pipe'] })
  const service = { lines: [], errors: '', child }
  const waiters = new Set()
  let buf = ''
  let exited = null
  const ready = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      buf += d.toString()
      let i
      while ((i = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, i)
        buf = buf.slice(i + 1)
        if (line === 'ready') resolve()
        else service.lines.push(line)
        for (const w of [...waiters]) w()
      }
    })
    child.stderr.on('data', (d) => { service.errors += d.toString() })
    child.on('exit', (code) => {
      exited = new Error(`the ${label} ended (${code}): ${service.errors}`)
      reject(exited)
      for (const w of [...waiters]) w()
    })
  })
  await ready
  /** Resolves once a line from index `from` on satisfies `pred`. */
  service.waitLine = (pred, from = 0) => new Promise((resolve, reject) => {
    const check = () => {
      if (service.lines.slice(from).some(pred)) { waiters.delete(check); resolve() } else if (exited) { waiters.delete(check); reject(exited) }
    }
    waiters.add(check)
    check()
  })
  service.send = (line) => child.stdin.write(line + '\n')
  service.stop = () => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve()
    child.once('exit', resolve)
    if (stopBy === 'signal') child.kill('SIGTERM')
    else child.stdin.end()
  })
  return service
}

/**
 * Owns org.kde.StatusNotifierWatcher on the desktop's session bus until stop().
 * `items` lists [sender, service] of every RegisterStatusNotifierItem call.
 */
export async function startWatcher(desktop, { refuse } = {}) {
  const args = refuse === undefined ? [] : ['--refuse', refuse]
  const watcher = await startService(desktop, WATCHER, args, 'tray watcher', { stopBy: 'signal' })
  Object.defineProperty(watcher, 'items', {
    get: () => watcher.lines.map((l) => /^item (\S+) (\S+)$/.exec(l)).filter(Boolean).map((m) => [m[1], m[2]]),
  })
  return watcher
}

/**
 * A fake desktop portal with GlobalShortcuts on the desktop's session bus until stop();
 * `lines` holds what it printed (see fake_portal.py), send() writes it a line.
 */
export function startPortal(desktop) {
  return startService(desktop, PORTAL, [], 'fake portal')
}

/** Calls a method of the program's tray item with gdbus; `args` in GVariant text form. */
export function trayCall(desktop, busName, method, ...args) {
  const path = method.startsWith('com.canonical.dbusmenu.') ? '/MenuBar' : '/StatusNotifierItem'
  return desktop.exec('gdbus', ['call', '--session', '--dest', busName, '--object-path', path,
    // "--": a negative number is an argument, not an option.
    '--method', method, '--', ...args]).trim()
}

/** A dbusmenu "clicked" event on the item with the given menu id. */
export function menuClick(desktop, busName, id) {
  return trayCall(desktop, busName, 'com.canonical.dbusmenu.Event', String(id), 'clicked', '<int32 0>', '0')
}

const SETTINGS_PORTAL = join(HERE, 'fake_settings_portal.py')

/**
 * Serves a settings portal with the appearance colour scheme `scheme` (0 none, 1 dark,
 * 2 light) on the desktop's session bus until stop(); set(n) changes it and signals it.
 */
export async function startSettingsPortal(desktop, scheme) {
  const portal = await startService(desktop, SETTINGS_PORTAL, [String(scheme)], 'fake settings portal')
  portal.set = async (n) => {
    const from = portal.lines.length
    portal.send(`set ${n}`)
    await portal.waitLine((l) => l === `changed ${n}`, from)
  }
  return portal
}

/** Clicks the page element's centre with the X server's pointer, as a person would. */
export async function clickReal(desktop, browser, selector) {
  const [x, y] = await browser.execute((sel) => {
    const el = document.querySelector(sel)
    el.scrollIntoView({ block: 'center' })
    const r = el.getBoundingClientRect()
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]
  }, selector)
  const out = desktop.exec('xwininfo', ['-id', String(windowId(desktop))])
  const [wx, wy] = ['Absolute upper-left X', 'Absolute upper-left Y'].map((k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(out)[1]))
  desktop.exec('xdotool', ['mousemove', String(wx + x), String(wy + y), 'click', '1'])
}
