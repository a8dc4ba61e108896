// Start-up benchmark of the real binary: time from process start to the pages' first paint,
// and the summed PSS of the program and its WebKit processes with the window hidden and
// shown. Runs on its own Xvfb display with a private session bus and keyring.
//
//   node bench/startup.mjs build/host/platform/gtk/marlune [runs]
import { spawn, execFileSync } from 'node:child_process'
import { readFileSync, readdirSync } from 'node:fs'
import { resolve } from 'node:path'

const binary = resolve(process.argv[2] ?? 'build/host/platform/gtk/marlune')
const runs = Number(process.argv[3] ?? 5)
process.env.MARLUNE_BINARY = binary
const { Desktop, makeHome, sleep } = await import('../e2e/lib/harness.mjs')

function descendants(pid) {
  const all = [pid]
  for (const d of readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      if (ppid === pid) all.push(...descendants(Number(d)))
    } catch { /* exited */ }
  }
  return all
}

// PSS shares library pages among every process mapping them, so it drops when other
// WebKit programs run; USS (private pages) does not. Both are reported.
function pssMB(pid) {
  let kb = 0
  let ussKb = 0
  const parts = []
  for (const p of descendants(pid)) {
    try {
      const text = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8')
      const field = (f) => Number(text.match(new RegExp(`^${f}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0)
      const name = readFileSync(`/proc/${p}/comm`, 'utf8').trim()
      const pss = field('Pss')
      const uss = field('Private_Clean') + field('Private_Dirty')
      kb += pss
      ussKb += uss
      parts.push(`${name} ${(pss / 1024).toFixed(0)}/${(uss / 1024).toFixed(0)}`)
    } catch { /* exited */ }
  }
  return { total: kb / 1024, uss: ussKb / 1024, parts: parts.join(', ') }
}

function waitForLine(child, pattern, timeoutMs) {
  return new Promise((res, rej) => {
    let buf = ''
    const timer = setTimeout(() => rej(new Error(`no ${pattern} in ${timeoutMs} ms`)), timeoutMs)
    // The page console reaches the program's output on either stream.
    const on = (d) => {
      buf += d.toString()
      if (pattern.test(buf)) {
        clearTimeout(timer)
        child.stdout.off('data', on)
        child.stderr.off('data', on)
        res(performance.now())
      }
    }
    child.stdout.on('data', on)
    child.stderr.on('data', on)
  })
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

const desktop = await Desktop.start()
const results = { paint: [], hidden: [], shown: [], hiddenUss: [], shownUss: [] }
let lastParts = {}
try {
  for (let i = 0; i < runs; i++) {
    const home = makeHome(desktop.root, `bench${i}`)
    const env = { ...desktop.baseEnv, HOME: home.HOME, XDG_DATA_HOME: home.XDG_DATA_HOME,
      XDG_CONFIG_HOME: home.XDG_CONFIG_HOME, XDG_CACHE_HOME: home.XDG_CACHE_HOME, ...(process.env.BENCH_ENV ? JSON.parse(process.env.BENCH_ENV) : {}) }

    // Shown at start: time to the first painted frame of the pages.
    const t0 = performance.now()
    const shownApp = spawn(binary, [], { env: { ...env, MARLUNE_SHOW_AT_START: '1' }, stdio: ['ignore', 'pipe', 'pipe'] })
    const tPaint = await waitForLine(shownApp, /marlune:first-paint/, 20000)
    results.paint.push(tPaint - t0)
    shownApp.kill('SIGKILL')
    await sleep(300)

    // Hidden, as after a login start; then summoned with the global shortcut.
    const app = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] })
    await waitForLine(app, /marlune:started/, 20000)
    await sleep(2500)
    const hidden = pssMB(app.pid)
    results.hidden.push(hidden.total)
    results.hiddenUss.push(hidden.uss)
    execFileSync('xdotool', ['key', 'shift+ctrl+BackSpace'], { env: desktop.baseEnv })
    await sleep(2500)
    const shown = pssMB(app.pid)
    results.shown.push(shown.total)
    results.shownUss.push(shown.uss)
    lastParts = { hidden: hidden.parts, shown: shown.parts }
    app.kill('SIGKILL')
    await sleep(300)
  }
} finally {
  await desktop.stop()
}
console.log(`first paint (ms), ${runs} runs: median ${median(results.paint).toFixed(0)}, all ${results.paint.map((x) => x.toFixed(0)).join(' ')}`)
console.log(`hidden: PSS ${median(results.hidden).toFixed(1)} MB, USS ${median(results.hiddenUss).toFixed(1)} MB  [PSS/USS: ${lastParts.hidden}]`)
console.log(`shown:  PSS ${median(results.shown).toFixed(1)} MB, USS ${median(results.shownUss).toFixed(1)} MB  [PSS/USS: ${lastParts.shown}]`)
