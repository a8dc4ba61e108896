// Memory after use: the figure users live with. Streams 20 KB replies through the chat view
// in 4-character chunks, each followed by "Clear", then one 100 KB reply, then hides the
// window, printing PSS/USS/private dirty per process at each step.
//
//   node bench/soak.mjs build/host/platform/gtk/marlune [cycles (default 50)] [hidden seconds (default 40)]
//     [size of the long reply in KB (default 100; 0 skips it)]
//
// BENCH_RELEASE=1: the program ends its pages' web process 5 s after that hidden step
// (MARLUNE_RELEASE_AFTER_SECONDS); memory is measured once it has gone, and again after the
// shortcut has brought the pages back (the cold summon's time is printed with it).
import { resolve, join } from 'node:path'
import { tmpdir } from 'node:os'
import { measure, describe } from './lib/memory.mjs'

process.env.MARLUNE_BINARY = resolve(process.argv[2] ?? 'build/host/platform/gtk/marlune')
process.env.MARLUNE_ARTIFACTS ??= join(tmpdir(), 'marlune-bench-artifacts')
const cycles = Number(process.argv[3] ?? 50)
const hiddenSeconds = Number(process.argv[4] ?? 40)
const longKB = Number(process.argv[5] ?? 100)

const { Desktop, makeHome, waitFor, sleep } = await import('../e2e/lib/harness.mjs')
const { startFakeProvider } = await import('../e2e/lib/fake-provider.mjs')
const { closeRequest, windowId } = await import('../e2e/lib/desktop-tools.mjs')
const { descendants } = await import('./lib/memory.mjs')
const release = process.env.BENCH_RELEASE === '1'
const { reply, chunksOf, fastStream } = await import('./lib/replies.mjs')

const desktop = await Desktop.start()
const provider = await startFakeProvider()
let app
const report = (step) => {
  const m = measure(app.pid())
  console.log(`${step.padEnd(28)} PSS ${m.pss.toFixed(1)} USS ${m.uss.toFixed(1)} dirty ${m.dirty.toFixed(1)} MB  [${describe(m)}]`)
}
try {
  app = await desktop.launch(makeHome(desktop.root, 'soak'), { OPENAI_BASE_URL: provider.url,
    ...(release ? { MARLUNE_RELEASE_AFTER_SECONDS: String(hiddenSeconds + 5) } : {}) })
  const b = app.browser
  await b.url('marlune://localhost/')
  await waitFor(() => b.$('textarea[placeholder="Send a message"]').isExisting(), { message: 'the chat view', timeout: 20000 })
  const m0 = measure(app.pid())
  console.log(`sandbox: ${m0.sandboxed ? 'on' : 'OFF'}; other web-engine processes running: ${m0.otherWebEngines}`)
  console.log('per process: PSS/USS/private dirty MB')
  await sleep(2000)
  report('before the first send')

  const send = async (kb) => {
    const done = Promise.resolve()
    provider.script(fastStream(chunksOf(reply(kb * 1000)), done))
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
    await clear()
    if (i === 1 || i === 10 || i === cycles) report(`after ${i} × 20 KB + Clear`)
  }
  if (longKB > 0) {
    await send(longKB)
    report(`after one ${longKB} KB reply`)
    await clear()
    report('after Clear')
  }
  closeRequest(desktop, windowId(desktop))
  await sleep(hiddenSeconds * 1000)
  report(`hidden ${hiddenSeconds} s`)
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
  await app?.stop()
  await provider.stop()
  await desktop.stop()
}
