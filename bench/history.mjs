// History benchmark: generates a history of 100,000 messages (about 50 MB of text) in 10,000
// conversations with the host's own store, then times search (best 50), the History page's
// first screen, later pages and appends (marlune_history_bench measure); kills a process
// saving streamed replies many times and checks the file (kills); and, unless
// BENCH_HISTORY_STARTUP=0, runs the start-up benchmark with and without that history in
// the data folder.
//
//   node bench/history.mjs build [conversations] [kills]
import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'

const build = resolve(process.argv[2] ?? 'build')
const conversations = process.argv[3] ?? '10000'
const kills = process.argv[4] ?? '100'
const tool = join(build, 'host/core/marlune_history_bench')
if (!existsSync(tool)) throw new Error(`no ${tool}: build first`)

const root = mkdtempSync(join(tmpdir(), 'marlune-history-bench-'))
const folder = join(root, 'history')
const run = (...args) => execFileSync(tool, args, { stdio: ['ignore', 'inherit', 'inherit'] })
try {
  let t = performance.now()
  run('generate', folder, conversations)
  console.log(`  (generated in ${((performance.now() - t) / 1000).toFixed(0)} s)`)
  run('measure', folder)
  t = performance.now()
  run('kills', folder, kills)
  console.log(`  (kills took ${((performance.now() - t) / 1000).toFixed(0)} s)`)
  if (process.env.BENCH_HISTORY_STARTUP !== '0') {
    const binary = join(build, 'host/platform/gtk/marlune')
    const runs = process.env.BENCH_RUNS ?? '3'
    for (const [label, env] of [['without history', {}], ['with the generated history', { BENCH_HISTORY: folder }]]) {
      console.log(`start-up ${label}:`)
      execFileSync('node', [resolve('bench/startup.mjs'), binary, runs], { stdio: 'inherit', env: { ...process.env, ...env } })
    }
  }
} finally {
  rmSync(root, { recursive: true, force: true })
}
