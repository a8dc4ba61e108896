// The chat against an OpenAI-compatible server that nobody here wrote (mock-llm from the npm
// registry, run locally): it sends no CORS headers, so the reply can only come through the host.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'
import { Desktop, makeHome, waitFor, freePort } from '../lib/harness.mjs'

let desktop, server, app, base

before(async () => {
  desktop = await Desktop.start()
  const dir = join(desktop.root, 'mock-llm')
  mkdirSync(dir)
  // Small pieces with pauses, so the reply arrives in many reads. The default rules echo
  // the last user message.
  writeFileSync(join(dir, 'mock-llm.yaml'), 'streaming:\n  chunkSize: 6\n  chunkIntervalMs: 40\n')
  const main = join(dirname(createRequire(import.meta.url).resolve('@dwmkerr/mock-llm/package.json')), 'dist/main.js')
  const port = await freePort()
  server = spawn(process.execPath, [main], { cwd: dir, env: { PATH: process.env.PATH, HOST: '127.0.0.1', PORT: String(port) }, stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  server.stdout.on('data', (d) => { out += d })
  server.stderr.on('data', (d) => { out += d })
  await waitFor(() => out.includes('server running'), { message: `mock-llm to start (${out})` })
  base = `http://127.0.0.1:${port}/v1`
  app = await desktop.launch(makeHome(desktop.root, 'real'), { OPENAI_BASE_URL: base })
  await app.browser.url('marlune://localhost/')
  await waitFor(() => app.browser.$('textarea[placeholder="Send a message"]').isExisting(), { message: 'the chat view' })
})

after(async () => {
  await app?.stop()
  if (server && server.exitCode === null) {
    const gone = new Promise((r) => server.once('exit', r))
    server.kill('SIGTERM')
    await gone
  }
  await desktop?.stop()
})

test('a streamed reply from mock-llm is shown as it arrives', async () => {
  const preflight = await fetch(base + '/chat/completions', {
    method: 'OPTIONS', headers: { Origin: 'marlune://localhost', 'Access-Control-Request-Method': 'POST' },
  })
  assert.equal(preflight.headers.get('access-control-allow-origin'), null, 'the server allows no cross-origin requests')

  await app.browser.execute(() => {
    window.__texts = []
    new MutationObserver(() => {
      const box = [...document.querySelectorAll('#messages > [data-role="assistant"]')].at(-1)
      if (box && box.innerText.trim() !== window.__texts.at(-1)) window.__texts.push(box.innerText.trim())
    }).observe(document.getElementById('messages'), { childList: true, subtree: true, characterData: true })
  })
  const question = 'Echo this sentence back to me, a few characters at a time, please.'
  await app.browser.$('textarea[placeholder="Send a message"]').setValue(question)
  await app.browser.$('[data-test="send"]').click()
  await waitFor(async () => (await app.browser.$('[data-test="send"]').isExisting()) &&
    (await app.browser.execute(() => window.__texts.at(-1))) === question, { message: 'the echoed reply', timeout: 20000 })
  const texts = await app.browser.execute(() => window.__texts)
  assert.ok(texts.filter((t) => t !== '' && t !== question).length >= 3, `shown in pieces: ${JSON.stringify(texts)}`)
  assert.ok(texts.every((t) => question.startsWith(t)), 'each state a beginning of the reply')
  await app.screenshot('real-server-reply')
})
