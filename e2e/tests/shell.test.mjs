// The program shell: frame, routes, error page, notifications, bridge and page serving.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, writeFileSync, symlinkSync, readFileSync, existsSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { Desktop, makeHome, waitFor, sleep } from '../lib/harness.mjs'

let desktop, home, app

before(async () => {
  desktop = await Desktop.start()
  home = makeHome(desktop.root)
  installLinkHandler(home)
  app = await desktop.launch(home)
  await app.browser.url('marlune://localhost/')
  await waitFor(() => app.browser.$('nav').isExisting(), { message: 'the frame' })
})

after(async () => {
  await app?.stop()
  await desktop?.stop()
})

const path = () => app.browser.execute(() => location.pathname)

// The desktop's default https handler in this HOME: a script that notes its argument and the
// rendering switches it was started with.
function installLinkHandler(h) {
  const apps = join(h.XDG_DATA_HOME, 'applications')
  mkdirSync(apps, { recursive: true })
  const script = join(h.HOME, 'handler.sh')
  writeFileSync(script, `#!/bin/sh\n{ echo "$1"; env | grep -E '^(GDK_GL|WEBKIT_DISABLE_[A-Z_]+|JSC_[A-Za-z]+)=' | sort; } > "${h.HOME}/opened.txt"\n`, { mode: 0o755 })
  writeFileSync(join(apps, 'e2e-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=E2E Browser\nExec=${script} %u\nMimeType=x-scheme-handler/https;\n`)
  mkdirSync(h.XDG_CONFIG_HOME, { recursive: true })
  writeFileSync(join(h.XDG_CONFIG_HOME, 'mimeapps.list'), '[Default Applications]\nx-scheme-handler/https=e2e-browser.desktop\n')
}

// Every regular file below `dir`, symbolic links not followed.
function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name)
    if (e.isDirectory()) return filesUnder(p)
    return e.isFile() ? [p] : []
  })
}
const activeEntries = () => app.browser.execute(() =>
  [...document.querySelectorAll('nav a[aria-current="page"]')].map((a) => a.textContent.trim()))

test('the frame renders with its sidebar, and the window has its title', async () => {
  assert.equal(await app.browser.getTitle(), 'Marlune - AI assistant')
  // The X window carries the same title.
  assert.match(desktop.exec('xdotool', ['search', '--name', '^Marlune - AI assistant$']), /^\d+/)
  const labels = await app.browser.execute(() => [...document.querySelectorAll('nav a')].map((a) => a.textContent.trim()))
  assert.deepEqual(labels, ['Chat', 'Bots', 'History', 'Settings'])
  await app.screenshot('frame')
})

test('sidebar navigation marks exactly the entry of the current route', async () => {
  const cases = [
    ['Bots', '/bots', ['Bots']],
    ['History', '/history', ['History']],
    ['Settings', '/settings', ['Settings']],
    ['Chat', '/', ['Chat']],
  ]
  for (const [label, want, active] of cases) {
    await app.browser.execute((l) => [...document.querySelectorAll('nav a')].find((a) => a.textContent.trim() === l).click(), label)
    await waitFor(async () => (await path()) === want, { message: `route ${want}` })
    assert.deepEqual(await activeEntries(), active, `on ${want}`)
  }
  await app.browser.execute(() => { history.pushState({}, '', '/assistants/new'); dispatchEvent(new PopStateEvent('popstate')) })
  await waitFor(async () => (await path()) === '/assistants/new')
  await waitFor(async () => (await activeEntries()).length === 0, { message: 'no active entry on /assistants/new' })
})

test('an unknown route shows the 404 page, and "Go back home" returns to the chat', async () => {
  await app.browser.execute(() => { history.pushState({}, '', '/no/such/page'); dispatchEvent(new PopStateEvent('popstate')) })
  await waitFor(() => app.browser.execute(() => document.body.innerText.includes('Page not found: /no/such/page')), { message: '404 text' })
  assert.ok(await app.browser.execute(() => document.body.innerText.includes('404')))
  await app.screenshot('not-found')
  await app.browser.execute(() => [...document.querySelectorAll('a')].find((a) => a.textContent.trim() === 'Go back home').click())
  await waitFor(async () => (await path()) === '/' && (await app.browser.$('nav').isExisting()), { message: 'frame back on /' })
})

// The 2000 ms timing itself is a fake-timer unit test (pages/tests/ui.test.ts); here the
// real page shows the toast and takes it down again.
test('showToast shows the latest text with its error icon, then hides it', async () => {
  await app.browser.execute(() => {
    window.__marluneTestHooks.showToast('First')
    window.__marluneTestHooks.showToast('Second', true)
  })
  const toast = () => app.browser.execute(() => {
    const el = document.querySelector('[role=status]')
    return el ? [el.textContent.includes('Second'), !!el.querySelector('svg.text-red-400')] : null
  })
  await waitFor(async () => (await toast())?.[0] === true, { message: 'second text shown' })
  assert.deepEqual(await toast(), [true, true], 'second text, with the error icon')
  await waitFor(async () => (await toast())?.[0] !== true, { timeout: 10000, message: 'toast hidden again' })
})

test('the bridge serves file operations inside the data folder and refuses the rest', async () => {
  const ok = (r) => { assert.equal(r.ok, true, r.error); return r.value }
  ok(await app.invoke('createDirectory', { path: '', baseDir: 'AppData', recursive: true }))
  assert.equal(ok(await app.invoke('pathExists', { path: 'e2e.txt', baseDir: 'AppData' })), false)
  ok(await app.invoke('writeFileContents', { path: 'e2e.txt', baseDir: 'AppData', contents: [...Buffer.from('héllo')] }))
  assert.equal(readFileSync(join(home.appData, 'e2e.txt'), 'utf8'), 'héllo')
  assert.equal(ok(await app.invoke('readFileText', { path: 'e2e.txt', baseDir: 'AppData' })), 'héllo')

  mkdirSync(join(home.appData, 'sub'), { recursive: true })
  writeFileSync(join(home.HOME, 'outside.txt'), 'secret')
  symlinkSync(join(home.HOME, 'outside.txt'), join(home.appData, 'link.txt'))
  for (const p of ['../outside.txt', '.hidden', 'sub/x.txt', 'link.txt', '/etc/passwd']) {
    const r = await app.invoke('readFileText', { path: p, baseDir: 'AppData' })
    assert.equal(r.ok, false, p)
    assert.match(r.error, /^path not allowed on the configured scope: /, p)
  }
  const w = await app.invoke('writeFileContents', { path: '../evil.txt', baseDir: 'AppData', contents: [65] })
  assert.equal(w.ok, false)
  assert.equal(existsSync(join(home.XDG_DATA_HOME, 'evil.txt')), false)
})

test('a link opens in the desktop handler, which does not inherit the view rendering switches nor the script engine options', async () => {
  const url = 'https://example.com/docs?q=1'
  assert.equal((await app.invoke('openLink', { url })).ok, true)
  const opened = join(home.HOME, 'opened.txt')
  await waitFor(() => existsSync(opened) && readFileSync(opened, 'utf8').includes('\n'), { message: 'the handler ran' })
  assert.equal(readFileSync(opened, 'utf8'), url + '\n')
})

test('refused operations: a link that fails the pattern and a command outside the allow-list', async () => {
  const link = await app.invoke('openLink', { url: 'mailto:?subject=hi' })
  assert.deepEqual(link, { id: link.id, ok: false, error: 'Scoped command argument at position 0 was found, but failed regex validation ^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+' })
  const other = await app.invoke('runProgram', { cmd: 'sh' })
  assert.equal(other.ok, false)
  assert.match(other.error, /allow-list/)
  assert.deepEqual((await app.invoke('appVersion')).value, '0.3.0')
})

test('every operation the pages invoke is on the host', async () => {
  const source = readFileSync(new URL('../../pages/src/host/index.ts', import.meta.url), 'utf8')
  const calls = /\binvoke(?:<.*?>)?\(\s*'([^']+)'/g
  const names = [...source.matchAll(calls)].map((m) => m[1])
  // Every call was understood: a call written another way would slip past the check.
  assert.equal(names.length, source.match(/\binvoke\s*[<(]/g).length)
  assert.ok(names.includes('sql.select') && names.includes('pageState.take'), names.join())
  for (const name of names) {
    // Arguments that are not an object are refused before the operation runs, but only
    // after the name has been found in the table; an unknown name fails as "not in the allow-list".
    const r = await app.invoke(name, [])
    assert.deepEqual(r, { id: r.id, ok: false, error: `arguments of \`${name}\` must be an object` }, name)
  }
})

test('the API key round-trips through the real keyring and never lands in a file', async () => {
  const key = 'sk-e2e-' + Date.now()
  assert.equal((await app.invoke('storeApiKey', { key })).ok, true)
  assert.equal((await app.invoke('loadApiKey')).value, key)
  assert.equal(desktop.exec('secret-tool', ['lookup', 'service', 'com.marlune.app', 'account', 'api-key']), key)
  // While it is stored, no file anywhere in the program's HOME holds it.
  const holders = filesUnder(home.HOME).filter((f) => {
    try { return readFileSync(f).includes(key) } catch (e) { if (e.code === 'ENOENT') return false; throw e }
  })
  assert.deepEqual(holders, [])
  assert.equal((await app.invoke('storeApiKey', { key: '' })).ok, true)
  assert.equal((await app.invoke('loadApiKey')).value, '')
})

test('a reload on /settings serves the shell again, and assets carry their content types', async () => {
  await app.browser.execute(() => { history.pushState({}, '', '/settings'); dispatchEvent(new PopStateEvent('popstate')) })
  await app.browser.refresh()
  await waitFor(() => app.browser.$('nav').isExisting(), { message: 'frame after reload' })
  // The shell came from its copy under the route (the start-up sequence then goes to "/").
  const types = await app.browser.executeAsync((done) => {
    const script = document.querySelector('script[type=module]').src
    Promise.all([script, '/avatars/256-3.webp', '/.vite/manifest.json'].map((u) =>
      fetch(u, { cache: 'no-store' }).then((r) => [r.status, r.headers.get('content-type'), r.headers.get('access-control-allow-origin')])))
      .then(done, (e) => done(String(e)))
  })
  assert.deepEqual(types, [
    [200, 'text/javascript', 'marlune://localhost'],
    [200, 'image/webp', 'marlune://localhost'],
    [200, 'application/json', 'marlune://localhost'],
  ])
  assert.match(app.output, /Asset `settings` not found; fallback to settings\.html/)
})
