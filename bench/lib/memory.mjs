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

/**
 * Private dirty memory of one process by kind of mapping, in MB, and each anonymous or heap
 * mapping's private dirty by its start address, so that two readings show which grew.
 * Anonymous mappings are told apart by their size: JavaScriptCore and the engine's allocator
 * reserve large regions, glibc's per-thread arenas are 64 MB, the rest are small.
 */
export function dirtyByMapping(pid) {
  const kinds = {}
  const anon = new Map()
  let current = null
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = line.match(/^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \d+\s*(.*)$/)
    if (head) {
      const size = (parseInt(head[2], 16) - parseInt(head[1], 16)) / 1048576
      const path = head[4]
      let kind
      if (path === '') kind = size >= 1024 ? 'anon, reserved ≥ 1 GB' : size >= 64 ? 'anon, 64 MB–1 GB' : 'anon, < 64 MB'
      else if (path === '[heap]') kind = 'malloc [heap]'
      else if (path.startsWith('[stack')) kind = 'stacks'
      else if (path.includes('memfd:') || path.startsWith('/dev/shm')) kind = 'shared memory'
      else if (path.startsWith('/dev/dri')) kind = 'GPU device'
      else if (path.startsWith('[')) kind = path
      else kind = 'files (libraries, data)'
      current = { kind, key: head[1], size, path }
      continue
    }
    const lazy = line.match(/^LazyFree:\s+(\d+) kB/)
    if (lazy && Number(lazy[1]) > 0) kinds['of which freed lazily'] = (kinds['of which freed lazily'] ?? 0) + Number(lazy[1]) / 1024
    const dirty = line.match(/^Private_Dirty:\s+(\d+) kB/)
    if (dirty && current) {
      const mb = Number(dirty[1]) / 1024
      kinds[current.kind] = (kinds[current.kind] ?? 0) + mb
      if (current.kind.startsWith('anon') || current.kind === 'malloc [heap]') anon.set(current.key, { mb, size: current.size })
    }
  }
  return { kinds, anon }
}

/** The kinds as text, and the mappings that grew most since `before` (another reading). */
export function describeDirty(now, before) {
  const kinds = Object.entries(now.kinds).filter(([, mb]) => mb >= 0.5).sort((a, b) => b[1] - a[1])
    .map(([k, mb]) => `${k} ${mb.toFixed(1)}${before ? ` (${signed(mb - (before.kinds[k] ?? 0))})` : ''}`)
  let text = `    by mapping, MB: ${kinds.join(', ')}`
  if (before) {
    const grown = [...now.anon].map(([key, m]) => ({ key, ...m, d: m.mb - (before.anon.get(key)?.mb ?? 0) }))
      .filter((m) => Math.abs(m.d) >= 1).sort((a, b) => Math.abs(b.d) - Math.abs(a.d)).slice(0, 6)
    if (grown.length) text += `\n    most changed: ${grown.map((m) => `${m.key} (${m.size.toFixed(0)} MB mapped) ${signed(m.d)}`).join(', ')}`
  }
  return text
}

const signed = (x) => `${x >= 0 ? '+' : ''}${x.toFixed(1)}`
