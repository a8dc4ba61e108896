// Hostile content and requests against the real program: a reply that tries to cover the
// window or make the page load remote images, a request nested too deeply, a request path
// that tries to forge log lines, and a FIFO in place of the settings file.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { Desktop, makeHome, waitFor, sleep } from '../lib/harness.mjs'
import { clickReal } from '../lib/desktop-tools.mjs'
import { startFakeProvider, stream, sseChunks } from '../lib/fake-provider.mjs'

// A 1x1 PNG.
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64')

let desktop, provider, images, imageUrl, app
const imageRequests = []
const imageCookies = []

before(async () => {
  desktop = await Desktop.start()
  provider = await startFakeProvider()
  images = createServer((req, res) => {
    imageRequests.push(req.url)
    imageCookies.push(req.headers.cookie ?? null)
    if (req.url.startsWith('/page')) {
      // Says it is an image; it is a page that would run in our own origin.
      res.writeHead(200, { 'Content-Type': 'image/png' })
      res.end('<html><script>parent.__ran = true</script></html>')
      return
    }
    res.writeHead(200, { 'Content-Type': 'image/png', 'Set-Cookie': 'track=1' })
    res.end(PIXEL)
  })
  await new Promise((r) => images.listen(0, '127.0.0.1', r))
  imageUrl = `http://127.0.0.1:${images.address().port}`

  const home = makeHome(desktop.root, 'hostile')
  app = await desktop.launch(home, { OPENAI_BASE_URL: provider.url })
  await app.browser.url('marlune://localhost/')
  const chat = () => app.browser.$('textarea[placeholder="Send a message"]')
  await waitFor(() => chat().isExisting(), { message: 'the chat view' })
  assert.equal((await app.invoke('storeApiKey', { key: 'sk-e2e-hostile' })).ok, true)
  // The view reads the key when it opens: open it again.
  const go = (path) => app.browser.executeAsync((p, done) => { window.__marluneTestHooks.router.push(p).then(() => done()) }, path)
  await go('/bots')
  await waitFor(async () => !(await chat().isExisting()), { message: 'the chat view gone' })
  await go('/')
  await waitFor(() => chat().isExisting(), { message: 'the chat view again' })
})

after(async () => {
  await app?.stop()
  await provider?.stop()
  await new Promise((r) => (images ? images.close(r) : r()))
  await desktop?.stop()
})


test('a reply cannot cover the window, and its remote images load only on a click', async () => {
  const reply = [
    'Look: <code class="language-x fixed inset-0 z-50 bg-white">cover</code> [under](https://example.com/)',
    '',
    `![chart](${imageUrl}/md.png?q=the%20conversation "Chart") and <img src="${imageUrl}/raw.png" alt="raw">`,
    '',
    '![own](/avatars/256-3.webp)',
  ].join('\n')
  provider.script(stream(sseChunks([reply.slice(0, 40), reply.slice(40)]), { delayMs: 50 }))
  await app.browser.$('textarea[placeholder="Send a message"]').setValue('Show me')
  await app.browser.$('[data-test="send"]').click()
  await waitFor(() => app.browser.$('[data-test="send"]').isExisting(), { message: 'the reply done', timeout: 15000 })

  // Every element of the reply lies inside its box; the code keeps one language class.
  const layout = await app.browser.execute(() => {
    const box = [...document.querySelectorAll('#messages > [data-role="assistant"]')].at(-1)
    const r = box.getBoundingClientRect()
    const outside = [...box.querySelectorAll('*')].filter((el) => {
      const e = el.getBoundingClientRect()
      return e.left < r.left - 1 || e.top < r.top - 1 || e.right > r.right + 1 || e.bottom > r.bottom + 1
    }).map((el) => el.outerHTML.slice(0, 80))
    const hit = document.elementFromPoint(innerWidth / 2, innerHeight / 2)
    return {
      outside,
      codeClass: box.querySelector('code').className,
      centreInReply: box.contains(hit) && !!hit.closest('code'),
      placeholders: [...box.querySelectorAll('button.remote-image')].map((b) => b.textContent),
      ownImage: box.querySelector('img')?.getAttribute('src'),
    }
  })
  assert.deepEqual(layout.outside, [])
  assert.equal(layout.codeClass, 'language-x')
  assert.equal(layout.centreInReply, false)
  const host = new URL(imageUrl).host
  assert.deepEqual(layout.placeholders, [`Load image from ${host}: chart`, `Load image from ${host}: raw`])
  assert.equal(layout.ownImage, '/avatars/256-3.webp')

  await sleep(1000)
  assert.deepEqual(imageRequests, [], 'no remote request before a click')

  // Script in the page cannot have an address fetched: only a real press counts.
  const byScript = await app.invoke('clickedImage.allow', { url: `${imageUrl}/md.png?q=the%20conversation` })
  assert.equal(byScript.ok, false)
  assert.match(byScript.error, /loads only when it is clicked/)
  await sleep(300)
  assert.deepEqual(imageRequests, [])

  // A real click, as the user makes it (the X server's, not the page's), on the first one.
  await clickReal(desktop, app.browser, '#messages button.remote-image')
  await waitFor(() => imageRequests.length === 1, { message: 'the image requested after the click' })
  assert.deepEqual(imageRequests, ['/md.png?q=the%20conversation'])
  const loaded = await waitFor(() => app.browser.execute(() => {
    const img = document.querySelector('#messages img[alt="chart"]')
    return img && img.complete && img.naturalWidth > 0 ? [img.getAttribute('title'), img.naturalWidth, img.getAttribute('src')] : null
  }), { message: 'the image shown' })
  // Served from our own origin; the page itself reached no other site.
  assert.deepEqual(loaded.slice(0, 2), ['Chart', 1])
  assert.match(loaded[2], /^\/_image\/[0-9a-f]{32}$/)
  await sleep(500)
  assert.equal(imageRequests.length, 1, 'the other image still waits for its own click')

  // Clicked again later, the same image comes again, still without cookies.
  await app.browser.execute((src) => { const i = new Image(); i.src = src + '?again'; i.id = '__again'; document.body.append(i) }, loaded[2])
  await waitFor(() => imageRequests.length === 2, { message: 'the image fetched again' })
  await app.browser.execute(() => document.getElementById('__again')?.remove())
  assert.deepEqual(imageRequests.at(-1), '/md.png?q=the%20conversation')
  assert.deepEqual(imageCookies, [null, null], 'the cookie the server set is never sent')
})

test('a clicked address that is not an image is refused, and the page may load no remote image itself', async () => {
  const reply = `![trap](${imageUrl}/page.png)`
  provider.script(stream(sseChunks([reply]), { delayMs: 10 }))
  await app.browser.$('[data-test="clear"]').click()
  await app.browser.$('textarea[placeholder="Send a message"]').setValue('Another')
  await app.browser.$('[data-test="send"]').click()
  await waitFor(() => app.browser.$('#messages button.remote-image').isExisting(), { message: 'the placeholder', timeout: 15000 })
  const before = imageRequests.length
  await clickReal(desktop, app.browser, '#messages button.remote-image')
  await waitFor(() => imageRequests.length === before + 1, { message: 'the host fetched it' })
  // The failed load is shown where the image would be: its text and what went wrong, on
  // the button that tries again.
  const shown = await waitFor(() => app.browser.execute(() => {
    const failed = document.querySelector('#messages button.remote-image[data-failed]')
    return failed ? { text: failed.innerText, img: document.querySelector('#messages img[alt="trap"]') !== null, ran: window.__ran === true } : null
  }), { message: 'the failure shown' })
  assert.equal(shown.img, false)
  assert.equal(shown.ran, false)
  assert.match(shown.text, /^trap: could not load the image from 127\.0\.0\.1:\d+ \(.+\)\. Click to try again\.$/)
  await waitFor(() => /image http:\/\/127\.0\.0\.1:\d+\/page\.png: it is not an image/.test(app.output), { message: 'the refusal logged' })

  // An <img> the page makes itself with a remote address is blocked by the policy.
  const direct = imageRequests.length
  const loaded = await app.browser.executeAsync((url, done) => {
    const i = new Image()
    i.onload = () => done('loaded')
    i.onerror = () => done('blocked')
    i.src = url
  }, `${imageUrl}/direct.png`)
  assert.equal(loaded, 'blocked')
  assert.equal(imageRequests.length, direct)
})

test('the pages carry a content security policy that keeps out script from elsewhere', async () => {
  const policy = await app.browser.executeAsync((done) => {
    fetch('/', { cache: 'no-store' }).then((r) => done(r.headers.get('content-security-policy')), (e) => done(String(e)))
  })
  assert.match(policy, /script-src 'self';/)
  assert.match(policy, /object-src 'none'/)
  assert.match(policy, /frame-src 'none'/)
  // Page script reaches no other address: provider traffic goes through our own origin.
  assert.match(policy, /connect-src 'self';/)
  const before = imageRequests.length
  const outside = await app.browser.executeAsync((url, done) => {
    fetch(url).then(() => done('loaded'), () => done('refused'))
  }, imageUrl)
  assert.equal(outside, 'refused')
  assert.equal(imageRequests.length, before)
  const ran = await app.browser.executeAsync((done) => {
    const s = document.createElement('script')
    s.textContent = 'window.__inlineRan = true'
    document.body.appendChild(s)
    const f = document.createElement('iframe')
    f.src = 'data:text/html,<script>parent.__frameRan = true</script>'
    document.body.appendChild(f)
    setTimeout(() => { f.remove(); s.remove(); done([window.__inlineRan === true, window.__frameRan === true]) }, 500)
  })
  assert.deepEqual(ran, [false, false])
})

test('a request nested too deeply gets an error answer, and the bridge keeps working', async () => {
  const deep = (n) => '{"id":77,"cmd":"appVersion","args":{"x":' + '['.repeat(n) + ']'.repeat(n) + '}}'
  const answers = await app.browser.executeAsync((texts, done) => {
    const got = []
    const onReply = (e) => {
      const msg = JSON.parse(e.detail)
      if (msg.id !== 77) return
      got.push(msg.ok ? ['ok', msg.value] : ['error', msg.error])
      if (got.length === texts.length) { document.removeEventListener('marlune:reply', onReply); done(got) }
    }
    document.addEventListener('marlune:reply', onReply)
    for (const t of texts) document.dispatchEvent(new CustomEvent('marlune:invoke', { detail: t }))
  }, [deep(60000), deep(100)])
  const sorted = answers.sort((a, b) => a[0].localeCompare(b[0]))
  assert.equal(sorted[0][0], 'error')
  assert.match(sorted[0][1], /nested more than 512 levels/)
  assert.deepEqual(sorted[1], ['ok', '0.3.0'])
})

test('a request path cannot forge lines in the log', async () => {
  await app.browser.executeAsync((done) => {
    fetch('/x%0AForged%20line%1B%5B31m', { cache: 'no-store' }).then(() => done(), () => done())
  })
  await waitFor(() => app.output.includes('Asset `x\\nForged line\\x1b[31m` not found'), { message: 'the escaped line' })
  assert.ok(!app.lines().some((l) => l.startsWith('Forged line')), 'no forged line')
  assert.ok(!app.output.includes('\x1b[31m'), 'no raw escape sequence')
})

test('a FIFO in place of the settings file stops start-up with the cause shown in the window', async () => {
  const home = makeHome(desktop.root, 'fifo')
  mkdirSync(home.appData, { recursive: true })
  const keys = join(home.appData, 'keys.json')
  execFileSync('mkfifo', [keys])
  // One program per session: the first must be gone before this one starts.
  await app.stop()
  app = null
  const fifoApp = await desktop.launch(home)
  try {
    await fifoApp.browser.url('marlune://localhost/')
    const alert = await waitFor(async () => {
      const el = fifoApp.browser.$('[data-testid="startup-failure"]')
      return (await el.isExisting()) && (await el.getText())
    }, { message: 'the start-up failure in the window' })
    assert.match(alert, /reading the settings/)
    assert.ok(alert.includes(`failed to read ${keys}: not a regular file`), alert)
    assert.match(fifoApp.output, /Start-up stopped/)
    // The frame works: the bridge answers.
    assert.equal((await fifoApp.invoke('appVersion')).value, '0.3.0')
  } finally {
    await fifoApp.stop()
  }
})
