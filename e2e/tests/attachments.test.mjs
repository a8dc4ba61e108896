// Pictures and files brought to the message box in the real program: a picture pasted from
// the X clipboard (set by xclip), pictures and files dropped on the window (the drop is made
// in the page with a DataTransfer: a real drag under Xvfb is not reproducible), what reaches
// the provider, what is refused, what the history keeps, what comes back after the page is
// ended while hidden, and how the box looks with pictures, light and dark.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { deflateSync } from 'node:zlib'
import { Key } from 'webdriverio'
import { Desktop, makeHome, waitFor } from '../lib/harness.mjs'
import { closeRequest, focusedWindow, mapState, windowId } from '../lib/desktop-tools.mjs'
import { startFakeProvider, respond, stream, sseChunks } from '../lib/fake-provider.mjs'

const API_KEY = 'sk-e2e-attach-' + Date.now()

let desktop, provider, home, app
const clipboardOwners = []

const go = (path) => app.browser.executeAsync((p, done) => { window.__marluneTestHooks.router.push(p).then(() => done()) }, path)
const messageBox = () => app.browser.$('textarea[placeholder="Send a message"]')
const button = (name) => app.browser.$(`[data-test="${name}"]`)
const idle = () => waitFor(() => button('send').isExisting(), { message: 'the send button back', timeout: 15000 })
const thumbnails = () => app.browser.execute(() => [...document.querySelectorAll('[data-test=attachment] img')].map((i) => i.src))

async function launch(env = {}) {
  const a = await desktop.launch(home, { OPENAI_BASE_URL: provider.url, ...env })
  await a.browser.url('marlune://localhost/')
  await waitFor(() => a.browser.$('textarea[placeholder="Send a message"]').isExisting(), { message: 'the chat view' })
  return a
}

before(async () => {
  desktop = await Desktop.start()
  provider = await startFakeProvider({ cors: false })
  home = makeHome(desktop.root, 'attach')
  app = await launch()
  assert.equal((await app.invoke('storeApiKey', { key: API_KEY })).ok, true)
  // The chat view reads the key when it opens.
  await go('/bots')
  await go('/')
  await waitFor(() => messageBox().isExisting(), { message: 'the chat view again' })
})

after(async () => {
  for (const p of clipboardOwners) if (p.exitCode === null) p.kill()
  await app?.stop()
  await provider?.stop()
  await desktop?.stop()
})

// --- pictures made here ------------------------------------------------------------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})
function crc32(buf) {
  let c = 0xffffffff
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length)
  out.writeUInt32BE(data.length, 0)
  out.write(type, 4, 'ascii')
  data.copy(out, 8)
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length)
  return out
}

/** An RGB PNG: a colour gradient, or noise no compression shrinks. */
function png(width, height, { noise = false } = {}) {
  const row = 1 + width * 3
  const raw = noise ? randomBytes(row * height) : Buffer.alloc(row * height)
  for (let y = 0; y < height; y++) {
    raw[y * row] = 0 // no filter
    if (noise) continue
    for (let x = 0; x < width; x++) {
      const i = y * row + 1 + x * 3
      raw[i] = (x * 255) / width
      raw[i + 1] = (y * 255) / height
      raw[i + 2] = 160
    }
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(width, 0)
  ihdr.writeUInt32BE(height, 4)
  ihdr.set([8, 2, 0, 0, 0], 8)
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: noise ? 0 : 6 })),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

/** Width and height from a PNG data URL, as its header says. */
function pngSize(url) {
  assert.match(url, /^data:image\/png;base64,/)
  const b = Buffer.from(url.slice(url.indexOf(',') + 1), 'base64')
  return [b.readUInt32BE(16), b.readUInt32BE(20)]
}

// A 1×1 GIF.
const GIF = Buffer.from('R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==', 'base64')

/** Owns the X clipboard with `bytes` of `type`, as a program copying a picture would. */
async function putOnClipboard(bytes, type) {
  const file = join(desktop.root, `clip-${Date.now()}`)
  writeFileSync(file, bytes)
  for (const p of clipboardOwners) if (p.exitCode === null) p.kill()
  const owner = spawn('xclip', ['-selection', 'clipboard', '-t', type, '-i', file, '-quiet'],
    { env: desktop.baseEnv, stdio: 'ignore' })
  clipboardOwners.push(owner)
  await waitFor(() => desktop.exec('xclip', ['-selection', 'clipboard', '-t', 'TARGETS', '-o']).includes(type),
    { message: 'the picture on the clipboard' })
}

/**
 * Drops files on the element that `selector` finds, as the engine does when the user drops
 * them: a drop event whose DataTransfer carries the files. Answers whether the page took it.
 */
function drop(selector, files) {
  return app.browser.execute((sel, list) => {
    const data = new DataTransfer()
    for (const f of list) {
      const bytes = Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0))
      data.items.add(new File([bytes], f.name, { type: f.type }))
    }
    const target = document.querySelector(sel)
    target.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true }))
    const event = new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true })
    target.dispatchEvent(event)
    return event.defaultPrevented
  }, selector, files.map((f) => ({ name: f.name, type: f.type ?? '', base64: Buffer.from(f.bytes).toString('base64') })))
}

const lastUserContent = () => provider.requests.at(-1).body.messages.at(-1).content

async function clearAll() {
  await idle()
  await button('clear').click()
  await messageBox().clearValue()
  for (const remove of await app.browser.$$('[data-test=attachment-remove]')) await remove.click()
  if (await button('attach-problem-dismiss').isExisting()) await button('attach-problem-dismiss').click()
}

test('a picture pasted with Ctrl+V is scaled to 2048 px, shown, and reaches the provider as an image part', async () => {
  await clearAll()
  await putOnClipboard(png(3000, 1000), 'image/png')
  await messageBox().click()
  await messageBox().setValue('What is this?')
  await app.browser.keys([Key.Ctrl, 'v'])
  await waitFor(async () => (await thumbnails()).length === 1, { message: 'the pasted picture attached', timeout: 20000 })
  assert.equal(await messageBox().getValue(), 'What is this?', 'the text stays as typed')
  assert.deepEqual(pngSize((await thumbnails())[0]), [2048, 683])

  const before = provider.requests.length
  provider.script(stream(sseChunks(['A gradient.'])))
  await button('send').click()
  await waitFor(() => provider.requests.length > before, { message: 'the request' })
  await idle()
  const content = lastUserContent()
  assert.deepEqual(content.map((p) => p.type), ['text', 'image_url'])
  assert.equal(content[0].text, 'What is this?')
  assert.deepEqual(pngSize(content[1].image_url.url), [2048, 683])
  // Shown in the user's message, and gone from the box.
  assert.deepEqual(await thumbnails(), [])
  const shown = await app.browser.execute(() =>
    [...document.querySelectorAll('[data-role=user] [data-test=message-image]')].map((i) => [i.naturalWidth, i.naturalHeight]))
  assert.deepEqual(shown, [[2048, 683]])

  // Copy writes a mark where the picture was.
  await button('copy').click()
  await waitFor(() => button('copy').getText().then((t) => t.includes('Copied')), { message: 'copied' })
  const copied = desktop.exec('xclip', ['-selection', 'clipboard', '-o'])
  assert.ok(copied.includes('[image]\nWhat is this?\nA gradient.\n'), copied)
  assert.ok(!copied.includes('base64'))
})

test('dropped pictures and a text file are taken; an oversized picture and a binary file are refused and change nothing', async () => {
  await clearAll()
  await messageBox().setValue('Compare:')
  assert.equal(await drop('#messages', [
    { name: 'dot.gif', type: 'image/gif', bytes: GIF },
    // Named and typed as text: the bytes say picture.
    { name: 'strip.txt', type: 'text/plain', bytes: png(64, 16) },
  ]), true)
  await waitFor(async () => (await thumbnails()).length === 2, { message: 'two dropped pictures' })
  assert.match((await thumbnails())[0], /^data:image\/gif;base64,/)

  const notes = 'A fence inside:\n```js\nlet x = 1\n```\n'
  await drop('textarea', [{ name: 'notes.md', type: 'text/markdown', bytes: Buffer.from(notes) }])
  await waitFor(async () => (await messageBox().getValue()).includes('notes.md'), { message: 'the text file in the box' })
  const withFile = `Compare:\n\n\`notes.md\`\n\n\`\`\`\`md\n${notes}\`\`\`\`\n`
  assert.equal(await messageBox().getValue(), withFile)

  await drop('#messages', [
    { name: 'noise.png', type: 'image/png', bytes: png(1400, 1400, { noise: true }) },
    { name: 'report.pdf', type: 'application/pdf', bytes: Buffer.concat([Buffer.from('%PDF-1.7\n'), Buffer.from([0xe2, 0xe3, 0xcf, 0xd3, 0, 0xff])]) },
  ])
  await waitFor(() => button('attach-problem').isExisting(), { message: 'the refusal' })
  const problem = await button('attach-problem-text').getText()
  assert.match(problem, /^noise\.png is 5\.6 MB; an image may be at most 5\.0 MB\.$/m)
  assert.match(problem, /^report\.pdf is not UTF-8 text; only images and text files can be dropped here\.$/m)
  assert.equal((await thumbnails()).length, 2)
  assert.equal(await messageBox().getValue(), withFile)
  assert.equal(await app.browser.getUrl(), 'marlune://localhost/', 'the page stays where it was')

  await app.screenshot('attach-box-light')

  const before = provider.requests.length
  provider.script(stream(sseChunks(['Two pictures.'])))
  await button('send').click()
  await waitFor(() => provider.requests.length > before, { message: 'the request' })
  await idle()
  const content = lastUserContent()
  assert.deepEqual(content.map((p) => p.type), ['text', 'image_url', 'image_url'])
  assert.equal(content[0].text, withFile)
  assert.equal(content[1].image_url.url, 'data:image/gif;base64,' + GIF.toString('base64'))
  assert.deepEqual(pngSize(content[2].image_url.url), [64, 16])
  // A message without pictures is still plain text.
  assert.equal(typeof provider.requests.at(-1).body.messages[0].content, 'string')
  await app.screenshot('attach-sent-light')
})

test('four pictures of nearly 5 MB each go through the host to the provider in one request, byte for byte', async () => {
  await clearAll()
  const big = [1, 2, 3, 4].map(() => png(1250, 1250, { noise: true }))
  assert.ok(big.every((b) => b.length > 4.4 * 1024 * 1024 && b.length < 5 * 1024 * 1024))
  // Handed to the page one at a time, then dropped together.
  await app.browser.execute(() => { window.__bigFiles = [] })
  for (const [i, bytes] of big.entries()) {
    await app.browser.execute((name, base64) => {
      window.__bigFiles.push(new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], name, { type: 'image/png' }))
    }, `noise-${i}.png`, bytes.toString('base64'))
  }
  await app.browser.execute(() => {
    const data = new DataTransfer()
    for (const f of window.__bigFiles) data.items.add(f)
    window.__bigFiles = null
    document.querySelector('#messages').dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }))
  })
  await waitFor(async () => (await thumbnails()).length === 4, { message: 'four pictures attached', timeout: 60000 })
  assert.equal(await button('attach-problem').isExisting(), false)

  const before = provider.requests.length
  provider.script(stream(sseChunks(['Noise.'])))
  await button('send').click()
  await waitFor(() => provider.requests.length > before, { message: 'the request', timeout: 60000 })
  await idle()
  const parts = lastUserContent()
  assert.equal(parts.length, 4)
  parts.forEach((p, i) => assert.ok(p.image_url.url === 'data:image/png;base64,' + big[i].toString('base64'), `picture ${i} whole`))
})

test('a model that refuses pictures gets the failure notice with a hint', async () => {
  await clearAll()
  await drop('#messages', [{ name: 'dot.gif', type: 'image/gif', bytes: GIF }])
  await waitFor(async () => (await thumbnails()).length === 1, { message: 'the picture attached' })
  provider.script(respond(400, { error: { message: 'Invalid content type. image_url is only supported by certain models.', type: 'invalid_request_error' } }))
  await button('send').click()
  await waitFor(() => button('notice').isExisting(), { message: 'the notice', timeout: 15000 })
  assert.match(await button('notice-text').getText(), /^400 Invalid content type\..* The chosen model may not accept images/)
})

test('the conversation and the message box with pictures in the dark form', async () => {
  await app.stop()
  app = await launch({ GTK_THEME: 'Adwaita:dark' })
  assert.equal(await app.browser.execute(() => matchMedia('(prefers-color-scheme: dark)').matches), true)
  await drop('#messages', [{ name: 'sent.png', type: 'image/png', bytes: png(800, 450) }])
  await waitFor(async () => (await thumbnails()).length === 1, { message: 'the picture attached' })
  await messageBox().setValue('What colours are these?')
  provider.script(stream(sseChunks(['Violet at the top, green below.'])))
  await button('send').click()
  await idle()
  await waitFor(() => app.browser.$('[data-test=message-image]').isExisting(), { message: 'the sent picture shown' })

  await drop('#messages', [
    { name: 'a.png', type: 'image/png', bytes: png(300, 200) },
    { name: 'b.png', type: 'image/png', bytes: png(120, 240) },
  ])
  await waitFor(async () => (await thumbnails()).length === 2, { message: 'two pictures' })
  await drop('#messages', [{ name: 'movie.mkv', bytes: Buffer.from([0x1a, 0x45, 0xdf, 0xa3, 0x9f, 0x42, 0x86, 0x81, 0x01, 0, 0xff]) }])
  await waitFor(() => button('attach-problem').isExisting(), { message: 'the refusal' })
  await messageBox().setValue('Which one is taller?')
  await app.screenshot('attach-box-dark')
})

/** Every file below `dir` whose bytes hold `needle`. */
function filesHolding(dir, needle) {
  const found = []
  const walk = (d) => {
    for (const entry of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, entry.name)
      if (entry.isDirectory()) walk(p)
      else if (entry.isFile() && readFileSync(p).includes(needle)) found.push(p)
    }
  }
  if (existsSync(dir)) walk(dir)
  return found
}

test('the history keeps a mark, never the picture; pictures sent and attached come back after the page is ended while hidden', async () => {
  await app.stop()
  const kept = makeHome(desktop.root, 'attach-kept')
  app = await desktop.launch(kept, { OPENAI_BASE_URL: provider.url, MARLUNE_RELEASE_AFTER_SECONDS: '2' })
  await app.browser.url('marlune://localhost/')
  await waitFor(() => messageBox().isExisting(), { message: 'the chat view' })
  assert.equal((await app.invoke('storeApiKey', { key: API_KEY })).ok, true)
  await go('/settings')
  const keep = button('history-switch')
  await keep.waitForExist()
  await keep.click()
  await waitFor(async () => (await keep.getAttribute('aria-checked')) === 'true', { message: 'history on' })
  await go('/')
  await waitFor(() => messageBox().isExisting(), { message: 'the chat view again' })

  const sent = png(200, 100)
  await drop('#messages', [{ name: 'sent.png', type: 'image/png', bytes: sent }])
  await waitFor(async () => (await thumbnails()).length === 1, { message: 'the picture attached' })
  await messageBox().setValue('Describe it')
  provider.script(stream(sseChunks(['A gradient.'])))
  await button('send').click()
  await idle()
  await waitFor(async () => (await app.invoke('history.list', { limit: 1 })).value.items.length === 1, { message: 'the conversation saved' })
  const [saved] = (await app.invoke('history.list', { limit: 1 })).value.items
  await waitFor(async () => (await app.invoke('history.open', { id: saved.id })).value.messages.at(-1).complete, { message: 'the reply saved whole' })
  const messages = (await app.invoke('history.open', { id: saved.id })).value.messages
  assert.deepEqual(messages.map((m) => [m.role, m.content]).slice(-2), [['user', '[image]\nDescribe it'], ['assistant', 'A gradient.']])
  // Not the picture, nor its text form, anywhere in the home.
  assert.deepEqual(filesHolding(kept.HOME, sent.toString('base64').slice(0, 64)), [])
  assert.deepEqual(filesHolding(kept.HOME, sent.subarray(0, 64)), [])

  // One more attached and not sent yet; then the window is hidden long enough.
  await drop('#messages', [{ name: 'dot.gif', type: 'image/gif', bytes: GIF }])
  await waitFor(async () => (await thumbnails()).length === 1, { message: 'the second picture attached' })
  const win = windowId(desktop)
  closeRequest(desktop, win)
  await waitFor(() => mapState(desktop, win) !== 'IsViewable', { message: 'the window hidden' })
  await waitFor(() => app.output.includes('the page was ended while the window is hidden'), { timeout: 20000, message: 'the page ended' })

  desktop.exec('xdotool', ['key', 'shift+ctrl+BackSpace'])
  await waitFor(() => mapState(desktop, win) === 'IsViewable' && focusedWindow(desktop) === win, { message: 'the window back' })
  await waitFor(() => app.output.includes('marlune:restored'), { timeout: 20000, message: 'the pages painted again' })
  await app.reconnect()
  const shown = await app.browser.execute(() => [...document.querySelectorAll('[data-test=message-image]')].map((i) => i.src))
  assert.deepEqual(shown, ['data:image/png;base64,' + sent.toString('base64')])
  assert.deepEqual(await thumbnails(), ['data:image/gif;base64,' + GIF.toString('base64')])

  // The conversation goes on with its picture.
  const before = provider.requests.length
  provider.script(stream(sseChunks(['A dot.'])))
  await messageBox().setValue('And this?')
  await button('send').click()
  await waitFor(() => provider.requests.length > before, { message: 'the request' })
  const users = provider.requests.at(-1).body.messages.filter((m) => m.role === 'user')
  assert.deepEqual(users.map((m) => m.content.map((p) => p.type)), [['text', 'image_url'], ['text', 'image_url']])
})
