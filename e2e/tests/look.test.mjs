// How the pages look and read in the real program: message styles measured by computed
// style and box widths, code-block decoration, and the light and dark forms of every route
// (screenshots, axe-core), and the frame index.html draws before any script runs.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { Desktop, makeHome, waitFor } from '../lib/harness.mjs'
import { startFakeProvider } from '../lib/fake-provider.mjs'
import { startSettingsPortal } from '../lib/desktop-tools.mjs'

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')
const API_KEY = 'sk-e2e-look-' + Date.now()

let desktop, provider, home, app

const go = (path) => app.browser.executeAsync((p, done) => { window.__marluneTestHooks.router.push(p).then(() => done()) }, path)
const messageBox = () => app.browser.$('textarea[placeholder="Send a message"]')
const button = (name) => app.browser.$(`[data-test="${name}"]`)
const idle = () => waitFor(() => button('send').isExisting(), { message: 'the send button back', timeout: 15000 })

async function launch(env = {}) {
  const a = await desktop.launch(home, { OPENAI_BASE_URL: provider.url, ...env })
  await a.browser.url('marlune://localhost/')
  await waitFor(() => a.browser.$('textarea[placeholder="Send a message"]').isExisting(), { message: 'the chat view' })
  return a
}

before(async () => {
  desktop = await Desktop.start()
  provider = await startFakeProvider()
  home = makeHome(desktop.root, 'look')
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

/** A streamed answer: strings are written, promises waited for. */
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

async function ask(steps) {
  await idle()
  await button('clear').click()
  provider.script(scripted(steps))
  await messageBox().setValue('Show me')
  await button('send').click()
}

test('table cells follow their alignment; running text, lists, quotes, headings, tables and code blocks are as wide as the message box', async () => {
  const words = 'A sentence long enough to need more than one line in a wide message box. '.repeat(6)
  await ask([event(`${words}\n\n- ${words}\n\n> ${words}\n\n## ${words}\n\n| Left | Centre | Right |\n|:--|:-:|--:|\n| a | b | c |\n\n\`\`\`\nshort\n\`\`\`\n`), DONE])
  await idle()
  const look = await app.browser.execute(() => {
    const body = [...document.querySelectorAll('#messages > [data-role="assistant"]')].at(-1).firstElementChild
    const width = (sel) => body.querySelector(sel).getBoundingClientRect().width
    const inner = body.getBoundingClientRect().width
    return {
      align: [...body.querySelectorAll('tr')].map((tr) => [...tr.children].map((c) => getComputedStyle(c).textAlign)),
      // Where each body cell's text ends, from the cell's right edge: right-aligned text ends there.
      rightGap: [...body.querySelectorAll('tbody td')].map((td) => {
        const range = document.createRange()
        range.selectNodeContents(td)
        return Math.round(td.getBoundingClientRect().right - range.getBoundingClientRect().right)
      }),
      padding: parseFloat(getComputedStyle(body.querySelector('tbody td:last-child')).paddingRight),
      inner, table: width('table'), pre: width('pre'), p: width('p'), ul: width('ul'), blockquote: width('blockquote'), h2: width('h2'),
    }
  })
  const left = (a) => a === 'left' || a === 'start'
  for (const row of look.align) {
    assert.ok(left(row[0]), `first column left-aligned: ${row}`)
    assert.deepEqual(row.slice(1), ['center', 'right'])
  }
  assert.ok(Math.abs(look.rightGap[2] - look.padding) <= 1, `right column's text at the cell's right edge: ${JSON.stringify(look)}`)
  assert.ok(look.rightGap[0] > look.rightGap[1] && look.rightGap[1] > look.rightGap[2], `left, centre, right: ${look.rightGap}`)
  assert.ok(Math.abs(look.table - look.inner) < 1, `table ${look.table} as wide as the box ${look.inner}`)
  assert.ok(Math.abs(look.pre - look.inner) < 1, `code block ${look.pre} as wide as the box ${look.inner}`)
  for (const block of ['p', 'ul', 'blockquote', 'h2']) {
    assert.ok(Math.abs(look[block] - look.inner) < 1, `${block} ${look[block]} as wide as the box ${look.inner}`)
  }
  await app.screenshot('look-table-light')
})

test('a settled code block is highlighted and has Copy, the streaming tail has neither; Copy puts its exact text on the clipboard', async () => {
  let release
  const held = new Promise((r) => { release = r })
  await ask([event('```js\nconst a = "<b>1</b>"; // one\n```\n\nBetween.\n\n```python\ndef f'), held,
    event('():\n    return 2\n```\n'), DONE])
  const blocks = () => app.browser.execute(() => {
    const body = [...document.querySelectorAll('#messages > [data-role="assistant"]')].at(-1)?.firstElementChild
    return [...(body?.querySelectorAll('pre') ?? [])].map((pre) => ({
      text: pre.querySelector('code').textContent,
      tokens: pre.querySelectorAll('code span[class^="hljs-"]').length,
      keywordColour: getComputedStyle(pre.querySelector('code .hljs-keyword') ?? pre).color,
      copy: pre.querySelector('.code-copy')?.textContent ?? null,
    }))
  })
  await waitFor(async () => (await blocks())[0]?.tokens > 0, { message: 'the settled block highlighted' })
  const during = await blocks()
  assert.equal(during.length, 2)
  assert.equal(during[0].text, 'const a = "<b>1</b>"; // one\n', 'highlighting keeps the text as it was')
  assert.equal(during[0].copy, 'Copy')
  assert.deepEqual([during[1].tokens, during[1].copy], [0, null], 'nothing on the streaming tail')
  assert.ok(await button('stop').isExisting(), 'still streaming')
  release()
  await idle()
  await waitFor(async () => (await blocks()).every((b) => b.tokens > 0 && b.copy === 'Copy'), { message: 'both blocks decorated' })
  await app.screenshot('look-code-light')

  await app.browser.execute(() => {
    window.__copyLabels = []
    const b = document.querySelector('#messages pre .code-copy')
    new MutationObserver(() => window.__copyLabels.push(b.textContent)).observe(b, { childList: true, characterData: true, subtree: true })
  })
  await app.browser.$('#messages pre .code-copy').click()
  await waitFor(async () => (await app.browser.execute(() => window.__copyLabels)).includes('Copied'), { message: '"Copied"' })
  assert.equal(desktop.exec('xclip', ['-selection', 'clipboard', '-o']), 'const a = "<b>1</b>"; // one\n')
  await waitFor(async () => (await app.browser.execute(() => window.__copyLabels)).at(-1) === 'Copy', { message: 'back to "Copy"' })
})

/** axe-core's findings on the page as it is now: [{id, impact, targets}]. */
async function axeFindings() {
  if (!(await app.browser.execute(() => typeof window.axe === 'object'))) {
    await app.browser.execute(`${AXE_SOURCE}\nreturn typeof window.axe`)
  }
  return app.browser.executeAsync((done) => {
    window.axe.run(document, { resultTypes: ['violations'] })
      .then((r) => done(r.violations.map((v) => ({ id: v.id, impact: v.impact, targets: v.nodes.map((n) => n.target.join(' ')).slice(0, 4) }))))
      .catch((e) => done([{ id: 'axe failed', impact: 'critical', targets: [String(e)] }]))
  })
}

test('every route in the light and the dark form: screenshots and no serious or critical axe-core findings', async () => {
  const report = []
  const grave = []
  for (const theme of ['light', 'dark']) {
    if (theme === 'dark') {
      await app.stop()
      app = await launch({ GTK_THEME: 'Adwaita:dark' })
    }
    assert.equal(await app.browser.execute(() => matchMedia('(prefers-color-scheme: dark)').matches), theme === 'dark',
      'the pages see the desktop\'s preference')
    const [bot] = (await app.invoke('sql.select', { db: 'sqlite:marlune.db', query: 'SELECT guid FROM bots LIMIT 1', values: [] })).value
    // Each state: how to reach it, and what shows it is there.
    const states = [
      ['chat', async () => {
        await go('/')
        await ask([event('Some **text**, a table and code:\n\n| a | b |\n|--|--:|\n| 1 | 2 |\n\n```js\nconst x = 1\n```\n'), DONE])
        await idle()
        await waitFor(() => app.browser.$('#messages pre .code-copy').isExisting(), { message: 'the reply' })
      }],
      ['chat-picker', async () => {
        await app.browser.$('button[aria-haspopup="listbox"]').click()
        await app.browser.$('[role="listbox"]').waitForDisplayed()
      }],
      ['bots', async () => { await app.browser.keys(['Escape']); await go('/bots'); await app.browser.$('[data-test="bot-details"] h2').waitForExist() }],
      ['bots-delete-dialog', async () => {
        await app.browser.$('button=Delete').click()
        await app.browser.$('[role="dialog"]').waitForDisplayed()
        await waitFor(() => app.browser.execute(() => document.getAnimations().length === 0), { message: 'the dialog settled' })
      }],
      ['assistant-new', async () => {
        await app.browser.keys(['Escape'])
        await go('/assistants/new')
        await waitFor(() => app.browser.execute(() => document.activeElement?.id === 'assistant-name'), { message: 'the name field focused' })
        await app.browser.$('button[type="submit"]').click()
        await waitFor(async () => (await app.browser.$('[data-test="name-error"]').getText()) !== '', { message: 'form errors shown' })
      }],
      ['assistant-edit', async () => { await go(`/assistants/${bot.guid}/edit`); await app.browser.$('#assistant-name').waitForExist() }],
      ['settings', async () => { await go('/settings'); await app.browser.$('#settings-api-key').waitForExist() }],
      ['not-found', async () => { await go('/nowhere'); await app.browser.$('a=Go back home').waitForExist() }],
    ]
    for (const [name, reach] of states) {
      await reach()
      await app.screenshot(`${name}-${theme}`)
      const findings = await axeFindings()
      const counts = {}
      for (const f of findings) counts[f.impact] = (counts[f.impact] ?? 0) + 1
      report.push(`${theme} ${name}: ${JSON.stringify(counts)}`)
      grave.push(...findings.filter((f) => f.impact === 'serious' || f.impact === 'critical').map((f) => ({ theme, name, ...f })))
    }
  }
  console.log('axe-core findings by impact:\n' + report.join('\n'))
  assert.deepEqual(grave, [])
})

/**
 * Where the sidebar's parts are and how they are drawn: the sidebar, then per entry its box,
 * icon and label text, with colours and font. `root` picks the sidebar, `entries` its entries.
 */
function sidebarLook(root, entries) {
  const box = (r) => [r.left, r.top, r.width, r.height].map((v) => Math.round(v * 2) / 2)
  const side = document.querySelector(root)
  const paint = (el) => { const c = getComputedStyle(el); return [c.backgroundColor, c.color, c.fontFamily, c.fontSize, c.fontWeight, c.lineHeight] }
  return {
    body: getComputedStyle(document.body).backgroundColor,
    side: [...box(side.getBoundingClientRect()), getComputedStyle(side).backgroundColor],
    entries: [...side.querySelectorAll(entries)].map((el) => {
      const text = [...el.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim())
      const range = document.createRange()
      range.selectNodeContents(text)
      const icon = el.querySelector('svg')
      return { label: text.textContent.trim(), box: box(el.getBoundingClientRect()), paint: paint(el),
        icon: [...box(icon.getBoundingClientRect()), getComputedStyle(icon).color], text: box(range.getBoundingClientRect()) }
    }),
  }
}

test('the frame index.html draws before any script runs looks like the mounted frame, light and dark', async () => {
  const seen = []
  const current = await app.browser.execute(() => matchMedia('(prefers-color-scheme: dark)').matches)
  for (const dark of [current, !current]) {
    const theme = dark ? 'dark' : 'light'
    if (dark !== current) {
      await app.stop()
      app = await launch(dark ? { GTK_THEME: 'Adwaita:dark' } : {})
    }
    await go('/')
    await waitFor(() => messageBox().isExisting(), { message: 'the chat view' })
    const mounted = await app.browser.execute(sidebarLook, 'aside', 'a')
    await app.screenshot(`first-frame-mounted-${theme}`)
    // The page as served, with its own rules only: the scripts and the linked styles are what
    // the first paint does not wait for.
    const served = await app.browser.executeAsync((done) => {
      fetch('/').then((r) => r.text()).then((html) => {
        const page = new DOMParser().parseFromString(html, 'text/html')
        for (const sheet of document.styleSheets) sheet.disabled = true
        const style = document.createElement('style')
        style.id = '__served_rules'
        style.textContent = [...page.querySelectorAll('head style')].map((s) => s.textContent).join('\n')
        document.head.append(style)
        const holder = document.createElement('div')
        holder.id = '__served_frame'
        holder.append(document.adoptNode(page.getElementById('boot')))
        document.body.append(holder)
        done({ hidden: holder.firstElementChild.getAttribute('aria-hidden'), scripts: page.querySelectorAll('script:not([src])').length })
      }).catch((e) => done(String(e)))
    })
    const shell = { ...served, look: await app.browser.execute(sidebarLook, '.boot-side', '.boot-entry, .boot-settings') }
    await app.browser.execute(() => { document.getElementById('app').style.display = 'none' })
    await app.screenshot(`first-frame-served-${theme}`)
    // Once the linked styles have come in, the picture stays as it was.
    await app.browser.execute(() => { for (const sheet of document.styleSheets) sheet.disabled = false })
    const withStyles = await app.browser.execute(sidebarLook, '.boot-side', '.boot-entry, .boot-settings')
    await app.browser.execute(() => {
      document.getElementById('app').style.display = ''
      document.getElementById('__served_frame').remove()
      document.getElementById('__served_rules').remove()
    })
    assert.equal(shell.hidden, 'true', 'hidden from assistive technology')
    assert.equal(shell.scripts, 0, 'no inline script')
    assert.deepEqual(shell.look, mounted, `${theme}: drawn as the mounted frame`)
    assert.deepEqual(withStyles, mounted, `${theme}: the same with the linked styles`)
    seen.push(mounted.body)
  }
  assert.notEqual(seen[0], seen[1], 'the two schemes differ')
})

test('the settings portal\'s colour scheme sets the pages\' theme and is followed while running', async () => {
  const portal = await startSettingsPortal(desktop, 1)
  try {
    await app.stop()
    // GTK's own settings say light here; the portal says dark.
    app = await launch({})
    const dark = () => app.browser.execute(() => matchMedia('(prefers-color-scheme: dark)').matches)
    const background = () => app.browser.execute(() => getComputedStyle(document.body).backgroundColor)
    await waitFor(async () => (await dark()) === true, { message: 'dark, as the portal says' })
    const darkBackground = await background()
    await portal.set(2)
    await waitFor(async () => (await dark()) === false, { message: 'light' })
    const light = await background()
    assert.notEqual(light, darkBackground, 'the page itself changes')
    // No preference at the end: GTK's settings decide again.
    for (const [scheme, wanted] of [[1, true], [0, false]]) {
      await portal.set(scheme)
      await waitFor(async () => (await dark()) === wanted, { message: `prefers-color-scheme after color-scheme ${scheme}` })
    }
    assert.equal(await background(), light, 'back to the light page')
  } finally {
    await portal.stop()
  }
})

