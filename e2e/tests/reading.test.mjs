// How replies read and the assistants page looks in the real program, light and dark: prose
// as wide as its box, code text size and the language head, the remote-image button and its
// failure, where a failure notice sits, the assistants grid, "Add" and the delete dialog.
// Each state is measured, then saved as a screenshot.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { Desktop, freePort, makeHome, sleep, waitFor } from '../lib/harness.mjs'
import { clickReal } from '../lib/desktop-tools.mjs'
import { startFakeProvider, stream, sseChunks, respond } from '../lib/fake-provider.mjs'

let desktop, provider, home, app, images, imageUrl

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
  // Every image address gives nothing: the failed load is what is looked at.
  images = createServer((req, res) => { res.writeHead(404); res.end('gone') })
  await new Promise((r) => images.listen(0, '127.0.0.1', r))
  imageUrl = `http://127.0.0.1:${images.address().port}`
  home = makeHome(desktop.root, 'reading')
  app = await launch()
  assert.equal((await app.invoke('storeApiKey', { key: 'sk-e2e-reading' })).ok, true)
  // The chat view reads the key when it opens.
  await go('/bots')
  await go('/')
  await waitFor(() => messageBox().isExisting(), { message: 'the chat view again' })
})

after(async () => {
  await app?.stop()
  await provider?.stop()
  await new Promise((r) => (images ? images.close(r) : r()))
  await desktop?.stop()
})


async function ask(text, behaviour) {
  await idle()
  await button('clear').click()
  provider.script(behaviour)
  await messageBox().setValue(text)
  await button('send').click()
}

const WORDS = 'A sentence long enough to need more than one line in a wide message box. '.repeat(5)
const reply = () => [
  `${WORDS}Inline \`code\` reads as code.`,
  '',
  '```python',
  'def greet(name):',
  '    return f"Hello, {name}"',
  '```',
  '',
  '```',
  'plain text, no language',
  '```',
  '',
  `![a chart of the week](${imageUrl}/chart.png)`,
].join('\n')

/** What the last reply shows, measured. */
const replyLook = () => app.browser.execute(() => {
  const body = [...document.querySelectorAll('#messages > [data-role="assistant"]')].at(-1).firstElementChild
  const inner = body.getBoundingClientRect().width
  const size = (el) => parseFloat(getComputedStyle(el).fontSize)
  const image = body.querySelector('button.remote-image')
  const imageStyle = getComputedStyle(image)
  return {
    inner,
    p: body.querySelector('p').getBoundingClientRect().width,
    inlineCode: size(body.querySelector('p > code')),
    blockCode: [...body.querySelectorAll('pre > code')].map(size),
    labels: [...body.querySelectorAll('pre')].map((pre) => pre.querySelector(':scope > .code-lang')?.textContent ?? null),
    headFirst: body.querySelector('pre').firstElementChild.className,
    copies: [...body.querySelectorAll('pre > .code-copy')].length,
    // The head row: the language at the left, Copy at the right end, the code under both;
    // without a language, Copy in the code's top right corner.
    heads: [...body.querySelectorAll('pre')].map((pre) => {
      const box = (el) => el?.getBoundingClientRect()
      const [block, label, copy, code] = [pre, pre.querySelector('.code-lang'), pre.querySelector('.code-copy'), pre.querySelector(':scope > code')].map(box)
      const near = (a, b) => Math.abs(a - b) <= 8
      return label
        ? { sameRow: copy.top < label.bottom && label.top < copy.bottom, copyAtRight: copy.left > label.left && near(copy.right, block.right),
          codeBelow: code.top >= Math.max(label.bottom, copy.bottom) - 1 }
        : { inCorner: near(copy.top, block.top) && near(copy.right, block.right), overCode: copy.top < code.bottom && copy.bottom > code.top }
    }),
    image: {
      text: image.textContent,
      radius: parseFloat(imageStyle.borderTopLeftRadius),
      shadow: imageStyle.boxShadow,
      padding: parseFloat(imageStyle.paddingLeft),
    },
  }
})

for (const theme of ['light', 'dark']) {
  test(`${theme}: a reply reads across its box, code is at least 13px with its language named, a remote image is a button that says when it could not load`, async () => {
    if (theme === 'dark') {
      await app.stop()
      app = await launch({ GTK_THEME: 'Adwaita:dark' })
    }
    assert.equal(await app.browser.execute(() => matchMedia('(prefers-color-scheme: dark)').matches), theme === 'dark')
    await go('/')
    await waitFor(() => messageBox().isExisting(), { message: 'the chat view' })
    const text = reply()
    await ask('Show me', stream(sseChunks([text.slice(0, 200), text.slice(200)]), { delayMs: 20 }))
    await idle()
    await waitFor(async () => (await app.browser.$$('#messages pre .code-copy')).length === 2, { message: 'both code blocks decorated' })
    const look = await replyLook()
    assert.ok(Math.abs(look.p - look.inner) < 1, `prose ${look.p} as wide as the box ${look.inner}`)
    assert.ok(look.inlineCode >= 13, `inline code ${look.inlineCode}px`)
    for (const px of look.blockCode) assert.ok(px >= 13, `block code ${px}px`)
    assert.deepEqual(look.labels, ['python', null], 'the fence\'s language named, none without one')
    assert.deepEqual(look.heads, [{ sameRow: true, copyAtRight: true, codeBelow: true }, { inCorner: true, overCode: true }])
    assert.equal(look.headFirst, 'code-lang', 'the head opens the block')
    assert.equal(look.copies, 2)
    assert.equal(look.image.text, 'Load image from ' + new URL(imageUrl).host + ': a chart of the week')
    assert.ok(look.image.radius > 0 && look.image.padding > 0 && look.image.shadow !== 'none', `drawn as a button: ${JSON.stringify(look.image)}`)
    await app.screenshot(`reading-reply-${theme}`)

    // A real click; the address gives no image.
    await clickReal(desktop, app.browser, '#messages button.remote-image')
    const failed = await waitFor(() => app.browser.execute(() => document.querySelector('#messages button.remote-image[data-failed]')?.innerText ?? null),
      { message: 'the failed load shown' })
    assert.match(failed, /^a chart of the week: could not load the image from 127\.0\.0\.1:\d+ \(.+\)\. Click to try again\.$/)
    await app.browser.execute(() => document.querySelector('#messages button.remote-image').blur())
    await app.screenshot(`reading-image-failed-${theme}`)
  })

  test(`${theme}: a failure notice sits under the message whose send failed`, async () => {
    await ask('First question', stream(sseChunks(['An answer.'])))
    await idle()
    provider.script(respond(400, { error: { message: 'This model does not take that request' } }))
    await messageBox().setValue('Second question')
    await button('send').click()
    await waitFor(() => button('notice').isExisting(), { message: 'the notice' })
    const order = await app.browser.execute(() => [...document.querySelector('#messages').children].map((el) =>
      el.dataset.test === 'notice' ? 'notice' : `${el.dataset.role}: ${el.innerText.trim()}`))
    assert.deepEqual(order, ['system: You are a helpful assistant', 'user: First question', 'assistant: An answer.', 'user: Second question', 'notice'])
    await app.screenshot(`reading-notice-${theme}`)
  })

  test(`${theme}: the assistants fill their pane, "Add" sits at the right, the delete dialog covers the list and its scroll bar`, async () => {
    if (theme === 'light') {
      // Enough assistants for the list to scroll.
      for (let i = 1; i <= 16; i++) {
        const added = await app.invoke('sql.execute', { db: 'sqlite:marlune.db',
          query: 'INSERT INTO bots (guid, name, prompt, avatar, enabled) VALUES ($1, $2, $3, $4, 1)',
          values: [`reading-${i}`, `Zz helper ${String(i).padStart(2, '0')}`, 'Helps.', '256-3.webp'] })
        assert.equal(added.ok, true, JSON.stringify(added))
      }
    }
    await go('/bots')
    await app.browser.$('[data-test="bot-details"] h2').waitForExist()
    const layout = await app.browser.execute(() => {
      const grid = document.querySelector('[data-test="bot-cards"]')
      const pane = grid.parentElement
      const cards = [...grid.querySelectorAll('[data-test="bot-card"]')].map((c) => c.getBoundingClientRect())
      const top = cards[0].top
      const firstRow = cards.filter((r) => Math.abs(r.top - top) < 1)
      const add = [...document.querySelectorAll('a')].find((a) => a.textContent.trim() === 'Add').getBoundingClientRect()
      const rule = document.querySelector('hr').getBoundingClientRect()
      const paneStyle = getComputedStyle(pane)
      return {
        gridRight: grid.getBoundingClientRect().right,
        paneInnerRight: pane.getBoundingClientRect().right - parseFloat(paneStyle.paddingRight) - (pane.offsetWidth - pane.clientWidth),
        rowLeft: firstRow[0].left, rowRight: firstRow.at(-1).right, gridLeft: grid.getBoundingClientRect().left,
        perRow: firstRow.length, cards: cards.length,
        addRight: add.right, ruleRight: rule.right,
      }
    })
    assert.ok(layout.perRow >= 2 && layout.cards > layout.perRow, `several rows of several cards: ${JSON.stringify(layout)}`)
    assert.ok(Math.abs(layout.gridRight - layout.paneInnerRight) < 1, `the grid as wide as its pane: ${JSON.stringify(layout)}`)
    assert.ok(Math.abs(layout.rowLeft - layout.gridLeft) < 1 && Math.abs(layout.rowRight - layout.gridRight) < 1,
      `a full row of cards spans the grid: ${JSON.stringify(layout)}`)
    assert.ok(Math.abs(layout.addRight - layout.ruleRight) < 1, `"Add" at the right end of the header: ${JSON.stringify(layout)}`)
    await app.screenshot(`reading-bots-${theme}`)

    await app.browser.$('button=Delete').click()
    await app.browser.$('[role="dialog"]').waitForDisplayed()
    await waitFor(() => app.browser.execute(() => document.getAnimations().length === 0), { message: 'the dialog settled' })
    // The dialog is stacked over everything the page draws: the scrolling list and the
    // fixed sidebar (both in the page's root stacking context, as is the dialog).
    const stack = await app.browser.execute(() => {
      const pane = document.querySelector('[data-test="bot-cards"]').parentElement
      const dialog = document.querySelector('[role="dialog"]')
      let root = dialog
      while (root.parentElement && root.parentElement !== document.body) root = root.parentElement
      const z = (el) => { for (let e = el; e; e = e.parentElement) { const v = getComputedStyle(e).zIndex; if (v !== 'auto') return Number(v) } return 0 }
      return {
        scrolls: pane.scrollHeight > pane.clientHeight,
        // An overlay scroll bar takes no room and is painted above every layer; one that
        // takes room is painted with its list.
        barWidth: pane.offsetWidth - pane.clientWidth,
        dialog: z(dialog), sidebar: z(document.querySelector('aside')), list: z(pane),
      }
    })
    assert.equal(stack.scrolls, true, 'the list scrolls')
    assert.ok(stack.barWidth > 0, `the list's scroll bar is its own, not an overlay: ${JSON.stringify(stack)}`)
    assert.ok(stack.dialog > stack.sidebar && stack.dialog > stack.list, `dialog over the rest: ${JSON.stringify(stack)}`)
    await app.screenshot(`reading-delete-dialog-${theme}`)
    await app.browser.keys(['Escape'])
    await waitFor(async () => !(await app.browser.$('[role="dialog"]').isExisting()), { message: 'the dialog closed' })
  })
}

test('a provider that cannot be reached for its model list is asked, and logged, once however often the chat opens', async () => {
  await app.stop()
  const closed = await freePort()
  const offline = makeHome(desktop.root, 'reading-offline')
  app = await desktop.launch(offline, { OPENAI_BASE_URL: `http://127.0.0.1:${closed}/v1` })
  await app.browser.url('marlune://localhost/')
  await waitFor(() => messageBox().isExisting(), { message: 'the chat view' })
  const unreachable = () => app.output.split('\n').filter((l) => l.includes(`Could not reach http://127.0.0.1:${closed}`)).length
  await waitFor(() => unreachable() > 0, { message: 'the model list asked for' })
  await sleep(500)
  const first = unreachable()
  for (let i = 0; i < 3; i++) {
    await go('/bots')
    await go('/')
    await waitFor(() => messageBox().isExisting(), { message: 'the chat view again' })
  }
  await sleep(1000)
  assert.equal(unreachable(), first, app.output.split('\n').filter((l) => l.includes('Could not reach')).join('\n'))
})
