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
 * Owns org.kde.StatusNotifierWatcher on the desktop's session bus until stop().
 * `items` lists [sender, service] of every RegisterStatusNotifierItem call.
 */
export async function startWatcher(desktop) {
  const child = spawn(PYTHON, ['-u', WATCHER], { env: desktop.baseEnv, stdio: ['pipe', 'pipe', 'pipe'] })
  const watcher = { items: [], errors: '', child }
  let buf = ''
  const ready = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      buf += d.toString()
      let i
      while ((i = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, i)
        buf = buf.slice(i + 1)
        if (line === 'ready') resolve()
        const m = /^item (\S+) (\S+)$/.exec(line)
        if (m) watcher.items.push([m[1], m[2]])
      }
    })
    child.stderr.on('data', (d) => { watcher.errors += d.toString() })
    child.on('exit', (code) => reject(new Error(`the tray watcher ended (${code}): ${watcher.errors}`)))
  })
  await ready
  watcher.stop = () => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve()
    child.once('exit', resolve)
    child.kill('SIGTERM')
  })
  return watcher
}

/**
 * A fake desktop portal with GlobalShortcuts on the desktop's session bus until stop();
 * `lines` holds what it printed (see fake_portal.py), send() writes it a line.
 */
export async function startPortal(desktop) {
  const child = spawn(PYTHON, ['-u', PORTAL], { env: desktop.baseEnv, stdio: ['pipe', 'pipe', 'pipe'] })
  const portal = { lines: [], errors: '', child }
  let buf = ''
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      buf += d.toString()
      let i
      while ((i = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, i)
        buf = buf.slice(i + 1)
        if (line === 'ready') resolve()
        else portal.lines.push(line)
      }
    })
    child.stderr.on('data', (d) => { portal.errors += d.toString() })
    child.on('exit', (code) => reject(new Error(`the fake portal ended (${code}): ${portal.errors}`)))
  })
  portal.send = (line) => child.stdin.write(line + '\n')
  portal.stop = () => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve()
    child.once('exit', resolve)
    child.stdin.end()
  })
  return portal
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
  const child = spawn(PYTHON, ['-u', SETTINGS_PORTAL, String(scheme)], { env: desktop.baseEnv, stdio: ['pipe', 'pipe', 'pipe'] })
  let out = ''
  let errors = ''
  child.stderr.on('data', (d) => { errors += d.toString() })
  const seen = (line) => new Promise((resolve, reject) => {
    const check = () => { if (out.split('\n').includes(line)) { child.stdout.off('data', onData); resolve() } }
    const onData = (d) => { out += d.toString(); check() }
    child.stdout.on('data', onData)
    child.once('exit', (code) => reject(new Error(`the fake settings portal ended (${code}): ${errors}`)))
    check()
  })
  await seen('ready')
  return {
    set: async (n) => { out = ''; child.stdin.write(`set ${n}\n`); await seen(`changed ${n}`) },
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve()
      child.once('exit', resolve)
      child.stdin.end()
    }),
  }
}

