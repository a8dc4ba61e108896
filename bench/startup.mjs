// Start-up benchmark of the real binary: time from spawning it to the start of the page load,
// to the first contentful paint (the engine's own paint timing; the frame index.html draws
// before any script runs) and to "ready" (start-up sequence done and its frame painted, as
// the pages time it), all printed by the pages as wall-clock times; and memory (PSS, USS and
// private dirty per process) of the program and its WebKit processes with the window hidden
// and shown. Runs on its own Xvfb display with a private session bus and keyring.
//
//   node bench/startup.mjs build/host/platform/gtk/marlune [runs]
//
// Every launch talks to a provider on loopback (the fake one of the end-to-end tests), so no
// run waits on the network. Other web-engine processes on the machine share library pages
// and lower PSS: they are counted at every measurement, and the most seen is printed.
//
// BENCH_RELEASE=1: the hidden program ends its pages' web process 5 s after it was hidden
// (MARLUNE_RELEASE_AFTER_SECONDS); memory is also measured once it has gone (with the web
// process started in advance for the next summon), and the shortcut then times the cold
// summon: key press until the pages loaded again are painted with the message box focused
// (the page's "marlune:restored"), BENCH_PRESSES times per launch (default 3), the window
// hidden again in between.
// The first frame with content is also read from the X server (bench/first_frame.cpp).
// Then the same pages in a minimal WebKitGTK host (bench/minimal_host.cpp, built with g++ on
// the spot), as many runs, and our figures as ratios of its; BENCH_MINIMAL=0 leaves it out.
import { spawn, execFileSync } from 'node:child_process'
import { cpSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { measure, describe, descendants, waitGone } from './lib/memory.mjs'

const binary = resolve(process.argv[2] ?? 'build/host/platform/gtk/marlune')
const runs = Number(process.argv[3] ?? 5)
process.env.MARLUNE_BINARY = binary
const { Desktop, makeHome, sleep } = await import('../e2e/lib/harness.mjs')
const { startFakeProvider } = await import('../e2e/lib/fake-provider.mjs')
const presses = Number(process.env.BENCH_PRESSES ?? 3)

/** Resolves with the first match of `pattern` in the program's output. */
function waitForLine(child, pattern, timeoutMs) {
  return new Promise((res, rej) => {
    let buf = ''
    const timer = setTimeout(() => rej(new Error(`no ${pattern} in ${timeoutMs} ms`)), timeoutMs)
    // The page console reaches the program's output on either stream.
    const on = (d) => {
      buf += d.toString()
      const match = buf.match(pattern)
      if (match) {
        clearTimeout(timer)
        child.stdout.off('data', on)
        child.stderr.off('data', on)
        res(match)
      }
    }
    child.stdout.on('data', on)
    child.stderr.on('data', on)
  })
}

/** Everything the program prints, and a wait for a pattern in it from `from` on. */
function outputOf(child) {
  const out = { text: '' }
  const on = (d) => { out.text += d.toString() }
  child.stdout.on('data', on)
  child.stderr.on('data', on)
  out.until = async (pattern, timeoutMs, from = 0) => {
    const end = performance.now() + timeoutMs
    while (!pattern.test(out.text.slice(from))) {
      if (performance.now() > end) throw new Error(`no ${pattern} in ${timeoutMs} ms`)
      await sleep(5)
    }
    return performance.now()
  }
  return out
}

const webProcesses = (pid) => descendants(pid).filter((p) => p.comm.startsWith('WebKitWebProces')).map((p) => p.pid)

async function killAll(child) {
  const pids = descendants(child.pid).map((p) => p.pid)
  child.kill('SIGKILL')
  await waitGone(pids)
}

const sorted = (xs) => [...xs].sort((a, b) => a - b)
const quantile = (s, q) => s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)]
const spread = (xs, digits = 0) => {
  const s = sorted(xs)
  return `median ${s[Math.floor(s.length / 2)].toFixed(digits)} (min ${s[0].toFixed(digits)}, max ${s.at(-1).toFixed(digits)})`
}
const percentiles = (xs) => {
  const s = sorted(xs)
  return `p50 ${quantile(s, 0.5).toFixed(0)}, p95 ${quantile(s, 0.95).toFixed(0)} (min ${s[0].toFixed(0)}, max ${s.at(-1).toFixed(0)}, n = ${s.length})`
}
let foreign = 0
const sample = (pid) => {
  const m = measure(pid)
  foreign = Math.max(foreign, m.otherWebEngines)
  return m
}

// The first frame with content as it reaches the X server (bench/first_frame.cpp): started
// before the program, it answers "ready" once it watches the screen.
const tools = mkdtempSync(join(tmpdir(), 'marlune-bench-tools-'))
process.on('exit', () => rmSync(tools, { recursive: true, force: true }))
const build = (name, source, flags) => {
  const out = join(tools, name)
  execFileSync('g++', ['-std=c++20', '-O2', '-o', out, resolve(import.meta.dirname, source), ...flags])
  return out
}
const pkgFlags = (...names) => execFileSync('pkg-config', ['--cflags', '--libs', ...names], { encoding: 'utf8' }).trim().split(/\s+/)
const firstFrame = build('first-frame', 'first_frame.cpp', pkgFlags('x11', 'xdamage'))
async function frameWatcher() {
  const watcher = spawn(firstFrame, ['30'], { env: desktop.baseEnv, stdio: ['ignore', 'pipe', 'pipe'] })
  await waitForLine(watcher, /ready/, 10000)
  return watcher
}

// The yardstick: the smallest WebKitGTK program showing the same built pages (bench/minimal_host.cpp),
// built here, started as often as ours, its memory taken 2.5 s after its first contentful paint.
const minimal = { fcp: [], frame: [], shown: [] }
async function measureMinimalHost() {
  const pages = resolve(import.meta.dirname, '..', 'pages', 'dist')
  const program = build('minimal-host', 'minimal_host.cpp', pkgFlags('webkit2gtk-4.1'))
  for (let i = 0; i < runs; i++) {
    const home = makeHome(desktop.root, `minimal${i}`)
    const env = { ...desktop.baseEnv, HOME: home.HOME, XDG_DATA_HOME: home.XDG_DATA_HOME,
      XDG_CONFIG_HOME: home.XDG_CONFIG_HOME, XDG_CACHE_HOME: home.XDG_CACHE_HOME }
    const watcher = await frameWatcher()
    const t0 = Date.now()
    const host = spawn(program, [pages], { env, stdio: ['ignore', 'pipe', 'pipe'] })
    const [fcp, frame] = await Promise.all([waitForLine(host, /marlune:fcp (\d+(?:\.\d+)?)/, 20000),
      waitForLine(watcher, /first-frame (\d+(?:\.\d+)?)/, 20000)])
    minimal.fcp.push(Number(fcp[1]) - t0)
    minimal.frame.push(Number(frame[1]) - t0)
    await sleep(2500)
    minimal.shown.push(sample(host.pid))
    await killAll(host)
  }
}

const release = process.env.BENCH_RELEASE === '1'
// BENCH_LOGIN=1: the hidden program is started as the login entry starts it (`--flag1`), and
// its memory is measured 10 s after the start.
const login = process.env.BENCH_LOGIN === '1'
const desktop = await Desktop.start()
const provider = await startFakeProvider()
const results = { navigation: [], fcp: [], frame: [], ready: [], hidden: [], released: [], cold: [], coldFirst: [], coldLater: [], coldMarks: [], sameProcess: [], shown: [] }
let last = {}
try {
  for (let i = 0; i < runs; i++) {
    const home = makeHome(desktop.root, `bench${i}`)
    // BENCH_HISTORY: a history folder to put in the data folder first (bench/history.mjs).
    if (process.env.BENCH_HISTORY) cpSync(process.env.BENCH_HISTORY, join(home.appData, 'history'), { recursive: true })
    const env = { ...desktop.baseEnv, HOME: home.HOME, XDG_DATA_HOME: home.XDG_DATA_HOME,
      XDG_CONFIG_HOME: home.XDG_CONFIG_HOME, XDG_CACHE_HOME: home.XDG_CACHE_HOME, OPENAI_BASE_URL: provider.url, ...(process.env.BENCH_ENV ? JSON.parse(process.env.BENCH_ENV) : {}) }

    // Shown at start: the pages print the wall-clock times of the load start and both paints;
    // the X server's side tells when the first frame with content reached the screen.
    const watcher = await frameWatcher()
    const t0 = Date.now()
    const shownApp = spawn(binary, [], { env: { ...env, MARLUNE_SHOW_AT_START: '1' }, stdio: ['ignore', 'pipe', 'pipe'] })
    const [navigation, fcp, ready, frame] = await Promise.all([
      waitForLine(shownApp, /marlune:navigation (\d+(?:\.\d+)?)/, 20000),
      waitForLine(shownApp, /marlune:fcp (\d+(?:\.\d+)?)/, 20000),
      waitForLine(shownApp, /marlune:first-paint (\d+)/, 20000),
      waitForLine(watcher, /first-frame (\d+(?:\.\d+)?)/, 20000),
    ])
    results.navigation.push(Number(navigation[1]) - t0)
    results.fcp.push(Number(fcp[1]) - t0)
    results.frame.push(Number(frame[1]) - t0)
    results.ready.push(Number(ready[1]) - t0)
    await killAll(shownApp)

    // Hidden, as after a login start; then summoned with the global shortcut.
    const app = spawn(binary, login ? ['--flag1'] : [], { env: release ? { ...env, MARLUNE_RELEASE_AFTER_SECONDS: '5' } : env, stdio: ['ignore', 'pipe', 'pipe'] })
    const out = outputOf(app)
    const spawned = performance.now()
    await out.until(/marlune:started/, 20000)
    if (login) await sleep(Math.max(0, spawned + 10000 - performance.now()))
    else await sleep(2500)
    const hidden = sample(app.pid)
    results.hidden.push(hidden)
    last.hidden = hidden
    if (release) {
      for (let k = 0; k < presses; k++) {
        // A login start may have ended its pages before the memory was taken.
        await out.until(/the page was ended while the window is hidden/, 30000, k === 0 ? 0 : out.text.length)
        // The web process started in advance for the next summon, if there is one.
        for (let w = 0; w < 60 && webProcesses(app.pid).length === 0; w++) await sleep(50)
        await sleep(1500)
        const released = sample(app.pid)
        results.released.push(released)
        last.released = released
        const before = webProcesses(app.pid)
        const from = out.text.length
        const t = performance.now()
        const epoch = Date.now()
        execFileSync('xdotool', ['key', 'shift+ctrl+BackSpace'], { env: desktop.baseEnv })
        const cold = (await out.until(/marlune:restored/, 20000, from)) - t
        results.cold.push(cold)
        // Until the window has been shown once, no web process is started in advance.
        results[k === 0 ? 'coldFirst' : 'coldLater'].push(cold)
        // Where the time went: the pages' own wall-clock marks, from the press.
        const mark = (name) => Number(out.text.slice(from).match(new RegExp(`marlune:${name} (\\d+(?:\\.\\d+)?)`))?.[1] ?? NaN) - epoch
        results.coldMarks.push([mark('navigation'), mark('fcp'), mark('first-paint')])
        results.sameProcess.push(webProcesses(app.pid).every((p) => before.includes(p)))
        await sleep(1000)
        if (k < presses - 1) execFileSync(binary, ['--hide'], { env })
      }
    } else {
      execFileSync('xdotool', ['key', 'shift+ctrl+BackSpace'], { env: desktop.baseEnv })
    }
    await sleep(2500)
    const shown = sample(app.pid)
    results.shown.push(shown)
    last.shown = shown
    await killAll(app)
  }
  if (process.env.BENCH_MINIMAL !== '0') await measureMinimalHost()
} finally {
  await provider.stop()
  await desktop.stop()
}
const fig = (list, k) => spread(list.map((m) => m[k]), 1)
console.log(`sandbox: ${last.hidden.sandboxed ? 'on' : 'OFF'}; other web-engine processes running, most seen at a measurement: ${foreign}`)
for (const [label, list] of [['page load started', results.navigation], ['first contentful paint', results.fcp],
  ['first frame with content on the X server', results.frame],
  ['ready (start-up done, painted)', results.ready]]) {
  console.log(`${label}, ms after spawn, ${runs} runs: ${spread(list)}; all ${list.map((x) => x.toFixed(0)).join(' ')}`)
}
if (release) {
  console.log(`cold summon after the end (key press -> pages painted again, ms): ${percentiles(results.cold)}; all ${results.cold.map((x) => x.toFixed(0)).join(' ')}`)
  console.log(`  the first summon after the start: ${percentiles(results.coldFirst)}; the later ones: ${percentiles(results.coldLater)}`)
  console.log(`  per press, ms from the press to page load started / first contentful paint / start-up done: ${results.coldMarks.map((m) => m.map((x) => x.toFixed(0)).join('/')).join(' ')}`)
  console.log(`  pages loaded into the web process started in advance: ${results.sameProcess.filter(Boolean).length} of ${results.sameProcess.length}`)
}
for (const state of release ? ['hidden', 'released', 'shown'] : ['hidden', 'shown']) {
  console.log(`${state}: PSS ${fig(results[state], 'pss')} MB; USS ${fig(results[state], 'uss')} MB; private dirty ${fig(results[state], 'dirty')} MB`)
  console.log(`  last run, PSS/USS/dirty MB: ${describe(last[state])}`)
}
if (minimal.fcp.length > 0) {
  const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)]
  console.log(`minimal WebKitGTK host, the same pages (bench/minimal_host.cpp), ${minimal.fcp.length} runs: first contentful paint ${spread(minimal.fcp)} ms, on the X server ${spread(minimal.frame)} ms; shown: PSS ${fig(minimal.shown, 'pss')} MB; private dirty ${fig(minimal.shown, 'dirty')} MB`)
  const ratio = (list, k) => (median(list.map((m) => m[k])) / median(minimal.shown.map((m) => m[k]))).toFixed(2)
  console.log(`  ours / minimal host, medians: first contentful paint ${(median(results.fcp) / median(minimal.fcp)).toFixed(2)}, on the X server ${(median(results.frame) / median(minimal.frame)).toFixed(2)}; ` +
    (release ? ['hidden', 'released', 'shown'] : ['hidden', 'shown']).map((state) => `${state} PSS ${ratio(results[state], 'pss')}, dirty ${ratio(results[state], 'dirty')}`).join('; '))
}
