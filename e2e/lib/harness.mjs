// End-to-end harness: one isolated desktop per test file (Xvfb, a private D-Bus session,
// an unlocked gnome-keyring) and the real Marlune binary driven by WebKitWebDriver.
// Every app launch gets the HOME/XDG folders the test chooses; nothing touches the
// real user's files. Everything started here is stopped in stop().
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, mkdirSync, rmSync, existsSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import net from 'node:net'
import { remote } from 'webdriverio'

export const BINARY = resolve(process.env.MARLUNE_BINARY ?? '../build/host/platform/gtk/marlune')
export const ARTIFACTS = resolve(process.env.MARLUNE_ARTIFACTS ?? '../build/e2e-artifacts')

const children = new Set()
function track(child) {
  children.add(child)
  child.on('exit', () => children.delete(child))
  return child
}
process.on('exit', () => {
  for (const c of children) {
    try { process.kill(-c.pid, 'SIGKILL') } catch { try { c.kill('SIGKILL') } catch { /* gone */ } }
  }
})

function startDetached(cmd, args, opts = {}) {
  return track(spawn(cmd, args, { detached: true, stdio: ['pipe', 'pipe', 'pipe'], ...opts }))
}

function firstLine(stream, timeoutMs, what) {
  return new Promise((resolveLine, reject) => {
    let buf = ''
    const timer = setTimeout(() => reject(new Error(`${what}: no output in ${timeoutMs} ms`)), timeoutMs)
    stream.on('data', (d) => {
      buf += d.toString()
      const i = buf.indexOf('\n')
      if (i >= 0) { clearTimeout(timer); resolveLine(buf.slice(0, i).trim()) }
    })
  })
}

export function freePort() {
  return new Promise((res, rej) => {
    const s = net.createServer()
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => res(port)) })
    s.on('error', rej)
  })
}

async function waitForPort(port, timeoutMs) {
  const end = Date.now() + timeoutMs
  while (Date.now() < end) {
    const ok = await new Promise((r) => {
      const c = net.connect(port, '127.0.0.1', () => { c.end(); r(true) })
      c.on('error', () => r(false))
    })
    if (ok) return
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error(`port ${port} did not open`)
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

export async function waitFor(fn, { timeout = 10000, interval = 50, message = 'condition' } = {}) {
  const end = Date.now() + timeout
  let last
  while (Date.now() < end) {
    try { last = await fn(); if (last) return last } catch (e) { last = e }
    await sleep(interval)
  }
  throw new Error(`timed out waiting for ${message}${last instanceof Error ? ': ' + last.message : ''}`)
}

/** A fresh HOME with XDG folders for one or more app launches. */
export function makeHome(root, name = 'home') {
  const home = mkdtempSync(join(root, `${name}-`))
  const dirs = {
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
  }
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true })
  return {
    ...dirs,
    appData: join(dirs.XDG_DATA_HOME, 'com.marlune.app'),
    autostart: join(dirs.XDG_CONFIG_HOME, 'autostart', 'Marlune.desktop'),
  }
}

const HERE = dirname(fileURLToPath(import.meta.url))
// The system interpreter: a version manager's python3 earlier on PATH lacks python3-gi.
const PYTHON = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3'

export class Desktop {
  /**
   * Starts Xvfb, a private session bus and gnome-keyring (unlocked). `screen` is Xvfb's
   * WIDTHxHEIGHTxDEPTH. `keyring`: 'unlocked'; 'no-collection' (gnome-keyring with no keyring
   * made yet, and no prompter to make one, as when the user cancels it); 'silent' (a Secret
   * Service that owns its name and never answers).
   */
  static async start({ screen = '1280x1024x24', keyring = 'unlocked', wayland = false } = {}) {
    if (!existsSync(BINARY)) throw new Error(`no binary at ${BINARY}: build first`)
    const d = new Desktop()
    d.root = mkdtempSync(join(tmpdir(), 'marlune-e2e-'))
    mkdirSync(ARTIFACTS, { recursive: true })
    const runtime = join(d.root, 'runtime')
    mkdirSync(runtime, { mode: 0o700 })

    // The X server: the display itself, or with `wayland` only the screen weston draws on.
    d.xvfb = startDetached('Xvfb', ['-displayfd', '1', '-screen', '0', screen, '-nolisten', 'tcp'])
    let displayEnv = { DISPLAY: ':' + (await firstLine(d.xvfb.stdout, 10000, 'Xvfb')) }
    if (wayland) {
      // A real compositor, weston with its desktop shell; the program and the test's tools
      // see only its Wayland socket. Weston runs on its X11 backend: the headless one has no
      // input devices, hence no keyboard focus to give a window. --debug lets weston-debug
      // read its scene graph (which windows are mapped).
      const [w, h] = screen.split('x')
      d.compositor = startDetached('weston', ['--backend=x11-backend.so', '--use-pixman', '--socket=wayland-e2e',
        '--idle-time=0', '--debug', `--width=${w}`, `--height=${h}`],
      { env: { PATH: process.env.PATH, ...displayEnv, XDG_RUNTIME_DIR: runtime } })
      let log = ''
      d.compositor.stderr.on('data', (c) => { log += c })
      await waitFor(() => existsSync(join(runtime, 'wayland-e2e.lock')) && log.includes('weston-desktop-shell'),
        { timeout: 15000, message: 'weston' })
      displayEnv = { WAYLAND_DISPLAY: 'wayland-e2e', GDK_BACKEND: 'wayland' }
    }

    // Without a display the bus cannot start the desktop's password prompter: creating a
    // keyring fails at once, as when the user cancels the prompt.
    const busEnv = keyring === 'no-collection' ? { ...process.env, DISPLAY: '', WAYLAND_DISPLAY: '' } : process.env
    d.dbus = startDetached('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { env: busEnv })
    const bus = await firstLine(d.dbus.stdout, 10000, 'dbus-daemon')

    const keyringHome = join(d.root, 'keyring-home')
    mkdirSync(join(keyringHome, '.local/share'), { recursive: true })
    d.baseEnv = {
      PATH: process.env.PATH,
      LANG: 'C.UTF-8',
      ...displayEnv,
      DBUS_SESSION_BUS_ADDRESS: bus,
      XDG_RUNTIME_DIR: runtime,
      NO_AT_BRIDGE: '1',
    }
    if (keyring === 'silent') {
      d.keyring = startDetached(PYTHON, [join(HERE, 'silent_secrets.py')], { env: d.baseEnv })
      await firstLine(d.keyring.stdout, 10000, 'the silent keyring')
    } else {
      const unlock = keyring === 'unlocked' ? ['--unlock'] : []
      d.keyring = startDetached('gnome-keyring-daemon', ['--foreground', ...unlock, '--components=secrets'], {
        env: { ...d.baseEnv, HOME: keyringHome, XDG_DATA_HOME: join(keyringHome, '.local/share') },
      })
      if (keyring === 'unlocked') d.keyring.stdin.end('e2e-password')
    }
    // Ready once the Secret Service name is owned on the bus.
    await waitFor(() => {
      try {
        const out = execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
          '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'],
        { env: d.baseEnv }).toString()
        return out.includes('boolean true')
      } catch { return false }
    }, { timeout: 15000, message: 'gnome-keyring on the session bus' })
    return d
  }

  /** Runs a command inside this desktop (xdotool, xclip, secret-tool, gdbus …). */
  exec(cmd, args, opts = {}) {
    return execFileSync(cmd, args, { env: { ...this.baseEnv, ...(opts.env ?? {}) }, timeout: 15000, ...opts }).toString()
  }

  /**
   * Starts the program through WebKitWebDriver and opens a WebDriver session on it.
   * `home` comes from makeHome(); `env` adds variables (OPENAI_BASE_URL …); `binary` is
   * another program than the one built (an installed package's).
   */
  async launch(home, env = {}, { binary = BINARY } = {}) {
    const port = await freePort()
    const appEnv = { ...this.baseEnv, ...pick(home, ['HOME', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME']),
      MARLUNE_AUTOMATION: '1', ...env }
    const driver = startDetached('WebKitWebDriver', [`--port=${port}`, '--replace-on-new-session'], { env: appEnv })
    const app = new App(driver, this.baseEnv, binary)
    await waitForPort(port, 10000)
    app.browser = await session(port, binary)
    return app
  }

  async stop() {
    for (const p of [this.keyring, this.dbus, this.compositor, this.xvfb]) await kill(p)
    if (!process.env.MARLUNE_KEEP_E2E) rmSync(this.root, { recursive: true, force: true })
  }
}

function session(port, binary = BINARY) {
  return remote({
    hostname: '127.0.0.1', port, logLevel: 'error', connectionRetryCount: 0,
    connectionRetryTimeout: 60000,
    capabilities: {
      'wdio:enforceWebDriverClassic': true,
      'webkitgtk:browserOptions': { binary, args: [] },
      timeouts: { pageLoad: 5000, script: 30000 },
    },
  })
}

function pick(o, keys) { return Object.fromEntries(keys.map((k) => [k, o[k]])) }

async function kill(p) {
  if (!p || p.exitCode !== null || p.signalCode !== null) return
  const gone = new Promise((r) => p.once('exit', r))
  try { process.kill(-p.pid, 'SIGTERM') } catch { /* gone */ }
  await Promise.race([gone, sleep(3000)])
  if (p.exitCode === null && p.signalCode === null) {
    try { process.kill(-p.pid, 'SIGKILL') } catch { /* gone */ }
    await Promise.race([gone, sleep(2000)])
  }
}

/** One running program: its WebDriver session and everything it printed. */
export class App {
  constructor(driver, env, binary = BINARY) {
    this.driver = driver
    this.env = env
    this.binary = binary
    this.laterDrivers = []
    this.output = ''
    driver.stdout.on('data', (d) => { this.output += d.toString() })
    driver.stderr.on('data', (d) => { this.output += d.toString() })
  }

  /**
   * A new WebDriver session on the same running program. WebKit deletes a session when the
   * web process it drives ends, also when the program ends it on purpose and loads its pages
   * again; the program keeps listening for automation on the address the first driver gave
   * it (WEBKIT_INSPECTOR_SERVER), where a second driver connects.
   */
  async reconnect() {
    const environ = readFileSync(`/proc/${this.pid()}/environ`, 'utf8').split('\0')
    const target = environ.find((v) => v.startsWith('WEBKIT_INSPECTOR_SERVER='))?.split('=')[1]
    if (!target) throw new Error('the program has no automation address')
    const port = await freePort()
    const driver = startDetached('WebKitWebDriver', [`--port=${port}`, `--target=${target}`], { env: this.env })
    this.laterDrivers.push(driver)
    await waitForPort(port, 10000)
    this.browser = await session(port, this.binary)
  }

  lines() { return this.output.split('\n') }

  /** The program's own process id (the child of WebKitWebDriver running our binary). */
  pid() {
    const out = execFileSync('pgrep', ['-f', '-P', String(this.driver.pid), this.binary]).toString().trim()
    return Number(out.split('\n')[0])
  }

  /** Calls the host through the page's bridge relay; resolves {ok, value|error}. */
  async invoke(cmd, args = {}) {
    // A result with an "error" member would read as a WebDriver failure: rename it in transit.
    const r = await this.browser.executeAsync((c, a, done) => {
      const id = (Math.random() * 0xffffffff) >>> 0 || 1
      const onReply = (e) => {
        const msg = JSON.parse(e.detail)
        if (msg.id !== id) return
        document.removeEventListener('marlune:reply', onReply)
        done({ id: msg.id, ok: msg.ok, value: msg.value, failure: msg.error })
      }
      document.addEventListener('marlune:reply', onReply)
      document.dispatchEvent(new CustomEvent('marlune:invoke', { detail: JSON.stringify({ id, cmd: c, args: a }) }))
    }, cmd, args)
    return r.ok ? { id: r.id, ok: true, value: r.value } : { id: r.id, ok: false, error: r.failure }
  }

  async screenshot(name) {
    // WebKit's screenshot waits for the next painted frame; when nothing on the page
    // changes it would wait forever, so make a tiny, invisible change first.
    await this.browser.execute(() => {
      const d = document.createElement('div')
      d.id = '__marlune_shot'
      d.style.cssText = 'position:fixed;left:0;top:0;width:2px;height:2px;pointer-events:none'
      d.animate([{ background: 'rgba(0,0,0,0.01)' }, { background: 'rgba(0,0,0,0.02)' }],
        { duration: 100, iterations: Infinity })
      document.body.appendChild(d)
    })
    try {
      await this.browser.saveScreenshot(join(ARTIFACTS, `${name}.png`))
    } finally {
      await this.browser.execute(() => document.getElementById('__marlune_shot')?.remove())
    }
  }

  /** Ends the program: closes the WebDriver session, lets WebKit finish, stops the driver. */
  async stop() {
    try { await this.browser?.deleteSession() } catch { /* already gone */ }
    // The driver ends the program; its network process then writes local storage out
    // before it exits. Signalling the whole group now would cut that write short.
    await waitFor(() => this.sessionProcesses().length === 0, { timeout: 5000, message: 'the WebKit processes to exit' })
      .catch(() => {})
    for (const d of this.laterDrivers) await kill(d)
    await kill(this.driver)
  }

  /**
   * Processes in the driver's group other than the driver itself. A leader that shows as
   * a zombie may still have threads writing, so it counts until it is gone.
   */
  sessionProcesses() {
    if (this.driver.exitCode !== null || this.driver.signalCode !== null) return []
    let out = ''
    try {
      out = execFileSync('ps', ['-o', 'pid=', '-g', String(this.driver.pid)]).toString()
    } catch { return [] }
    return out.split('\n').map(Number).filter((pid) => pid && pid !== this.driver.pid)
  }
}

export function readText(path) { return readFileSync(path, 'utf8') }
