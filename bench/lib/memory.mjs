// Memory figures of the program and its WebKit processes, read from /proc.
import { readFileSync } from 'node:fs'
import { setTimeout as sleep } from 'node:timers/promises'
import { processTable, processTree } from '../../e2e/lib/processes.mjs'

const table = processTable

/** The program and its processes at any depth. */
export const descendants = processTree

/**
 * PSS shares library pages among every process mapping them, so PSS and even USS drop
 * when other WebKit programs run; private dirty pages do not. All three are reported, per
 * process and summed, in MB.
 */
export function measure(pid) {
  const all = table()
  const procs = []
  const sum = { pss: 0, uss: 0, dirty: 0 }
  for (const p of descendants(pid, all)) {
    try {
      const text = readFileSync(`/proc/${p.pid}/smaps_rollup`, 'utf8')
      const kb = (f) => Number(text.match(new RegExp(`^${f}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0)
      const m = { name: p.comm, pss: kb('Pss') / 1024, uss: (kb('Private_Clean') + kb('Private_Dirty')) / 1024, dirty: kb('Private_Dirty') / 1024 }
      for (const k of Object.keys(sum)) sum[k] += m[k]
      if (m.pss >= 0.5) procs.push(m)
    } catch { /* exited, or bubblewrap's own helper we may not read */ }
  }
  const mine = new Set(descendants(pid, all).map((p) => p.pid))
  return {
    ...sum,
    procs,
    sandboxed: descendants(pid, all).some((p) => p.comm === 'bwrap'),
    otherWebEngines: all.filter((p) => !mine.has(p.pid) && /^WebKit(Web|Network)Proc/.test(p.comm)).length,
  }
}

export const describe = (m) => m.procs.map((p) => `${p.name} ${p.pss.toFixed(0)}/${p.uss.toFixed(0)}/${p.dirty.toFixed(0)}`).join(', ')

/** Waits until every process of the program is gone: WebKit's live 1–2 s past a SIGKILL. */
export async function waitGone(pids, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs
  while (Date.now() < end) {
    const live = new Set(table().map((p) => p.pid))
    if (!pids.some((p) => live.has(p))) return
    await sleep(100)
  }
}
