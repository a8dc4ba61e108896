// One streamed reply seen through the page, for the suites that run the program in another
// form or on another display (the installed package, Wayland): the API key stored through
// the bridge, a message sent, the first half of the reply shown while the provider holds the
// rest back, then the whole reply.
import assert from 'node:assert/strict'
import { waitFor } from './harness.mjs'

const event = (text) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: text } }] })}\n\n`

const messageBox = (app) => app.browser.$('textarea[placeholder="Send a message"]')
const go = (app, path) => app.browser.executeAsync((p, done) => { window.__marluneTestHooks.router.push(p).then(() => done()) }, path)
const lastReply = (app) => app.browser.execute(() =>
  [...document.querySelectorAll('#messages > [data-role="assistant"]')].at(-1)?.innerText.trim() ?? null)

/** Opens the chat with an API key stored; `app` comes from Desktop.launch(). */
export async function openChat(app) {
  await app.browser.url('marlune://localhost/')
  await waitFor(() => messageBox(app).isExisting(), { message: 'the chat view' })
  assert.equal((await app.invoke('storeApiKey', { key: `sk-e2e-${Date.now()}` })).ok, true)
  // The chat view reads the key when it opens.
  await go(app, '/bots')
  await waitFor(async () => !(await messageBox(app).isExisting()), { message: 'the chat view gone' })
  await go(app, '/')
  await waitFor(() => messageBox(app).isExisting(), { message: 'the chat view again' })
}

/** Sends `question`; the reply must show its first part before the provider sends the rest. */
export async function streamedReply(app, provider, question = 'Are you there?') {
  let release
  const released = new Promise((r) => { release = r })
  provider.script(async (ctx) => {
    ctx.res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' })
    ctx.res.write(event('Yes, '))
    await Promise.race([released, ctx.closed])
    if (ctx.isClosed()) return
    ctx.res.end(event('I am **here**.') + 'data: [DONE]\n\n')
  })
  const sent = provider.requests.length
  await messageBox(app).setValue(question)
  await app.browser.$('[data-test="send"]').click()
  try {
    await waitFor(async () => (await lastReply(app)) === 'Yes,', { timeout: 15000, message: 'the first part of the reply' })
  } finally { release() }
  await waitFor(async () => (await lastReply(app)) === 'Yes, I am here.', { timeout: 15000, message: 'the whole reply' })
  assert.equal(await app.browser.execute(() =>
    [...document.querySelectorAll('#messages > [data-role="assistant"] strong')].at(-1)?.textContent), 'here')
  assert.equal(provider.requests[sent].body.messages.at(-1).content, question)
}
