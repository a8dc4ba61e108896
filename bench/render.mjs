// Rendering benchmark of the real program: the chat view receives replies of about 2 KB,
// 20 KB and 100 KB of Markdown from the local fake provider in 4-character chunks, as fast
// as the view takes them. Prints per-chunk render time (p50, p99, max, as MessageContent
// measures it: the page clock has a resolution of 1 ms), their sum, the wall time from the
// empty reply box to the last chunk shown (so with parsing, layout and scrolling), the
// closing full render, and whether the HTML built while streaming equals a full
// renderMessage of the reply.
//
//   node bench/render.mjs build/host/platform/gtk/marlune [sizes in KB, e.g. 2,20,100]
import { resolve, join } from 'node:path'
import { tmpdir } from 'node:os'

process.env.MARLUNE_BINARY = resolve(process.argv[2] ?? 'build/host/platform/gtk/marlune')
process.env.MARLUNE_ARTIFACTS ??= join(tmpdir(), 'marlune-bench-artifacts')
const sizesKB = (process.argv[3] ?? '2,20,100').split(',').map(Number)
const CHUNK_CHARS = 4
const TARGET_P99_MS = 4

const { Desktop, makeHome, waitFor } = await import('../e2e/lib/harness.mjs')
const { startFakeProvider } = await import('../e2e/lib/fake-provider.mjs')

// --- a reply as a model writes them -----------------------------------------------------

const LANGS = [
  ['js', (i) => `import { readFile } from 'node:fs/promises'\n\nexport async function load${i}(path) {\n  const text = await readFile(path, 'utf8')\n  return text.split('\\n').filter((line) => line.trim() !== '' && !line.startsWith('#'))\n}\n`],
  ['python', (i) => `def summarise_${i}(rows):\n    """Totals per key, largest first."""\n    totals = {}\n    for key, value in rows:\n        totals[key] = totals.get(key, 0) + value\n    return sorted(totals.items(), key=lambda kv: -kv[1])\n`],
  ['bash', (i) => `set -euo pipefail\nmkdir -p "out/${i}"\nfor f in data/*.csv; do\n  sort -t, -k2 "$f" | uniq > "out/${i}/$(basename "$f")"\ndone\n`],
]

function section(i) {
  const [lang, code] = LANGS[i % LANGS.length]
  return `## ${i + 1}. Step ${i + 1}: ${['Prepare the data', 'Run the service', 'Check the results'][i % 3]}

This step uses **strong words**, *emphasis*, ~~old advice~~ and \`inline code\` — see the
[guide](https://example.com/guide/${i}?lang=en&v=2 "Guide ${i}") or the bare address
https://docs.example.org/section-${i} and www.example.net/faq#q${i}. Questions go to
help${i}@example.com. Naïve caches → stale data, so clear them first.

- Install the dependencies with \`npm ci\`
- Copy \`config.example.json\` to \`config.json\`
  - set \`port\` to ${8000 + i}
  - set \`logLevel\` to "info"
- Start the process and watch the log

Checklist:

- [x] Backups taken
- [ ] Staging checked
- [X] Owners told

| Setting | Default | Meaning |
|:--------|:-------:|--------:|
| \`port\` | ${8000 + i} | where the service listens |
| \`workers\` | ${(i % 8) + 1} | processes serving requests |
| \`timeout\` | ${30 + i} s | before a request is abandoned |

\`\`\`${lang}
${code(i)}\`\`\`

> **Tip:** run it twice; the second run should print nothing.

${i % 4 === 3 ? '---\n\n' : ''}1. Commit the change.
2. Open a pull request.
3. Wait for the checks.

`
}

function reply(bytes) {
  let text = 'Here is a complete walk-through.\n\n'
  for (let i = 0; Buffer.byteLength(text) < bytes; i++) text += section(i)
  return text + 'That is all: **good luck**!\n'
}

/** 4-character chunks, counted in code points so that no character is cut in two. */
function chunksOf(text) {
  const cps = Array.from(text)
  const out = []
  for (let i = 0; i < cps.length; i += CHUNK_CHARS) out.push(cps.slice(i, i + CHUNK_CHARS).join(''))
  return out
}

const event = (t) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: t } }] })}\n\n`

/** Streams every chunk as its own event, written in batches; holds [DONE] until `done` resolves. */
function fastStream(chunks, done) {
  return async (ctx) => {
    ctx.res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' })
    ctx.res.flushHeaders()
    const BATCH = 64
    for (let i = 0; i < chunks.length; i += BATCH) {
      if (ctx.isClosed()) return
      const ok = ctx.res.write(chunks.slice(i, i + BATCH).map(event).join(''))
      if (!ok) await Promise.race([new Promise((r) => ctx.res.once('drain', r)), ctx.closed])
    }
    await Promise.race([done, ctx.closed])
    if (ctx.isClosed()) return
    ctx.res.end('data: [DONE]\n\n')
  }
}

// --- figures ----------------------------------------------------------------------------

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)]
}
const ms = (x) => x.toFixed(2).padStart(8)

// --- run --------------------------------------------------------------------------------

const desktop = await Desktop.start()
const provider = await startFakeProvider()
let app
let failed = false
try {
  app = await desktop.launch(makeHome(desktop.root, 'bench'), { OPENAI_BASE_URL: provider.url })
  const b = app.browser
  await b.url('marlune://localhost/')
  await waitFor(() => b.$('textarea[placeholder="Send a message"]').isExisting(), { message: 'the chat view', timeout: 20000 })
  await waitFor(() => b.execute(() => typeof window.__marluneTestHooks?.renderMessage === 'function'), { message: 'renderMessage hook' })

  console.log(`chunks of ${CHUNK_CHARS} characters; times in ms per chunk render (MessageContent), totals in ms`)
  console.log('   size   chunks      p50      p99      max     mean  render sum  wall total  wall/chunk  final full  streamed HTML = renderMessage')
  for (const kb of sizesKB) {
    const text = reply(kb * 1000)
    const chunks = chunksOf(text)

    await b.$('[data-test="clear"]').click()
    await waitFor(() => b.execute(() => document.querySelectorAll('#messages > *').length === 0), { message: 'an empty list' })
    // An array that also notes when each render ended, for the time between chunks.
    await b.execute(() => {
      window.__benchRenderEnds = []
      window.__marluneRenderTimings = new (class extends Array {
        push(x) { window.__benchRenderEnds.push(performance.now()); return super.push(x) }
      })()
    })

    let release
    const done = new Promise((r) => { release = r })
    provider.script(fastStream(chunks, done))
    await b.$('textarea[placeholder="Send a message"]').setValue(`Reply of ${kb} KB, please`)
    await b.$('[data-test="send"]').click()

    // Renders: one per message box as it mounts (system prompt, question, empty reply), one
    // per chunk; then one full render when the reply ends.
    await waitFor(() => b.execute((n) => window.__marluneRenderTimings.length >= n + document.querySelectorAll('#messages > *').length, chunks.length),
      { message: `${chunks.length} chunk renders`, timeout: 30 * 60 * 1000, interval: 100 })

    // The HTML built chunk by chunk, before the closing full render replaces it.
    const compare = (t) => {
      const body = document.querySelector('#messages > [data-role="assistant"] > *')
      // While streaming the blocks sit in wrappers; compare what they add up to.
      const parts = body.querySelectorAll(':scope > .msg-seg')
      // Code blocks carry a Copy button and highlighting on top of the rendered HTML.
      const plain = (el) => {
        const c = el.cloneNode(true)
        c.querySelectorAll('pre > .code-copy').forEach((b) => b.remove())
        c.querySelectorAll('pre > code').forEach((k) => { if (k.childElementCount) k.textContent = k.textContent })
        return c.innerHTML
      }
      const html = parts.length ? [...parts].map(plain).join('') : plain(body)
      const full = window.__marluneTestHooks.renderMessage(t)
      const parsed = document.createElement('div')
      parsed.innerHTML = full
      return { same: html === full, sameDom: html === parsed.innerHTML }
    }
    const streamed = await b.execute(compare, text)
    release()
    await waitFor(() => b.$('[data-test="send"]').isExisting(), { message: 'the view idle', timeout: 60000 })
    const [timings, ends] = await b.execute(() => [[...window.__marluneRenderTimings], window.__benchRenderEnds])
    const final = await b.execute(compare, text)

    const n = chunks.length
    const perChunk = timings.slice(-1 - n, -1)
    const sorted = [...perChunk].sort((x, y) => x - y)
    const sum = perChunk.reduce((s, x) => s + x, 0)
    const p99 = quantile(sorted, 0.99)
    // From the end of the empty reply's render to the end of the last chunk's.
    const wall = ends.at(-2) - ends.at(-2 - n)
    const match = streamed.same ? 'yes' : streamed.sameDom ? 'yes (after re-parsing)' : 'NO'
    if (!streamed.sameDom || !final.same) failed = true
    console.log(`${String(kb).padStart(4)} KB ${String(n).padStart(8)} ${ms(quantile(sorted, 0.5))} ${ms(p99)} ${ms(sorted.at(-1))} ${ms(sum / n)} ${ms(sum).padStart(11)} ${ms(wall).padStart(11)} ${ms(wall / n).padStart(10)} ${ms(timings.at(-1)).padStart(11)}  ${match}${final.same ? '' : '; final render differs!'}`)
    if (kb === 100) console.log(`  target p99 <= ${TARGET_P99_MS} ms at 100 KB: ${p99 <= TARGET_P99_MS ? 'met' : 'NOT met'}`)
  }
} finally {
  await app?.stop()
  await provider.stop()
  await desktop.stop()
}
process.exitCode = failed ? 1 : 0
