// Summon-latency benchmark of the real binary: from the synthetic key press of the global
// shortcut (XTest, as xdotool sends it) to the window mapped and holding the X input focus,
// and to its content on screen (read back from the X server), which is what the user sees.
// The program runs hidden, as after a login start, on its own Xvfb display with a private
// session bus and keyring; a close request hides the window again between presses.
//
//   node bench/summon.mjs build/host/platform/gtk/marlune [presses]
//
// The first press also realises the window (it is created hidden); it is reported on its
// own and left out of the percentiles.
import { spawn } from 'node:child_process'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { PYTHON, WINDOW_TITLE } from '../e2e/lib/desktop-tools.mjs'

const binary = resolve(process.argv[2] ?? 'build/host/platform/gtk/marlune')
const presses = Math.max(50, Number(process.argv[3] ?? 100))
process.env.MARLUNE_BINARY = binary
const { Desktop, makeHome, sleep } = await import('../e2e/lib/harness.mjs')

// The measuring program (see its docstring): one JSON array of milliseconds.
const MEASURE = join(dirname(fileURLToPath(import.meta.url)), 'summon_measure.py')

function startProgram(env) {
  const child = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] })
  return new Promise((res, rej) => {
    let out = ''
    const timer = setTimeout(() => rej(new Error(`no start-up mark in 20 s:\n${out}`)), 20000)
    // The page console reaches the program's stderr.
    const on = (d) => {
      out += d
      if (out.includes('marlune:started')) { clearTimeout(timer); res(child) }
    }
    child.stdout.on('data', on)
    child.stderr.on('data', on)
    child.once('exit', (code) => rej(new Error(`the program ended (${code}):\n${out}`)))
  })
}

function run(cmd, args, env) {
  return new Promise((res, rej) => {
    const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'inherit'] })
    let out = ''
    child.stdout.on('data', (d) => { out += d })
    child.once('exit', (code) => (code === 0 ? res(out) : rej(new Error(`${cmd} ended with ${code}`))))
  })
}

const pct = (sorted, p) => sorted[Math.max(0, Math.ceil((p / 100) * sorted.length) - 1)]

const desktop = await Desktop.start()
let app
try {
  const home = makeHome(desktop.root, 'summon')
  const env = { ...desktop.baseEnv, HOME: home.HOME, XDG_DATA_HOME: home.XDG_DATA_HOME,
    XDG_CONFIG_HOME: home.XDG_CONFIG_HOME, XDG_CACHE_HOME: home.XDG_CACHE_HOME }
  app = await startProgram(env)
  await sleep(1000) // start-up work that follows the mark (seeding, first layout) settles
  const out = JSON.parse(await run(PYTHON, [MEASURE, WINDOW_TITLE, String(presses)], desktop.baseEnv))
  const [first, ...rest] = out.focused
  const sorted = [...rest].sort((a, b) => a - b)
  console.log(`summon (key press -> window mapped and focused), ${rest.length} presses: ` +
    `p50 ${pct(sorted, 50).toFixed(1)} ms, p99 ${pct(sorted, 99).toFixed(1)} ms, ` +
    `min ${sorted[0].toFixed(1)}, max ${sorted[sorted.length - 1].toFixed(1)}`)
  // The presses may fall in two groups (some wait for a frame or a timer): a p50 alone flips
  // between them from run to run, so report each group and its share.
  const FAST_MS = 15
  const fast = sorted.filter((x) => x <= FAST_MS)
  const slow = sorted.filter((x) => x > FAST_MS)
  const group = (xs) => (xs.length ? `p50 ${pct(xs, 50).toFixed(1)} ms, p90 ${pct(xs, 90).toFixed(1)} ms` : 'none')
  console.log(`  fast (<= ${FAST_MS} ms): ${fast.length} of ${sorted.length} (${((100 * fast.length) / sorted.length).toFixed(0)}%), ${group(fast)}; ` +
    `slow: ${slow.length}, ${group(slow)}`)
  const painted = out.painted.slice(1)
  const seen = painted.filter((x) => x !== null).sort((a, b) => a - b)
  console.log(`summon (key press -> content on screen), ${seen.length} presses` +
    (seen.length ? `: p50 ${pct(seen, 50).toFixed(1)} ms, p99 ${pct(seen, 99).toFixed(1)} ms, max ${seen.at(-1).toFixed(1)}` : '') +
    (seen.length < painted.length ? `; NOT on screen within 2 s: ${painted.length - seen.length}` : ''))
  console.log(`first summon (the window is realised on its first show): ${first.toFixed(1)} ms`)
} finally {
  app?.kill('SIGKILL')
  await desktop.stop()
}
