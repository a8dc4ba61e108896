// Only the API key lives in the keyring: with a keyring that never answers, or one with no
// collection to keep the key in, the program starts as usual, says on the settings page why
// the key cannot be kept, and everything else works.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { Desktop, makeHome, waitFor } from '../lib/harness.mjs'
import { startFakeProvider, respond } from '../lib/fake-provider.mjs'

const STARTING_FAILED = 'could not finish starting'

function pageTools(getApp) {
  const $ = (sel) => getApp().browser.$(sel)
  return {
    $,
    go: (path) => getApp().browser.executeAsync((p, done) => { window.__marluneTestHooks.router.push(p).then(() => done()) }, path),
    text: (sel) => getApp().browser.execute((s) => document.querySelector(s)?.innerText ?? null, sel),
    body: () => getApp().browser.execute(() => document.body.innerText),
  }
}

for (const { kind, problem, saveFailure } of [
  {
    kind: 'silent',
    problem: /^The system keyring did not answer within 2 seconds, so the API key could not be read\. Check that/,
    saveFailure: /^Could not save the API key: The system keyring did not answer in time, so the API key was not saved\./,
  },
  {
    kind: 'no-collection',
    problem: null,
    saveFailure: /^Could not save the API key: The API key was not saved: the system keyring has no default collection .* Create a default keyring/,
  },
]) {
  describe(`a keyring that is ${kind}`, () => {
    let desktop, provider, home, app
    const { $, go, text, body } = pageTools(() => app)
    const keysFile = () => join(home.appData, 'keys.json')

    before(async () => {
      desktop = await Desktop.start({ keyring: kind })
      provider = await startFakeProvider({ cors: false })
      home = makeHome(desktop.root, kind)
      app = await desktop.launch(home, { OPENAI_BASE_URL: provider.url })
      await app.browser.url('marlune://localhost/')
    })

    after(async () => {
      await app?.stop()
      await provider?.stop()
      await desktop?.stop()
    })

    test('the chat comes up; a send without a key says so and offers the key field', async () => {
      await waitFor(() => $('textarea[placeholder="Send a message"]').isExisting(), { timeout: 20000, message: 'the chat view' })
      assert.ok(!(await body()).includes(STARTING_FAILED))
      provider.script(respond(401, JSON.stringify({ error: { message: 'You did not provide an API key.' } }), { 'Content-Type': 'application/json' }))
      await $('textarea[placeholder="Send a message"]').setValue('Hello')
      await $('[data-test="send"]').click()
      await waitFor(async () => (await text('[data-test="notice-text"]')) !== null, { timeout: 20000, message: 'the notice' })
      const notice = await text('[data-test="notice-text"]')
      assert.match(notice, /^No API key is set\./)
      if (problem) assert.match(notice.slice('No API key is set. '.length), problem)
      assert.ok(await $('[data-test="notice-key-input"]').isExisting())
      // Sent once, with no key.
      assert.equal(provider.requests.length, 1)
      assert.match(provider.requests[0].headers.authorization ?? '', /^Bearer\s*$/)
    })

    test('the settings page says why the key cannot be kept, and the other settings save', async () => {
      await go('/settings')
      await waitFor(() => $('#settings-api-key').isExisting(), { timeout: 20000, message: 'the settings page' })
      if (problem) {
        assert.match(await text('[data-test="key-store-problem"]'), problem)
        assert.match(await text('[data-test="toast-text"]'), problem)
      } else {
        assert.equal(await text('[data-test="key-store-problem"]'), null)
      }

      await $('#settings-api-key').setValue('sk-not-kept')
      await $('[data-test="save-api-key"]').click()
      await waitFor(async () => saveFailure.test((await text('[data-test="toast-text"]')) ?? ''),
        { timeout: 90000, message: 'the save failure said' })
      // The field then shows what is kept: nothing.
      await waitFor(async () => (await $('#settings-api-key').getValue()) === '', { timeout: 20000, message: 'the field emptied' })
      // The toast keeps its long text inside its box.
      const fits = await app.browser.execute(() => {
        const p = document.querySelector('[data-test="toast-text"]')
        return p.scrollWidth <= p.clientWidth
      })
      assert.ok(fits, 'the toast text wraps')

      await $('#settings-base-url').setValue(provider.url)
      await $('[data-test="save-base-url"]').click()
      await waitFor(async () => (await text('[data-test="toast-text"]')) === 'Saved', { timeout: 90000, message: 'the address saved' })
      const keys = JSON.parse(readFileSync(keysFile(), 'utf8'))
      assert.equal(keys.baseUrl, provider.url)
      assert.equal(keys.apiKey, undefined)
      assert.ok(!readFileSync(keysFile(), 'utf8').includes('sk-not-kept'))
      assert.ok(existsSync(keysFile()))
    })
  })
}
