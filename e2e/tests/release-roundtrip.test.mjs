// A release made the way a maintainer makes one, installed by the release before it: release
// N and N+1 built from this tree in their own build dir (the version, the update endpoint and
// the public key are build options), each packed by `make bundle`, N+1 signed with the
// `minisign` command and a key made for this run, its manifest served on loopback. Release N
// is unpacked into a folder as a user would and started from there; it offers N+1, installs
// it and restarts as N+1. Another key's signature and an old archive under a new version's
// manifest install nothing.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, statSync } from 'node:fs'
import { createHash } from 'node:crypto'
import http from 'node:http'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { BINARY, Desktop, freePort, makeHome, sleep, waitFor } from '../lib/harness.mjs'
import { ARCH, openDialogs, pressButton, startA11yBus, startProgram, waitForDialog } from '../lib/update-tools.mjs'
import { processTable } from '../lib/processes.mjs'

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
const BUILD = resolve(dirname(BINARY), '../../..')
// Kept between runs, so that a later run compiles only what the new key and port change.
const RELEASE_BUILD = join(BUILD, 'release-e2e')
const QUESTION = 'A new version of Marlune is available! '
const RESTART = 'Ready to Restart'

let desktop, stopA11y, server, work, current, next, archives, signatures

/** The next patch release after `version` (a pre-release suffix is dropped). */
function nextVersion(version) {
  const [major, minor, patch] = version.split('-')[0].split('.').map(Number)
  return `${major}.${minor}.${patch + 1}`
}

/** `make bundle` in the release build dir with the given cmake options; the archive's path. */
function makeBundle(version, cmakeFlags) {
  const out = execFileSync('make', ['-s', '-C', ROOT, 'bundle', `BUILD_DIR=${RELEASE_BUILD}`,
    `CMAKE_FLAGS=${cmakeFlags.join(' ')}`], { encoding: 'utf8', timeout: 3600000 })
  const archive = /^bundle: (\S+)$/m.exec(out)?.[1]
  assert.equal(archive, join(RELEASE_BUILD, `Marlune-${version}-linux-${ARCH}.tar.gz`), out)
  // Set aside: the next build in the same dir makes its own.
  const kept = join(work, `Marlune-${version}-linux-${ARCH}.tar.gz`)
  copyFileSync(archive, kept)
  return kept
}

/** minisign's signature file of `file`, base64 as the manifest carries it. */
function sign(file, key, tag) {
  execFileSync('minisign', ['-S', '-s', key, '-m', file, '-x', `${file}.${tag}.minisig`, '-t', `Marlune release ${tag}`])
  return readFileSync(`${file}.${tag}.minisig`).toString('base64')
}

function makeKey(dir) {
  mkdirSync(dir, { recursive: true })
  execFileSync('minisign', ['-G', '-W', '-f', '-p', join(dir, 'release.pub'), '-s', join(dir, 'release.key')], { stdio: 'ignore' })
  return { pub: join(dir, 'release.pub'), key: join(dir, 'release.key') }
}

before(async () => {
  desktop = await Desktop.start()
  work = mkdtempSync(join(desktop.root, 'release-'))
  const key = makeKey(join(work, 'key'))
  const otherKey = makeKey(join(work, 'other-key'))

  const port = await freePort()
  server = { manifest: null, requests: [] }
  server.http = http.createServer((req, res) => {
    server.requests.push(req.url)
    if (req.url === '/current_version.json' && server.manifest) {
      res.writeHead(200, { 'content-type': 'application/json' })
      res.end(JSON.stringify(server.manifest))
    } else if (req.url.startsWith('/download/') && archives.has(req.url.slice(10))) {
      res.writeHead(200, { 'content-type': 'application/octet-stream' })
      res.end(readFileSync(archives.get(req.url.slice(10))))
    } else {
      res.writeHead(404)
      res.end()
    }
  })
  await new Promise((r) => server.http.listen(port, '127.0.0.1', r))
  server.base = `http://127.0.0.1:${port}`

  current = readFileSync(join(BUILD, 'version.txt'), 'utf8').trim()
  next = nextVersion(current)
  const pubkey = readFileSync(key.pub).toString('base64')
  archives = new Map()
  archives.set('current.tar.gz', makeBundle(current, [`-DMARLUNE_VERSION=${current}`, '-DMARLUNE_BUILD_TESTS=OFF',
    `-DMARLUNE_UPDATE_ENDPOINT=${server.base}/current_version.json`, `-DMARLUNE_UPDATE_PUBKEY=${pubkey}`]))
  // The next release: only the version changes; the endpoint and the key stay as configured.
  archives.set('next.tar.gz', makeBundle(next, [`-DMARLUNE_VERSION=${next}`]))
  signatures = {
    next: sign(archives.get('next.tar.gz'), key.key, 'next'),
    nextOtherKey: sign(archives.get('next.tar.gz'), otherKey.key, 'other'),
    current: sign(archives.get('current.tar.gz'), key.key, 'current'),
  }
  stopA11y = await startA11yBus(desktop)
})

after(async () => {
  await new Promise((r) => (server?.http ? server.http.close(r) : r()))
  await stopA11y?.()
  await desktop?.stop()
})

function manifest(version, file, signature) {
  return { version, notes: `Marlune ${version}.`, pub_date: '2026-12-16T12:00:00Z',
    platforms: { [`linux-${ARCH}`]: { url: `${server.base}/download/${file}`, signature } } }
}

/** Every file under `dir` with its mode and a hash of its content. */
function tree(dir, base = dir) {
  return readdirSync(dir, { withFileTypes: true }).sort((a, b) => a.name.localeCompare(b.name)).flatMap((e) => {
    const p = join(dir, e.name)
    if (e.isDirectory()) return tree(p, base)
    const hash = createHash('sha256').update(readFileSync(p)).digest('hex')
    return [`${p.slice(base.length + 1)} ${(statSync(p).mode & 0o777).toString(8)} ${hash}`]
  })
}

/** The archive unpacked into a fresh folder, as a user installs a release. */
function unpack(archive) {
  const opt = mkdtempSync(join(desktop.root, 'opt-'))
  execFileSync('tar', ['-xzf', archive, '-C', opt])
  assert.deepEqual(readdirSync(opt), ['Marlune'])
  return { opt, bundle: join(opt, 'Marlune'), exe: join(opt, 'Marlune', 'marlune') }
}

/** The processes in process group `pgid` running `exe` (the program, not its helpers). */
function programsInGroup(pgid, exe) {
  return processTable().filter((p) => {
    try { return p.pgrp === pgid && readlinkSync(`/proc/${p.pid}/exe`) === exe } catch { return false }
  }).map((p) => p.pid)
}


test('the bundles: named after the bare version, marked with it, whatever --version prints', () => {
  for (const [file, version] of [['current.tar.gz', current], ['next.tar.gz', next]]) {
    const archive = archives.get(file)
    assert.equal(archive.split('/').pop(), `Marlune-${version}-linux-${ARCH}.tar.gz`)
    const { bundle, exe } = unpack(archive)
    assert.equal(readFileSync(join(bundle, '.marlune-bundle'), 'utf8').split('\n').find((l) => l.startsWith('version=')),
      `version=${version}`)
    assert.equal(execFileSync(exe, ['--version'], { encoding: 'utf8' }).trim(), `Marlune ${version}`)
    assert.deepEqual(tree(bundle).map((l) => l.split(' ').slice(0, 2).join(' ')), [
      '.marlune-bundle 644', 'com.marlune.app.desktop 644', 'icons/hicolor/512x512/apps/com.marlune.app.png 644', 'marlune 755'])
  }
})

test('release N installs N+1 from its signed manifest and restarts as N+1', async () => {
  server.manifest = manifest(next, 'next.tar.gz', signatures.next)
  server.requests = []
  const { opt, bundle, exe } = unpack(archives.get('current.tar.gz'))
  const app = startProgram(desktop, makeHome(desktop.root, 'roundtrip'), exe)
  try {
    const question = await waitForDialog(desktop, app, QUESTION)
    assert.ok(question.labels.includes(`Marlune ${next} is now available -- you have ${current}.\n\n` +
      `Would you like to install it now?\n\nRelease Notes:\nMarlune ${next}.`), JSON.stringify(question.labels))
    pressButton(desktop, QUESTION, 'Yes')
    await waitForDialog(desktop, app, RESTART)
    // On disk before the restart: exactly the new release, and nothing left beside it.
    const { bundle: fresh } = unpack(archives.get('next.tar.gz'))
    assert.deepEqual(tree(bundle), tree(fresh))
    assert.deepEqual(readdirSync(opt), ['Marlune'])
    pressButton(desktop, RESTART, 'Yes')
    assert.deepEqual(await app.exit, { code: 0, signal: null })

    // The restarted program is N+1: it asks the server again and finds itself up to date.
    const [pid] = await waitFor(() => { const p = programsInGroup(app.child.pid, exe); return p.length === 1 && p },
      { timeout: 20000, message: 'the restarted program' })
    assert.equal(execFileSync(`/proc/${pid}/exe`, ['--version'], { encoding: 'utf8' }).trim(), `Marlune ${next}`)
    await waitFor(() => app.output.includes('update check: up to date'), { timeout: 30000, message: `"up to date" in ${app.output}` })
    assert.deepEqual(server.requests, ['/current_version.json', '/download/next.tar.gz', '/current_version.json'])
  } finally {
    // The first process has ended; the restarted one is still in its process group.
    try { process.kill(-app.child.pid, 'SIGKILL') } catch { /* all gone */ }
    await waitFor(() => programsInGroup(app.child.pid, exe).length === 0, { message: 'the restarted program gone' })
    await app.stop()
  }
})

test('another key\'s signature, or release N\'s archive under N+1\'s manifest: nothing installed', async () => {
  for (const [name, file, signature] of [
    ['another key', 'next.tar.gz', signatures.nextOtherKey],
    ['replayed archive', 'current.tar.gz', signatures.current],
  ]) {
    server.manifest = manifest(next, file, signature)
    server.requests = []
    const { opt, bundle, exe } = unpack(archives.get('current.tar.gz'))
    const before = tree(bundle)
    const app = startProgram(desktop, makeHome(desktop.root, 'refused'), exe)
    try {
      await waitForDialog(desktop, app, QUESTION)
      pressButton(desktop, QUESTION, 'Yes')
      await waitFor(() => app.output.includes('refused the download'), { timeout: 30000, message: `${name}: the refusal in ${app.output}` })
      await sleep(1000)
      assert.deepEqual(openDialogs(desktop), [], name)
      assert.deepEqual(tree(bundle), before, name)
      assert.deepEqual(readdirSync(opt), ['Marlune'], name)
      assert.equal(app.child.exitCode, null, name)
      assert.deepEqual(server.requests, ['/current_version.json', `/download/${file}`], name)
    } finally {
      await app.stop()
    }
  }
})
