// The update check of a bundle built with a throwaway key and a loopback endpoint, against a
// local update server: what it asks, what it installs, and how it restarts.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, readFileSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { Desktop, makeHome, sleep, waitFor } from '../lib/harness.mjs'
import {
  ARCH, MANIFEST_PATH, UPDATE_BINARY, binaryVersion, installBundle, makeBrokenRelease, makeFullRelease, makeRelease, openDialogs, pressButton, waitForDialog, sign, startA11yBus, startProgram,
  startUpdateServer, windowTitle,
} from '../lib/update-tools.mjs'

const QUESTION = 'A new version of Marlune is available! '
const RESTART = 'Ready to Restart'
const NEW = '0.3.1-beta.1'

let desktop, stopA11y, server, work, release, goodSig, badSig
before(async () => {
  desktop = await Desktop.start()
  stopA11y = await startA11yBus(desktop)
  server = await startUpdateServer()
  work = mkdtempSync(join(desktop.root, 'update-'))
  release = makeRelease(work, NEW)
  goodSig = sign(release)
  badSig = sign(release, { otherKey: true })
  server.files.set('/Marlune.tar.gz', release)
})
after(async () => {
  await server?.stop()
  await stopA11y?.()
  await desktop?.stop()
})

function manifest(version, signature = goodSig, extra = {}) {
  return { status: 200, body: { version, ...extra, platforms: {
    [`linux-${ARCH}`]: { url: `${server.base}/Marlune.tar.gz`, signature } } } }
}

/** A bundle in a fresh folder, started with `args`, after the server was set up. */
async function launch(answer, { marker = true, args = [] } = {}) {
  server.manifest = answer
  server.requests = []
  const home = makeHome(desktop.root)
  const bundle = installBundle(mkdtempSync(join(desktop.root, 'opt-')), { marker })
  const app = startProgram(desktop, home, join(bundle, 'marlune'), args)
  return { app, bundle }
}

const logged = (app, text) => waitFor(() => app.output.includes(text), { timeout: 20000, message: `"${text}" in the log` })

test('no update, or nothing newer: no dialog and no download', async () => {
  const cases = [
    [{ status: 204 }, 'no update available'],
    [manifest('0.3.0'), 'up to date'],
    [manifest('v0.3.0'), 'up to date'],
    [manifest('0.2.9'), 'up to date'],
  ]
  for (const [answer, line] of cases) {
    const { app, bundle } = await launch(answer)
    try {
      await logged(app, `update check: ${line}`)
      await sleep(500)
      assert.equal(server.requests.length, 1, JSON.stringify(server.requests))
      assert.equal(server.requests[0].path, '/linux/x86_64/current_version.json'.replace('x86_64', ARCH))
      assert.equal(server.requests[0].accept, 'application/json')
      assert.deepEqual(openDialogs(desktop), [])
      assert.equal(binaryVersion(join(bundle, 'marlune')), '0.3.0')
    } finally { await app.stop() }
  }
})

test('a newer pre-release is offered with the exact texts; "No" changes nothing', async () => {
  const { app, bundle } = await launch(manifest(`v${NEW}`, goodSig, { notes: 'Faster start.\nFewer bugs.' }))
  try {
    const d = await waitForDialog(desktop, app, QUESTION)
    assert.equal(windowTitle(desktop, 'A new version of'), QUESTION)
    assert.deepEqual(d.buttons.toSorted(), ['No', 'Yes'])
    assert.ok(d.labels.includes(`Marlune ${NEW} is now available -- you have 0.3.0.\n\nWould you like to install it now?` +
      '\n\nRelease Notes:\nFaster start.\nFewer bugs.'), JSON.stringify(d.labels))
    pressButton(desktop, QUESTION, 'No')
    await logged(app, 'declined')
    await sleep(500)
    assert.equal(server.requests.length, 1)
    assert.deepEqual(openDialogs(desktop), [])
    assert.equal(binaryVersion(join(bundle, 'marlune')), '0.3.0')
    assert.equal(app.child.exitCode, null)
  } finally { await app.stop() }
})

test('"Yes" with a signature from another key installs nothing and asks nothing more', async () => {
  const { app, bundle } = await launch(manifest(NEW, badSig))
  try {
    await waitForDialog(desktop, app, QUESTION)
    pressButton(desktop, QUESTION, 'Yes')
    await logged(app, 'refused the download')
    await sleep(1000)
    assert.deepEqual(server.requests.map((r) => [r.path, r.accept]), [
      [MANIFEST_PATH, 'application/json'],
      ['/Marlune.tar.gz', 'application/octet-stream']])
    assert.deepEqual(openDialogs(desktop), [])
    assert.equal(binaryVersion(join(bundle, 'marlune')), '0.3.0')
    assert.equal(app.child.exitCode, null)
  } finally { await app.stop() }
})

test('"Yes" with a good signature replaces the bundle; restart "Yes" starts the new version', async () => {
  const { app, bundle } = await launch(manifest(NEW), { args: ['--flag1', '--hide'] })
  try {
    await waitForDialog(desktop, app, QUESTION)
    pressButton(desktop, QUESTION, 'Yes')
    const d = await waitForDialog(desktop, app, RESTART)
    assert.equal(windowTitle(desktop, RESTART), RESTART)
    assert.ok(d.labels.includes('The installation was successful, do you want to restart the application now?'),
      JSON.stringify(d.labels))
    assert.equal(binaryVersion(join(bundle, 'marlune')), NEW)
    pressButton(desktop, RESTART, 'Yes')
    assert.deepEqual(await app.exit, { code: 0, signal: null })
    // The new executable, at the same path, got the same arguments.
    await waitFor(() => existsSync(join(bundle, 'started-with')), { message: 'the new version to start' })
    assert.equal(readFileSync(join(bundle, 'started-with'), 'utf8'), '--flag1\n--hide\n')
  } finally { await app.stop() }
})

test('restart "No": the old version keeps running and the next start is the new one', async () => {
  const { app, bundle } = await launch(manifest(NEW))
  try {
    await waitForDialog(desktop, app, QUESTION)
    pressButton(desktop, QUESTION, 'Yes')
    await waitForDialog(desktop, app, RESTART)
    pressButton(desktop, RESTART, 'No')
    await sleep(1000)
    assert.equal(app.child.exitCode, null)
    assert.ok(!existsSync(join(bundle, 'started-with')))
    assert.equal(binaryVersion(join(bundle, 'marlune')), NEW)
  } finally { await app.stop() }
})

test('an extraction failing half-way puts the old bundle back; the program keeps running', async () => {
  const broken = makeBrokenRelease(work, NEW)
  server.files.set('/Broken.tar.gz', broken)
  const answer = manifest(NEW, sign(broken))
  answer.body.platforms[`linux-${ARCH}`].url = `${server.base}/Broken.tar.gz`
  const { app, bundle } = await launch(answer)
  try {
    await waitForDialog(desktop, app, QUESTION)
    pressButton(desktop, QUESTION, 'Yes')
    await logged(app, 'installation failed, the previous version is back in place')
    await sleep(1000)
    assert.deepEqual(openDialogs(desktop), [])
    assert.equal(binaryVersion(join(bundle, 'marlune')), '0.3.0')
    assert.equal(readFileSync(join(bundle, '.marlune-bundle'), 'utf8'), 'Marlune bundle\nversion=0.3.0\n')
    assert.equal(app.child.exitCode, null)
  } finally { await app.stop() }
})

test('a copy that is not a bundle is never replaced and asks the server nothing', async () => {
  const { app, bundle } = await launch(manifest(NEW), { marker: false })
  try {
    await logged(app, 'is not a self-updating bundle')
    await sleep(500)
    assert.equal(server.requests.length, 0)
    assert.deepEqual(openDialogs(desktop), [])
    assert.equal(binaryVersion(join(bundle, 'marlune')), '0.3.0')
  } finally { await app.stop() }
})

test('an install killed while extracting, before the swap or right after it: the next start runs one whole version and cleans up', async () => {
  const full = makeFullRelease(work, NEW)
  server.files.set('/Full.tar.gz', full)
  const answer = manifest(NEW, sign(full))
  answer.body.platforms[`linux-${ARCH}`].url = `${server.base}/Full.tar.gz`
  const bigSize = statSync(join(work, `full-${NEW}`, 'Marlune', 'libbig.so')).size
  const programSize = statSync(UPDATE_BINARY).size
  // "extracting:3": the third block written, in the middle of the new executable.
  for (const [stopAt, expected] of [['extracting:3', 'old'], ['checked', 'old'], ['swapped', 'new']]) {
    server.manifest = answer
    const home = makeHome(desktop.root)
    const parent = mkdtempSync(join(desktop.root, 'opt-'))
    const bundle = installBundle(parent)
    const first = startProgram(desktop, home, join(bundle, 'marlune'), [], { MARLUNE_TEST_UPDATE_STOP_AT: stopAt })
    try {
      await waitForDialog(desktop, first, QUESTION)
      pressButton(desktop, QUESTION, 'Yes')
      assert.deepEqual(await first.exit, { code: null, signal: 'SIGKILL' }, first.output)
      assert.ok(readdirSync(parent).length > 1, `${stopAt}: the install left its folder beside the bundle`)
    } finally { await first.stop() }

    const again = startProgram(desktop, home, join(bundle, 'marlune'))
    try {
      await logged(again, 'update: removed the leftover')
      assert.deepEqual(readdirSync(parent), ['Marlune'], stopAt)
      const files = readdirSync(bundle).sort()
      const marker = readFileSync(join(bundle, '.marlune-bundle'), 'utf8')
      if (expected === 'old') {
        assert.deepEqual(files, ['.marlune-bundle', 'marlune'], stopAt)
        assert.equal(marker, 'Marlune bundle\nversion=0.3.0\n', stopAt)
      } else {
        assert.deepEqual(files, ['.marlune-bundle', 'libbig.so', 'marlune'], stopAt)
        assert.equal(marker, `Marlune bundle\nversion=${NEW}\n`, stopAt)
        assert.equal(statSync(join(bundle, 'libbig.so')).size, bigSize, stopAt)
      }
      assert.equal(statSync(join(bundle, 'marlune')).size, programSize, stopAt)
      assert.equal(again.child.exitCode, null, `${stopAt}: the program runs`)
    } finally { await again.stop() }
  }
})
