// "Ask about selection" benchmark of the real binary: from the window shown for an ask to the
// selected text quoted in the message box, on the warm path (the program running hidden with
// its pages loaded). Each ask selects a new text (xclip owns the primary selection), presses
// the ask shortcut through XTest (as xdotool sends it) and hides the window again with a close
// request. The delay is the page's own mark ("marlune:quoted <ms> <held>"): the page's clock
// less the wall-clock time at which the host showed the window. On X11 the host reads the
// selection before it shows the window (so the quote is in before the first paint); <held> is
// how long that held the window back, reported beside it.
//
//   node bench/ask.mjs build/host/platform/gtk/marlune [asks]
//
// The first ask is reported on its own and left out of the percentiles.
import { spawn, spawnSync } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { closeRequest, mapState, windowId } from '../e2e/lib/desktop-tools.mjs'

const binary = resolve(process.argv[2] ?? 'build/host/platform/gtk/marlune')
const asks = Math.max(20, Number(process.argv[3] ?? 40))
process.env.MARLUNE_BINARY = binary
const { Desktop, makeHome, sleep, waitFor } = await import('../e2e/lib/harness.mjs')

const pct = (sorted, p) => sorted[Math.max(0, Math.ceil((p / 100) * sorted.length) - 1)]

const desktop = await Desktop.start()
let app
try {
  const home = makeHome(desktop.root, 'ask')
  mkdirSync(home.appData, { recursive: true })
  writeFileSync(join(home.appData, 'keys.json'),
    '{"shortcut":"Shift+Control+Backspace","launchOnStart":false,"askShortcut":"Control+Alt+A"}')
  const env = { ...desktop.baseEnv, HOME: home.HOME, XDG_DATA_HOME: home.XDG_DATA_HOME,
    XDG_CONFIG_HOME: home.XDG_CONFIG_HOME, XDG_CACHE_HOME: home.XDG_CACHE_HOME }
  // Shown at start, so the window exists; hidden again before the first ask.
  app = spawn(binary, [], { env: { ...env, MARLUNE_SHOW_AT_START: '1' }, stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  app.stdout.on('data', (d) => { out += d })
  app.stderr.on('data', (d) => { out += d })
  await waitFor(() => out.includes('marlune:started'), { timeout: 30000, message: 'the start-up mark' })
  await sleep(1000) // start-up work that follows the mark (seeding, first layout) settles
  const win = windowId(desktop)
  const file = join(desktop.root, 'selection')
  const marks = () => [...out.matchAll(/marlune:quoted (-?[\d.]+) (-?[\d.]+)/g)].map((m) => [Number(m[1]), Number(m[2])])

  const delays = []
  for (let i = 0; i <= asks; i++) {
    closeRequest(desktop, win)
    await waitFor(() => mapState(desktop, win) !== 'IsViewable', { message: 'the window hidden' })
    writeFileSync(file, `Selected paragraph number ${i}: what does it mean?\n\nIts second line.`)
    spawnSync('xclip', ['-selection', 'primary', '-i', file], { env: desktop.baseEnv, stdio: 'ignore' })
    await sleep(100) // between asks, as a person would be
    const before = marks().length
    desktop.exec('xdotool', ['key', 'ctrl+alt+a'])
    await waitFor(() => marks().length > before, { timeout: 10000, message: `ask ${i}: the quote in the box` })
    delays.push(marks().at(-1))
  }
  const [[first, firstHeld], ...rest] = delays
  const sorted = rest.map(([d]) => d).sort((a, b) => a - b)
  const held = rest.map(([, h]) => h).sort((a, b) => a - b)
  console.log(`ask (window shown -> quote in the message box), ${rest.length} asks: ` +
    `p50 ${pct(sorted, 50).toFixed(1)} ms, p95 ${pct(sorted, 95).toFixed(1)} ms, ` +
    `min ${sorted[0].toFixed(1)}, max ${sorted.at(-1).toFixed(1)}`)
  console.log(`  the window held back while the selection was read (X11): ` +
    `p50 ${pct(held, 50).toFixed(1)} ms, p95 ${pct(held, 95).toFixed(1)} ms, max ${held.at(-1).toFixed(1)}`)
  console.log(`first ask: ${first.toFixed(1)} ms (held back ${firstHeld.toFixed(1)} ms)`)
  if (process.env.BENCH_ALL) console.log(sorted.map((x) => x.toFixed(1)).join(" "))
} finally {
  app?.kill('SIGKILL')
  await desktop.stop()
}
