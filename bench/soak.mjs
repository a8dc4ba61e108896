// Memory after use: the figure users live with. Streams 20 KB replies through the chat view
// in 4-character chunks, each followed by "Clear", then one 100 KB reply, then hides the
// window, printing PSS/USS/private dirty per process at each step: after the 1st, 5th, 10th
// and last reply, each before and after its Clear, and 10 s into the hidden time and at its end.
//
//   node bench/soak.mjs build/host/platform/gtk/marlune [cycles (default 50)] [hidden seconds (default 40)]
//     [size of the long reply in KB (default 100; 0 skips it)]
//
// BENCH_KIND: the replies' corpus (bench/lib/replies.mjs): mixed (the default), plain, text
// or math. BENCH_DETAIL=1: also the web process's private dirty memory by kind of mapping at
// each step, and the mappings that changed most since the step before.
// BENCH_ENV: JSON of more variables for the program (engine options and the like);
// BENCH_OUTPUT: a file that gets everything the program and its web process printed.
// The program ends the page as it does by default (after a minute hidden), unless
// BENCH_KEEP_PAGE=1 keeps it however long the window is hidden.
// BENCH_RELEASE=1: the program ends its pages' web process 5 s after that hidden step
// (MARLUNE_RELEASE_AFTER_SECONDS); memory is measured once it has gone, and again after the
// shortcut has brought the pages back (the cold summon's time is printed with it).
import { resolve, join } from 'node:path'
import { tmpdir } from 'node:os'
import { writeFileSync } from 'node:fs'
import { measure, describe, descendants, dirtyByMapping, describeDirty } from './lib/memory.mjs'

process.env.MARLUNE_BINARY = resolve(process.argv[2] ?? 'build/host/platform/gtk/marlune')
process.env.MARLUNE_ARTIFACTS ??= join(tmpdir(), 'marlune-bench-artifacts')
const cycles = Number(process.argv[3] ?? 50)
const hiddenSeconds = Number(process.argv[4] ?? 40)
const longKB = Number(process.argv[5] ?? 100)

const { Desktop, makeHome, waitFor, sleep } = await import('../e2e/lib/harness.mjs')
const { startFakeProvider } = await import('../e2e/lib/fake-provider.mjs')
const { closeRequest, windowId } = await import('../e2e/lib/desktop-tools.mjs')
const release = process.env.BENCH_RELEASE === '1'
const { reply, chunksOf, fastStream } = await import('./lib/replies.mjs')

const desktop = await Desktop.start()
const provider = await startFakeProvider()
let app
const kind = process.env.BENCH_KIND ?? 'mixed'
const detail = process.env.BENCH_DETAIL === '1'
let lastDetail = null
const report = (step) => {
  const m = measure(app.pid())
  app.output += `\n--- ${step}\n`
  console.log(`${step.padEnd(28)} PSS ${m.pss.toFixed(1)} USS ${m.uss.toFixed(1)} dirty ${m.dirty.toFixed(1)} MB  [${describe(m)}]`)
  const web = descendants(app.pid()).find((p) => p.comm.startsWith('WebKitWebProces'))
  if (detail && web) {
    const now = dirtyByMapping(web.pid)
    console.log(describeDirty(now, lastDetail))
    lastDetail = now
  }
}
// A reading a moment after the step, once the page's own work for it has ended.
const settled = async (step) => {
  await sleep(2000)
  report(step)
}
const checkpoint = (i) => i === 1 || i === 5 || i === 10 || i === cycles
try {
  app = await desktop.launch(makeHome(desktop.root, 'soak'), { OPENAI_BASE_URL: provider.url,
    ...(release ? { MARLUNE_RELEASE_AFTER_SECONDS: String(hiddenSeconds + 5) } : {}),
    ...(process.env.BENCH_KEEP_PAGE === '1' ? { MARLUNE_RELEASE_AFTER_SECONDS: '0' } : {}),
    ...(process.env.BENCH_ENV ? JSON.parse(process.env.BENCH_ENV) : {}) })
  const b = app.browser
  await b.url('marlune://localhost/')
  await waitFor(() => b.$('textarea[placeholder="Send a message"]').isExisting(), { message: 'the chat view', timeout: 20000 })
  const m0 = measure(app.pid())
  console.log(`sandbox: ${m0.sandboxed ? 'on' : 'OFF'}; other web-engine processes running: ${m0.otherWebEngines}`)
  console.log(`${kind} replies; per process: PSS/USS/private dirty MB`)
  await sleep(2000)
  report('before the first send')

  const send = async (kb) => {
    const done = Promise.resolve()
    provider.script(fastStream(chunksOf(reply(kb * 1000, kind)), done))
    await b.$('textarea[placeholder="Send a message"]').setValue(`Reply of ${kb} KB, please`)
    await b.$('[data-test="send"]').click()
    await waitFor(() => b.execute(() => document.querySelector('[data-test="send"]') !== null &&
      document.querySelectorAll('#messages > [data-role="assistant"]').length > 0), { message: 'the reply done', timeout: 10 * 60 * 1000, interval: 200 })
  }
  const clear = async () => {
    await b.$('[data-test="clear"]').click()
    await waitFor(() => b.execute(() => document.querySelectorAll('#messages > [data-test="message"]').length === 0), { message: 'an empty list' })
  }
  for (let i = 1; i <= cycles; i++) {
    await send(20)
    if (checkpoint(i)) await settled(`after ${i} × 20 KB`)
    await clear()
    if (checkpoint(i)) await settled(`after ${i} × 20 KB + Clear`)
  }
  if (longKB > 0) {
    await send(longKB)
    await settled(`after one ${longKB} KB reply`)
    await clear()
    await settled('after Clear')
  }
  closeRequest(desktop, windowId(desktop))
  await sleep(Math.min(10, hiddenSeconds) * 1000)
  report(`hidden ${Math.min(10, hiddenSeconds)} s`)
  if (hiddenSeconds > 10) {
    await sleep((hiddenSeconds - 10) * 1000)
    report(`hidden ${hiddenSeconds} s`)
  }
  if (release) {
    await waitFor(() => app.output.includes('the page was ended while the window is hidden'), { message: 'the end of the page', timeout: 60000 })
    await waitFor(() => !descendants(app.pid()).some((p) => p.comm.startsWith('WebKitWebProces')), { message: 'the web process gone' })
    await sleep(1500)
    report('hidden, page ended')
    const from = app.output.length
    const t = performance.now()
    desktop.exec('xdotool', ['key', 'shift+ctrl+BackSpace'])
    await waitFor(() => app.output.slice(from).includes('marlune:restored'), { message: 'the pages back', timeout: 30000, interval: 5 })
    const cold = performance.now() - t
    await sleep(2500)
    report(`shown again (cold ${cold.toFixed(0)} ms)`)
  }
} finally {
  if (process.env.BENCH_OUTPUT && app) writeFileSync(process.env.BENCH_OUTPUT, app.output)
  await app?.stop()
  await provider.stop()
  await desktop.stop()
}
