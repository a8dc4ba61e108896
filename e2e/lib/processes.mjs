// The process table as /proc shows it, and the processes under one of them. WebKit's
// processes run inside bubblewrap, so "under" means at any depth.
import { readFileSync, readdirSync } from 'node:fs'

/**
 * Every process readable now: pid, parent pid, process group and command name (as `comm`, at
 * most 15 bytes).
 */
export function processTable() {
  const out = []
  for (const d of readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8')
      // The name may hold spaces and parentheses; the fields after it start past the last ')'.
      const [, ppid, pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ').map(Number)
      out.push({ pid: Number(d), ppid, pgrp, comm: readFileSync(`/proc/${d}/comm`, 'utf8').trim() })
    } catch { /* exited meanwhile */ }
  }
  return out
}

/** `pid` and every process under it, parents before children; `pid` itself even if gone. */
export function processTree(pid, all = processTable()) {
  const mine = [all.find((p) => p.pid === pid) ?? { pid, ppid: 0, comm: '?' }]
  for (let i = 0; i < mine.length; i++) mine.push(...all.filter((p) => p.ppid === mine[i].pid))
  return mine
}

/** `pid` and its parents up to the first one not in `all`, nearest first. */
export function ancestry(pid, all = processTable()) {
  const chain = []
  for (let p = all.find((x) => x.pid === pid); p; p = all.find((x) => x.pid === p.ppid)) chain.push(p)
  return chain
}
