// For the update tests: the program built with a throwaway signing key and a loopback
// endpoint, a local update server, release archives signed with that key, and the dialogs
// read through the accessibility tree (AT-SPI, python3-gi; atspi_dialogs.py) and X window
// properties.
import { execFileSync, spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { chmodSync, copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import http from 'node:http'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { BINARY, sleep, waitFor } from './harness.mjs'
import { PYTHON } from './desktop-tools.mjs'

export const UPDATE_BINARY = join(dirname(BINARY), 'marlune-update-e2e')
const KEY_DIR = join(dirname(BINARY), 'update-e2e')
export const ENDPOINT = readFileSync(join(KEY_DIR, 'endpoint.txt'), 'utf8').trim()
/** The machine's name for its architecture, as the program puts it in addresses. */
export const ARCH = { x64: 'x86_64', arm64: 'aarch64' }[process.arch] ?? process.arch
/** The manifest path the program asks for, its placeholders filled in. */
export const MANIFEST_PATH = new URL(ENDPOINT.replace('{{target}}', 'linux').replace('{{arch}}', ARCH)).pathname

/** A bundle folder <parent>/Marlune holding the update test program as "marlune". */
export function installBundle(parent, { marker = true } = {}) {
  const dir = join(parent, 'Marlune')
  mkdirSync(dir, { recursive: true })
  copyFileSync(UPDATE_BINARY, join(dir, 'marlune'))
  chmodSync(join(dir, 'marlune'), 0o755)
  if (marker) writeFileSync(join(dir, '.marlune-bundle'), 'Marlune bundle\nversion=0.3.0\n')
  return dir
}

/**
 * A release archive of `version` whose "marlune" is a small script: "--version" prints the
 * version; otherwise it writes the arguments it was started with to "started-with" beside it.
 */
export function makeRelease(workDir, version) {
  const stage = join(workDir, `stage-${version}`, 'Marlune')
  mkdirSync(stage, { recursive: true })
  writeFileSync(join(stage, 'marlune'),
    `#!/bin/sh\nif [ "$1" = --version ]; then echo Marlune ${version}; exit 0; fi\n` +
    'printf "%s\\n" "$@" > "$(dirname "$0")/started-with"\n', { mode: 0o755 })
  writeFileSync(join(stage, '.marlune-bundle'), `Marlune bundle\nversion=${version}\n`)
  const archive = join(workDir, `Marlune-${version}-linux-x86_64.tar.gz`)
  execFileSync('tar', ['-czf', archive, '-C', dirname(stage), 'Marlune'])
  return archive
}

/**
 * A release as `make bundle` ships one: the real program (the update test build), its marker
 * and a large library, in that order, so that an install can be stopped in the middle of it.
 */
export function makeFullRelease(workDir, version, bigBytes = 8 * 1024 * 1024) {
  const root = join(workDir, `full-${version}`)
  const stage = join(root, 'Marlune')
  mkdirSync(stage, { recursive: true })
  copyFileSync(UPDATE_BINARY, join(stage, 'marlune'))
  chmodSync(join(stage, 'marlune'), 0o755)
  writeFileSync(join(stage, '.marlune-bundle'), `Marlune bundle\nversion=${version}\n`)
  writeFileSync(join(stage, 'libbig.so'), randomBytes(bigBytes))
  const archive = join(workDir, `Marlune-${version}-full.tar.gz`)
  execFileSync('tar', ['-czf', archive, '-C', root, '--no-recursion',
    'Marlune', 'Marlune/marlune', 'Marlune/.marlune-bundle', 'Marlune/libbig.so'])
  return archive
}

/**
 * A signed-looking release whose extraction fails half-way: "Marlune/marlune" is a file, and a
 * later entry "Marlune/marlune/x" needs it to be a folder.
 */
export function makeBrokenRelease(workDir, version) {
  const archive = makeRelease(workDir, version).replace('.tar.gz', '-broken.tar')
  const first = join(workDir, `stage-${version}`)
  const second = join(workDir, `stage-${version}-broken`)
  mkdirSync(join(second, 'Marlune', 'marlune'), { recursive: true })
  writeFileSync(join(second, 'Marlune', 'marlune', 'x'), 'x')
  execFileSync('tar', ['-cf', archive, '-C', first, 'Marlune'])
  execFileSync('tar', ['-rf', archive, '-C', second, 'Marlune/marlune/x'])
  execFileSync('gzip', ['-f', archive])
  return `${archive}.gz`
}

/** base64 of the minisign signature file of `file`, made with the test key or a fresh one. */
export function sign(file, { otherKey = false } = {}) {
  let key = join(KEY_DIR, 'test.key')
  if (otherKey) {
    const dir = join(dirname(file), 'other-key')
    mkdirSync(dir, { recursive: true })
    execFileSync('minisign', ['-G', '-W', '-f', '-p', join(dir, 'k.pub'), '-s', join(dir, 'k.key')])
    key = join(dir, 'k.key')
  }
  execFileSync('minisign', ['-S', '-s', key, '-m', file, '-x', `${file}.minisig`, '-t', 'e2e release'])
  return readFileSync(`${file}.minisig`).toString('base64')
}

/** The local update server: answers the manifest path with `manifest` and serves `files`. */
export async function startUpdateServer() {
  const url = new URL(ENDPOINT.replace(/{{\w+}}/g, 'x'))
  const server = { requests: [], manifest: { status: 204 }, files: new Map() }
  server.http = http.createServer((req, res) => {
    server.requests.push({ path: req.url, accept: req.headers.accept, agent: req.headers['user-agent'] })
    if (req.url === MANIFEST_PATH) {
      const m = server.manifest
      res.writeHead(m.status, { 'content-type': 'application/json' })
      res.end(m.body === undefined ? '' : JSON.stringify(m.body))
    } else if (server.files.has(req.url)) {
      res.writeHead(200, { 'content-type': 'application/octet-stream' })
      res.end(readFileSync(server.files.get(req.url)))
    } else {
      res.writeHead(404)
      res.end()
    }
  })
  await new Promise((r, j) => { server.http.once('error', j); server.http.listen(Number(url.port), url.hostname, r) })
  server.base = `${url.protocol}//${url.host}`
  server.stop = () => new Promise((r) => { server.http.closeAllConnections(); server.http.close(r) })
  return server
}

/** Starts the program at `exe` directly (no WebDriver), with accessibility on. */
export function startProgram(desktop, home, exe, args = [], extraEnv = {}) {
  const env = { ...desktop.baseEnv, HOME: home.HOME, XDG_DATA_HOME: home.XDG_DATA_HOME,
    XDG_CONFIG_HOME: home.XDG_CONFIG_HOME, XDG_CACHE_HOME: home.XDG_CACHE_HOME, ...extraEnv }
  delete env.NO_AT_BRIDGE
  const child = spawn(exe, args, { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] })
  const p = { child, output: '', exit: new Promise((r) => child.once('exit', (code, signal) => r({ code, signal }))) }
  child.stdout.on('data', (d) => { p.output += d })
  child.stderr.on('data', (d) => { p.output += d })
  p.stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return
    try { process.kill(-child.pid, 'SIGKILL') } catch { /* gone */ }
    await p.exit
  }
  return p
}

/**
 * Starts the accessibility bus for `desktop` (the bus activation of the session bus would
 * start it without the display and runtime folder). Returns a function that stops it.
 */
export async function startA11yBus(desktop) {
  const child = spawn('/usr/libexec/at-spi-bus-launcher', ['--launch-immediately'],
    { env: desktop.baseEnv, detached: true, stdio: 'ignore' })
  const gone = new Promise((r) => child.once('exit', r))
  await waitFor(() => {
    try {
      return desktop.exec('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
        '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.a11y.Bus']).includes('boolean true')
    } catch { return false }
  }, { timeout: 15000, message: 'the accessibility bus' })
  // The registry is started on the bus's first use; a program that starts while it is still
  // coming up may never be listed. One read of the tree starts it and waits for it.
  await waitFor(() => Array.isArray(openDialogs(desktop)), { timeout: 30000, interval: 200, message: 'the accessibility registry' })
  return async () => {
    try { process.kill(-child.pid, 'SIGTERM') } catch { /* gone */ }
    await Promise.race([gone, sleep(3000)])
    try { process.kill(-child.pid, 'SIGKILL') } catch { /* gone */ }
  }
}

const ATSPI = join(dirname(fileURLToPath(import.meta.url)), 'atspi_dialogs.py')

/** The program's open dialogs: [{name (the primary text), role, labels, buttons}]. */
export function openDialogs(desktop) {
  const env = { ...desktop.baseEnv }
  delete env.NO_AT_BRIDGE
  return JSON.parse(execFileSync(PYTHON, [ATSPI, 'dump'], { env, timeout: 15000 }).toString())
}

/**
 * Waits for the program's dialog whose primary text is `name`; on a timeout the error carries
 * the dialogs that were open and the end of the program's log.
 */
export async function waitForDialog(desktop, app, name, timeout = 30000) {
  let seen = []
  try {
    return await waitFor(() => { seen = openDialogs(desktop); return seen.find((d) => d.name === name) },
      { timeout, interval: 200, message: `the dialog "${name}"` })
  } catch (e) {
    e.message += `; open: ${JSON.stringify(seen.map((d) => d.name))}; log: ${app.output.slice(-2000)}`
    throw e
  }
}

/** Clicks a dialog's button through its accessible action. */
export function pressButton(desktop, title, button) {
  const env = { ...desktop.baseEnv }
  delete env.NO_AT_BRIDGE
  execFileSync(PYTHON, [ATSPI, 'press', title, button], { env, timeout: 15000 })
}

/** The X window title (_NET_WM_NAME) of the window whose title starts with `prefix`. */
export function windowTitle(desktop, prefix) {
  const id = desktop.exec('xdotool', ['search', '--name', `^${prefix}`]).trim().split('\n')[0]
  const out = desktop.exec('xprop', ['-id', id, '_NET_WM_NAME'])
  return JSON.parse(out.slice(out.indexOf('=') + 1).trim())
}

// "--version" prints "Marlune X.Y.Z"; the version is its last word.
export const binaryVersion = (exe) => execFileSync(resolve(exe), ['--version']).toString().trim().split(' ').pop()
