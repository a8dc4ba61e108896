// The Debian package exactly as `make deb` builds it: what it holds and depends on, lintian's
// verdict, then installed with apt-get as a user would, the program run from /usr/bin (hidden
// at start, summoned, a streamed reply, quit; no update check), and purged without a trace.
// Installing needs root (as in CI); elsewhere the file is skipped.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawn, spawnSync } from 'node:child_process'
import { existsSync, lstatSync, readFileSync, readdirSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { BINARY, Desktop, makeHome, waitFor } from '../lib/harness.mjs'
import { startFakeProvider } from '../lib/fake-provider.mjs'
import { WINDOW_TITLE, focusedWindow } from '../lib/desktop-tools.mjs'
import { openChat, streamedReply } from '../lib/streamed-reply.mjs'

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
const BUILD = resolve(dirname(BINARY), '../../..')
const INSTALLED = '/usr/bin/marlune'
const isRoot = process.getuid?.() === 0
const skip = isRoot ? false : 'installing a package needs root'
// Other jobs on the machine may hold the package database for a moment.
const APT = ['-y', '-q', '-o', 'DPkg::Lock::Timeout=600']

let deb, version, files, desktop, provider
const packageState = () => spawnSync('dpkg-query', ['-W', '-f=${Status}', 'marlune'], { encoding: 'utf8' }).stdout

// One package test at a time on a machine: another checkout's run would install or purge the
// same package under this one. Held by a `flock` process until after().
let lock
async function takeMachineLock() {
  lock = spawn('flock', ['/run/lock/marlune-package-test.lock', '-c', 'echo locked; cat'], { stdio: ['pipe', 'pipe', 'inherit'] })
  await new Promise((resolve, reject) => {
    lock.stdout.on('data', (d) => { if (String(d).includes('locked')) resolve() })
    lock.once('exit', (code) => reject(new Error(`flock ended (${code})`)))
  })
}

before(async () => {
  if (skip) return
  await takeMachineLock()
  assert.ok(!existsSync(INSTALLED) || packageState().includes('installed'),
    `${INSTALLED} exists but is not from the marlune package: not replacing it`)
  const out = execFileSync('make', ['-s', '-C', ROOT, 'deb', `BUILD_DIR=${BUILD}`], { encoding: 'utf8', timeout: 900000 })
  deb = /^deb: (\S+\.deb)$/m.exec(out)?.[1]
  assert.ok(deb, out)
  version = readFileSync(join(BUILD, 'version.txt'), 'utf8').trim()
  desktop = await Desktop.start()
  provider = await startFakeProvider()
})

after(async () => {
  await provider?.stop()
  await desktop?.stop()
  // Never leave the package behind, whatever failed.
  if (!skip && packageState().includes('installed')) execFileSync('apt-get', ['purge', ...APT, 'marlune'], { stdio: 'ignore' })
  lock?.stdin.end()
})

test('the package: name, fields, files, and no lintian errors', { skip }, () => {
  const arch = execFileSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).trim()
  assert.equal(deb, join(BUILD, `marlune_${version.replace('-', '~')}_${arch}.deb`))
  const field = (name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim()
  assert.equal(field('Package'), 'marlune')
  assert.equal(field('Architecture'), arch)
  const depends = field('Depends').split(/,\s*/).map((d) => d.split(' ')[0])
  for (const want of ['libwebkit2gtk-4.1-0', 'libgtk-3-0', 'libsoup-3.0-0', 'libsecret-1-0', 'libsqlite3-0',
    'libsodium23', 'libarchive13', 'libc6', 'bubblewrap', 'xdg-dbus-proxy']) {
    assert.ok(depends.includes(want), `${want} in Depends: ${depends}`)
  }
  const listed = execFileSync('dpkg-deb', ['-c', deb], { encoding: 'utf8' })
  for (const want of ['./usr/bin/marlune', './usr/share/applications/com.marlune.app.desktop',
    './usr/share/metainfo/com.marlune.app.metainfo.xml', './usr/share/icons/hicolor/scalable/apps/com.marlune.app.svg',
    './usr/share/icons/hicolor/48x48/apps/com.marlune.app.png', './usr/share/man/man1/marlune.1.gz',
    './usr/share/doc/marlune/copyright', './usr/share/doc/marlune/changelog.gz']) {
    assert.match(listed, new RegExp(` ${want.replaceAll('.', '\\.')}$`, 'm'), want)
  }
  // The newest release the metainfo announces is the one packed.
  const meta = readFileSync(join(ROOT, 'data/com.marlune.app.metainfo.xml'), 'utf8')
  assert.equal(/<release version="([^"]+)"/.exec(meta)?.[1], version)
  // make deb ran lintian and failed on an error; its report is kept beside the package.
  const report = readFileSync(join(BUILD, 'deb/lintian.log'), 'utf8')
  assert.doesNotMatch(report, /^E: /m, report)
})

test('installed with apt-get: runs from /usr/bin hidden, is summoned, streams a reply, quits, and never checks for updates', { skip }, async () => {
  execFileSync('apt-get', ['install', ...APT, '--no-install-recommends', deb], { stdio: 'ignore', timeout: 900000 })
  files = execFileSync('dpkg', ['-L', 'marlune'], { encoding: 'utf8' }).trim().split('\n')
  assert.ok(files.includes(INSTALLED))
  assert.equal(execFileSync(INSTALLED, ['--version'], { encoding: 'utf8' }).trim(), `Marlune ${version}`)

  // Started as a login would: nothing shows; the desktop's key binding summons it.
  const home = makeHome(desktop.root, 'package')
  const env = { ...desktop.baseEnv, HOME: home.HOME, XDG_DATA_HOME: home.XDG_DATA_HOME,
    XDG_CONFIG_HOME: home.XDG_CONFIG_HOME, XDG_CACHE_HOME: home.XDG_CACHE_HOME, OPENAI_BASE_URL: provider.url }
  const child = spawn(INSTALLED, [], { env, stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  child.stdout.on('data', (d) => { out += d })
  child.stderr.on('data', (d) => { out += d })
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })))
  const visible = () => {
    try {
      return desktop.exec('xdotool', ['search', '--onlyvisible', '--name', `^${WINDOW_TITLE}$`]).trim().split('\n').map(Number)
    } catch { return [] } // xdotool exits 1 when nothing matches
  }
  try {
    await waitFor(() => out.includes('marlune:started'), { timeout: 30000, message: `the start-up mark in: ${out}` })
    assert.deepEqual(visible(), [])
    // A packaged copy leaves updates to the package manager.
    assert.match(out, /update check: off/)
    assert.equal(spawnSync(INSTALLED, ['--toggle'], { env, timeout: 15000 }).status, 0)
    await waitFor(() => visible().length === 1 && focusedWindow(desktop) === visible()[0], { message: 'the window summoned and focused' })
    assert.equal(spawnSync(INSTALLED, ['--quit'], { env, timeout: 15000 }).status, 0)
    assert.deepEqual(await exited, { code: 0, signal: null })
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL')
  }

  const app = await desktop.launch(makeHome(desktop.root, 'package-chat'), { OPENAI_BASE_URL: provider.url }, { binary: INSTALLED })
  try {
    assert.equal(app.pid() > 0, true)
    assert.equal(readFileSync(`/proc/${app.pid()}/cmdline`, 'utf8').split('\0')[0], INSTALLED)
    await openChat(app)
    await streamedReply(app, provider)
  } finally { await app.stop() }
})

test('purged: nothing of the package is left', { skip }, () => {
  assert.ok(files, 'the package was installed')
  execFileSync('apt-get', ['purge', ...APT, 'marlune'], { stdio: 'ignore', timeout: 600000 })
  assert.doesNotMatch(packageState(), /installed/)
  const left = files.filter((f) => {
    try { return !lstatSync(f).isDirectory() } catch { return false }
  })
  assert.deepEqual(left, [])
  // Folders that were the package's alone are gone too; shared ones (/usr/share/…) stay.
  for (const own of ['/usr/share/doc/marlune']) assert.ok(!existsSync(own), own)
  assert.ok(!readdirSync('/var/lib/dpkg/info').some((f) => f.startsWith('marlune.') || f.startsWith('marlune:')))
})
