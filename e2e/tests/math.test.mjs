// Formulas in the real program: KaTeX loaded from our own origin only once a reply holds a
// closed formula, an open formula shown as its source while the reply streams, the final
// DOM that of a full render, Copy keeping the source, and how it looks in light and dark.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { Desktop, makeHome, waitFor } from '../lib/harness.mjs'
import { startFakeProvider } from '../lib/fake-provider.mjs'

const API_KEY = 'sk-e2e-math-' + Date.now()

let desktop, provider, home, app

const go = (path) => app.browser.executeAsync((p, done) => { window.__marluneTestHooks.router.push(p).then(() => done()) }, path)
const messageBox = () => app.browser.$('textarea[placeholder="Send a message"]')
const button = (name) => app.browser.$(`[data-test="${name}"]`)
const idle = () => waitFor(() => button('send').isExisting(), { message: 'the send button back', timeout: 15000 })

async function launch(env = {}) {
  const a = await desktop.launch(home, { OPENAI_BASE_URL: provider.url, ...env })
  await a.browser.url('marlune://localhost/')
  await waitFor(() => a.browser.$('textarea[placeholder="Send a message"]').isExisting(), { message: 'the chat view' })
  // Anything the Content-Security-Policy refuses is noted.
  await a.browser.execute(() => {
    window.__cspViolations = []
    document.addEventListener('securitypolicyviolation', (e) => window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`))
  })
  return a
}

before(async () => {
  desktop = await Desktop.start()
  provider = await startFakeProvider()
  home = makeHome(desktop.root, 'math')
  app = await launch()
  assert.equal((await app.invoke('storeApiKey', { key: API_KEY })).ok, true)
  // The chat view reads the key when it opens.
  await go('/bots')
  await go('/')
  await waitFor(() => messageBox().isExisting(), { message: 'the chat view again' })
})

after(async () => {
  await app?.stop()
  await provider?.stop()
  await desktop?.stop()
})

const event = (text) => `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', choices: [{ index: 0, delta: { content: text } }] })}\n\n`
const DONE = 'data: [DONE]\n\n'

function scripted(steps) {
  return async (ctx) => {
    ctx.res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' })
    ctx.res.flushHeaders()
    for (const step of steps) {
      if (ctx.isClosed()) return
      if (typeof step === 'string') ctx.res.write(step)
      else await Promise.race([step, ctx.closed])
    }
    if (!ctx.isClosed()) ctx.res.end()
  }
}

async function ask(steps, question = 'Show me the formulas') {
  await idle()
  await button('clear').click()
  provider.script(scripted(steps))
  await messageBox().setValue(question)
  await button('send').click()
}

const OPEN = 'The area of a circle is $\\pi r^'
const REST =
  '2$, and Euler wrote \\(e^{i\\pi} + 1 = 0\\).\n\n' +
  '$$\n\\int_0^\\infty e^{-x^2}\\,dx = \\frac{\\sqrt{\\pi}}{2}\n$$\n\n' +
  'So \\[\\sum_{n=1}^{\\infty} \\frac{1}{n^2} = \\frac{\\pi^2}{6}\\] holds, a price of $5 and $10 stays text, and `$x$` is code.\n\n' +
  'A mistyped one: $\\frac{1}$.\n'
const REPLY = OPEN + REST

/** What the last reply shows: formulas typeset, error marks, its text. */
const shownReply = () => app.browser.execute(() => {
  const body = [...document.querySelectorAll('#messages > [data-role="assistant"]')].at(-1)?.firstElementChild
  return {
    inline: body?.querySelectorAll('.katex:not(.katex-display .katex)').length ?? 0,
    display: body?.querySelectorAll('.katex-display').length ?? 0,
    errors: [...(body?.querySelectorAll('.math-error') ?? [])].map((e) => e.textContent),
    text: body?.textContent ?? '',
  }
})

/** The math chunk's style sheet once it is in the page, and where its fonts come from. */
const mathResources = () => app.browser.execute(() =>
  [...document.styleSheets].filter((s) => /\/assets\/math-[\w-]+\.css$/.test(s.href ?? '')).flatMap((s) => [
    s.href,
    ...[...s.cssRules].filter((r) => r instanceof CSSFontFaceRule).map((r) => r.style.getPropertyValue('src')),
  ]))

test('KaTeX loads from our origin with the first closed formula; an open one shows as its source; the end is a full render; Copy keeps the source', async () => {
  assert.deepEqual(await mathResources(), [], 'nothing of KaTeX at start-up')
  let release
  const held = new Promise((r) => { release = r })
  await ask([event(OPEN.slice(0, 20)), event(OPEN.slice(20)), held, ...REST.match(/[^]{1,7}/g).map(event), DONE])
  await waitFor(async () => (await shownReply()).text.includes('$\\pi r^'), { message: 'the open formula' })
  const open = await shownReply()
  assert.deepEqual([open.inline, open.display], [0, 0], 'no formula typeset while its closing dollar has not come')
  assert.deepEqual(await mathResources(), [], 'KaTeX not loaded for an open formula')

  release()
  await idle()
  await waitFor(async () => (await shownReply()).display === 2, { message: 'the displayed formulas' })
  const done = await shownReply()
  assert.equal(done.inline, 2)
  assert.deepEqual(done.errors, ['$\\frac{1}$'])
  assert.ok(done.text.includes('a price of $5 and $10 stays text, and $x$ is code.'), done.text)

  // Out of the wrappers used while streaming within a few frames of the end.
  await waitFor(() => app.browser.execute(() => !document.querySelector('#messages .msg-seg')), { message: 'the wrappers gone' })
  const look = await app.browser.executeAsync((text, finish) => {
    document.fonts.ready.then(() => {
      const body = [...document.querySelectorAll('#messages > [data-role="assistant"]')].at(-1).firstElementChild
      const display = body.querySelector('.math-block .katex-display')
      finish({
        // Typeset formulas and Copy buttons are decoration on top of the rendered HTML.
        sameAsFull: window.__marluneTestHooks.withoutDecoration(body) === window.__marluneTestHooks.renderMessage(text),
        wrappers: body.querySelectorAll('.msg-seg').length,
        font: getComputedStyle(body.querySelector('.katex')).fontFamily,
        mainLoaded: [...document.fonts].some((f) => f.family === 'KaTeX_Main' && f.status === 'loaded'),
        // The MathML copy is for screen readers only: KaTeX's style hides it.
        mathmlHidden: body.querySelector('.katex-mathml').getBoundingClientRect().width <= 1,
        // Typeset, not a line of source: the fraction and the integral stand taller than text.
        displayTall: display.getBoundingClientRect().height > 2 * parseFloat(getComputedStyle(body).fontSize),
        csp: window.__cspViolations,
      })
    })
  }, REPLY)
  assert.deepEqual(look, { ...look, sameAsFull: true, wrappers: 0, mainLoaded: true, mathmlHidden: true, displayTall: true, csp: [] })
  assert.match(look.font, /KaTeX_Main/)
  const [sheet, ...fonts] = await mathResources()
  assert.match(sheet, /^marlune:\/\/localhost\/assets\/math-/)
  assert.equal(fonts.length, 20, 'every KaTeX font face')
  for (const src of fonts) assert.match(src, /^url\("(?:marlune:\/\/localhost)?\/assets\/KaTeX_[\w-]+\.woff2"\) format\("woff2"\)$/)

  await button('copy').click()
  await waitFor(async () => (await button('copy').getText()).startsWith('Copied'), { message: '"Copied"' })
  const copied = desktop.exec('xclip', ['-selection', 'clipboard', '-o'])
  assert.ok(copied.endsWith(`Show me the formulas\n${REPLY}\n`), `the formulas' source on the clipboard: ${JSON.stringify(copied.slice(-200))}`)
  await app.screenshot('math-light')
})

test('formulas in the dark form', async () => {
  await app.stop()
  app = await launch({ GTK_THEME: 'Adwaita:dark' })
  assert.equal(await app.browser.execute(() => matchMedia('(prefers-color-scheme: dark)').matches), true)
  await ask([event(REPLY), DONE])
  await idle()
  await waitFor(async () => (await shownReply()).display === 2, { message: 'the displayed formulas' })
  const colours = await app.browser.executeAsync((finish) => {
    document.fonts.ready.then(() => {
      const body = [...document.querySelectorAll('#messages > [data-role="assistant"]')].at(-1).firstElementChild
      finish({ text: getComputedStyle(body.querySelector('p')).color, formula: getComputedStyle(body.querySelector('.katex')).color })
    })
  })
  // Formulas take the colour of the text around them, light on the dark background.
  assert.equal(colours.formula, colours.text)
  assert.deepEqual(await app.browser.execute(() => window.__cspViolations), [])
  await app.screenshot('math-dark')
})
