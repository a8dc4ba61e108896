// Settings file, credential store and the assistant database, as the real program leaves them.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs'
import { join } from 'node:path'
import { Desktop, makeHome, waitFor } from '../lib/harness.mjs'

let desktop
before(async () => { desktop = await Desktop.start() })
after(async () => { await desktop?.stop() })

const SEED_ORDER = ['Astrologer', 'ChatGPT', 'DIY Expert', 'Essay Writer', 'Grammar Check', 'Historian',
  'Personal Trainer', 'Proofreader', 'Social Media Influencer']

// secret-tool exits non-zero when there was nothing to clear.
function clearKey() {
  try { desktop.exec('secret-tool', ['clear', 'service', 'com.marlune.app', 'account', 'api-key']) } catch { /* none */ }
}

async function start(home) {
  const app = await desktop.launch(home)
  await app.browser.url('marlune://localhost/')
  await waitFor(() => app.browser.$('nav').isExisting(), { message: 'the frame' })
  return app
}

async function select(app, query, values = []) {
  const r = await app.invoke('sql.select', { db: 'sqlite:marlune.db', query, values })
  assert.equal(r.ok, true, r.error)
  return r.value
}

async function waitForSeeds(app) {
  return waitFor(async () => {
    const r = await app.invoke('sql.select', { db: 'sqlite:marlune.db', query: 'SELECT name FROM bots ORDER BY name', values: [] })
    return r.ok && r.value.length >= 9 ? r.value.map((x) => x.name) : null
  }, { message: 'seeded database' })
}

test('first start writes the default settings file and seeds the database', async () => {
  const home = makeHome(desktop.root, 'first')
  const app = await start(home)
  try {
    const keys = join(home.appData, 'keys.json')
    await waitFor(() => existsSync(keys), { message: 'keys.json' })
    assert.equal(readFileSync(keys, 'utf8'), '{"shortcut":"Shift+Control+Backspace","launchOnStart":true}')
    assert.deepEqual(await waitForSeeds(app), SEED_ORDER)
    const chat = await select(app, 'SELECT * FROM bots WHERE guid = $1', ['b94a0b73-d193-4be9-ad1d-41e4aeeb38c2'])
    assert.deepEqual(chat, [{ guid: 'b94a0b73-d193-4be9-ad1d-41e4aeeb38c2', name: 'ChatGPT',
      prompt: 'You are a helpful assistant', avatar: '256-3.webp', enabled: 1 }])
    const wal = await select(app, 'PRAGMA journal_mode')
    assert.deepEqual(wal, [{ journal_mode: 'wal' }])

    // Rename one seed and delete another; the next start keeps the rename and restores the deletion.
    await app.invoke('sql.execute', { db: 'sqlite:marlune.db', query: 'UPDATE bots SET name = $1 WHERE guid = $2', values: ['Tutor', '8af20942-d4b7-4de3-b948-d557c82bf70b'] })
    await app.invoke('sql.execute', { db: 'sqlite:marlune.db', query: 'DELETE FROM bots WHERE guid = $1', values: ['b94a0b73-d193-4be9-ad1d-41e4aeeb38c2'] })
  } finally {
    await app.stop()
  }
  const again = await start(home)
  try {
    const names = await waitForSeeds(again)
    assert.ok(names.includes('Tutor') && !names.includes('Grammar Check'), names.join())
    assert.ok(names.includes('ChatGPT'))
    assert.match(again.output, /error returned from database: \(code: 1555\) UNIQUE constraint failed: bots\.guid/)
  } finally {
    await again.stop()
  }
})

test('an old settings file with apiKey: the key moves into the keyring and out of the file', async () => {
  const home = makeHome(desktop.root, 'migrate')
  mkdirSync(home.appData, { recursive: true })
  const keys = join(home.appData, 'keys.json')
  writeFileSync(keys, '{"apiKey":"sk-old-file-key","shortcut":"Shift+Control+Backspace","launchOnStart":false,"theme":"dark"}')
  clearKey()
  const app = await start(home)
  try {
    await waitFor(() => !readFileSync(keys, 'utf8').includes('apiKey'), { message: 'apiKey removed from the file' })
    assert.equal(readFileSync(keys, 'utf8'), '{"shortcut":"Shift+Control+Backspace","launchOnStart":false,"theme":"dark"}')
    assert.equal(desktop.exec('secret-tool', ['lookup', 'service', 'com.marlune.app', 'account', 'api-key']), 'sk-old-file-key')
  } finally {
    await app.stop()
    clearKey()
  }
})

test('a settings file that is not JSON is left byte for byte, and start-up stops before the database', async () => {
  const home = makeHome(desktop.root, 'broken')
  mkdirSync(home.appData, { recursive: true })
  const keys = join(home.appData, 'keys.json')
  const broken = '{"shortcut": "Shift+Control+Backspace", oops\n'
  writeFileSync(keys, broken)
  const app = await start(home)
  try {
    await waitFor(() => /JSON/i.test(app.output), { message: 'the parse failure on the console' })
    assert.equal(readFileSync(keys, 'utf8'), broken)
    assert.equal(existsSync(join(home.appData, 'marlune.db')), false)
  } finally {
    await app.stop()
  }
})
