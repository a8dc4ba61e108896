// Rendering benchmark of the real program: the chat view receives replies of about 2 KB,
// 20 KB and 100 KB of Markdown from the local fake provider in 4-character chunks, as fast
// as the view takes them. Prints per-chunk render time (p50, p99, max, as MessageContent
// measures it: the page clock has a resolution of 1 ms), their sum, the wall time from the
// empty reply box to the last chunk shown (so with parsing, layout and scrolling), the
// closing render (the check against a full render), the longest the page stood still between
// two frames from the end of the reply until it had settled ("end frame"), and whether the
// HTML built while streaming equals a full renderMessage of the reply.
//
// The replies mix prose, lists, tables, code and formulas; BENCH_CORPUS=plain leaves out the
// prose and formulas, as the figures measured before formulas were rendered.
//
//   node bench/render.mjs build/host/platform/gtk/marlune [sizes in KB, e.g. 2,20,100]
//
// BENCH_DUMP=<prefix>: writes each size's chunks, per-chunk times and end times to
// <prefix>-<KB>.json, to see which chunks are slow. BENCH_CSS=<rules>: adds a style sheet to
// the page first, to weigh a style change without building the pages again. BENCH_ENV: JSON
// of more variables for the program (engine options and the like).
import { resolve, join } from 'node:path'
import { tmpdir } from 'node:os'

process.env.MARLUNE_BINARY = resolve(process.argv[2] ?? 'build/host/platform/gtk/marlune')
process.env.MARLUNE_ARTIFACTS ??= join(tmpdir(), 'marlune-bench-artifacts')
const sizesKB = (process.argv[3] ?? '2,20,100').split(',').map(Number)
const corpus = process.env.BENCH_CORPUS === 'plain' ? 'plain' : 'mixed'
// Per chunk, at every size; and the wall time per chunk should not grow with the reply.
const TARGET_P99_MS = 2
const wallPerChunk = []

const { Desktop, makeHome, waitFor } = await import('../e2e/lib/harness.mjs')
const { startFakeProvider } = await import('../e2e/lib/fake-provider.mjs')
const { reply, chunksOf, fastStream } = await import('./lib/replies.mjs')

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
  app = await desktop.launch(makeHome(desktop.root, 'bench'), { OPENAI_BASE_URL: provider.url,
    ...(process.env.BENCH_ENV ? JSON.parse(process.env.BENCH_ENV) : {}) })
  const b = app.browser
  await b.url('marlune://localhost/')
  await waitFor(() => b.$('textarea[placeholder="Send a message"]').isExisting(), { message: 'the chat view', timeout: 20000 })
  await waitFor(() => b.execute(() => typeof window.__marluneTestHooks?.renderMessage === 'function'), { message: 'renderMessage hook' })

  if (process.env.BENCH_CSS) {
    await b.execute((css) => { const sheet = new CSSStyleSheet(); sheet.replaceSync(css); document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet] }, process.env.BENCH_CSS)
  }
  console.log(`${corpus} replies in chunks of 4 characters; times in ms per chunk render (MessageContent), totals in ms`)
  console.log('   size   chunks      p50      p99      max     mean  render sum  wall total  wall/chunk  final full  end frame  streamed HTML = renderMessage')
  for (const kb of sizesKB) {
    const text = reply(kb * 1000, corpus)
    const chunks = chunksOf(text)

    await b.$('[data-test="clear"]').click()
    await waitFor(() => b.execute(() => document.querySelectorAll('#messages > [data-test="message"]').length === 0), { message: 'an empty list' })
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
    await waitFor(() => b.execute((n) => window.__marluneRenderTimings.length >= n + document.querySelectorAll('#messages > [data-test="message"]').length, chunks.length),
      { message: `${chunks.length} chunk renders`, timeout: 30 * 60 * 1000, interval: 100 })

    // The HTML built chunk by chunk, before the closing full render replaces it.
    const compare = (t) => {
      const body = document.querySelector('#messages > [data-role="assistant"] > *')
      // While streaming the blocks sit in wrappers (and once the reply has ended, some may
      // still be there, taken out one per frame): compare what they add up to.
      const copy = body.cloneNode(true)
      copy.querySelectorAll(':scope > .msg-seg').forEach((seg) => seg.replaceWith(...seg.childNodes))
      // Code blocks carry a Copy button and highlighting, formulas their typesetting, on top
      // of the rendered HTML. A build from before the page offered the function had only
      // the first two.
      const plain = window.__marluneTestHooks.withoutDecoration ?? ((el) => {
        const c = el.cloneNode(true)
        c.querySelectorAll('pre > .code-copy').forEach((b) => b.remove())
        c.querySelectorAll('pre > code').forEach((k) => { if (k.childElementCount) k.textContent = k.textContent })
        return c.innerHTML
      })
      const html = plain(copy)
      const full = window.__marluneTestHooks.renderMessage(t)
      const parsed = document.createElement('div')
      parsed.innerHTML = full
      return { same: html === full, sameDom: html === parsed.innerHTML }
    }
    const streamed = await b.execute(compare, text)
    // Every frame from the end of the reply until the page has settled: the longest gap
    // between two is how long the page stood still for the end.
    await b.execute(() => {
      window.__benchFrames = []
      const tick = (t) => { window.__benchFrames.push(t); if (window.__benchFrames.length < 100000) window.__benchFrameId = requestAnimationFrame(tick) }
      window.__benchFrameId = requestAnimationFrame(tick)
    })
    release()
    await waitFor(() => b.$('[data-test="send"]').isExisting(), { message: 'the view idle', timeout: 60000 })
    await waitFor(() => b.execute(() => !document.querySelector('#messages .msg-seg')), { message: 'the wrappers gone', timeout: 60000 })
    await new Promise((r) => setTimeout(r, 500))
    const stood = await b.execute(() => {
      cancelAnimationFrame(window.__benchFrameId)
      const f = window.__benchFrames
      let most = 0
      for (let i = 1; i < f.length; i++) most = Math.max(most, f[i] - f[i - 1])
      return most
    })
    const [timings, ends] = await b.execute(() => [[...window.__marluneRenderTimings], window.__benchRenderEnds])
    const final = await b.execute(compare, text)

    const n = chunks.length
    if (process.env.BENCH_DUMP) (await import('node:fs')).writeFileSync(`${process.env.BENCH_DUMP}-${kb}.json`, JSON.stringify({ timings, ends, chunks }))
    const perChunk = timings.slice(-1 - n, -1)
    const sorted = [...perChunk].sort((x, y) => x - y)
    const sum = perChunk.reduce((s, x) => s + x, 0)
    const p99 = quantile(sorted, 0.99)
    // From the end of the empty reply's render to the end of the last chunk's.
    const wall = ends.at(-2) - ends.at(-2 - n)
    const match = streamed.same ? 'yes' : streamed.sameDom ? 'yes (after re-parsing)' : 'NO'
    if (!streamed.sameDom || !final.same) failed = true
    console.log(`${String(kb).padStart(4)} KB ${String(n).padStart(8)} ${ms(quantile(sorted, 0.5))} ${ms(p99)} ${ms(sorted.at(-1))} ${ms(sum / n)} ${ms(sum).padStart(11)} ${ms(wall).padStart(11)} ${ms(wall / n).padStart(10)} ${ms(timings.at(-1)).padStart(11)} ${ms(stood).padStart(10)}  ${match}${final.same ? '' : '; final render differs!'}`)
    // The page clock counts whole milliseconds (plus jitter): compare at that resolution.
    console.log(`  target p99 <= ${TARGET_P99_MS} ms: ${Math.round(p99) <= TARGET_P99_MS ? 'met' : 'NOT met'}`)
    wallPerChunk.push([kb, wall / n])
  }
  if (wallPerChunk.length > 1) {
    const [[k0, w0], [k1, w1]] = [wallPerChunk[0], wallPerChunk.at(-1)]
    console.log(`wall per chunk at ${k1} KB / at ${k0} KB: ${(w1 / w0).toFixed(2)} (flat: about 1)`)
  }
} finally {
  await app?.stop()
  await provider.stop()
  await desktop.stop()
}
process.exitCode = failed ? 1 : 0
