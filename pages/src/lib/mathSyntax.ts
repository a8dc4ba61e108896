// Where formulas are in a message's Markdown: \( … \) and $ … $ inline, \[ … \] and $$ … $$
// displayed. Only the syntax lives here; typesetting is in math.ts, loaded when first needed.
//
// A single dollar opens only when a non-space follows it and closes only when a non-space
// precedes it and no digit follows, so "it costs $5 and $10" stays text; "\$" is a dollar.
// As in TeX, a formula opened by one dollar ends at the next one.
// Code spans win over formulas: a delimiter inside one is text, and a candidate formula
// that would take in a code span is not one.

export type MathKind = 'dollar' | 'dollars' | 'paren' | 'bracket'

export interface MathSpan {
  kind: MathKind
  /** The formula's TeX source, without its delimiters. */
  tex: string
  /** Where the formula's closing delimiter ends. */
  end: number
}

const OPEN: Record<MathKind, string> = { dollar: '$', dollars: '$$', paren: '\\(', bracket: '\\[' }
const CLOSE: Record<MathKind, string> = { dollar: '$', dollars: '$$', paren: '\\)', bracket: '\\]' }

export const isDisplay = (kind: MathKind) => kind === 'dollars' || kind === 'bracket'

/** The formula as it was written, delimiters included. */
export const mathSource = (kind: MathKind, tex: string) => OPEN[kind] + tex + CLOSE[kind]

const isSpace = (c: string | undefined) => c === undefined || c === ' ' || c === '\t' || c === '\n'
const isDigit = (c: string | undefined) => c !== undefined && c >= '0' && c <= '9'

/** The end of the code span whose opening backtick run starts at `i`, or -1 when there is none. */
function codeSpanEnd(src: string, i: number): number {
  let run = 0
  while (src[i + run] === '`') run++
  for (let j = i + run; j < src.length; ) {
    if (src[j] !== '`') {
      j++
      continue
    }
    let k = 0
    while (src[j + k] === '`') k++
    if (k === run) return j + k
    j += k
  }
  return -1
}

/** The kind of formula whose opening delimiter starts at `i`, if one can start there. */
function openingAt(src: string, i: number): MathKind | null {
  const c = src[i]
  if (c === '\\') {
    const d = src[i + 1]
    return d === '(' ? 'paren' : d === '[' ? 'bracket' : null
  }
  if (c !== '$') return null
  if (src[i + 1] === '$') return 'dollars'
  return isSpace(src[i + 1]) ? null : 'dollar'
}

/**
 * The formula whose opening delimiter starts at `i`, or null when none does: no opening
 * there, no closing delimiter yet, an empty formula, a blank line (TeX allows none in a
 * formula) or a code span in the way.
 */
export function mathAt(src: string, i: number): MathSpan | null {
  const kind = openingAt(src, i)
  if (!kind) return null
  const open = OPEN[kind].length
  const close = CLOSE[kind]
  for (let j = i + open; j < src.length; j++) {
    const c = src[j]
    if (c === '\\') {
      if (src.startsWith(close, j)) return span(src, kind, i + open, j, j + close.length)
      j++ // an escaped character is part of the formula: "\$" does not close "$"
      continue
    }
    if (c === '`') {
      if (codeSpanEnd(src, j) >= 0) return null
      while (src[j + 1] === '`') j++
      continue
    }
    if (c === '\n' && src[j + 1] === '\n') return null
    if (c !== '$') continue
    if (kind === 'dollars') {
      if (src[j + 1] === '$') return span(src, kind, i + open, j, j + 2)
      continue
    }
    if (kind !== 'dollar') continue
    // As in TeX, the next dollar ends the formula: if it cannot close, there is none here
    // ("$5 or $10, and $x$": no formula from the first dollar to the fourth).
    if (isSpace(src[j - 1]) || isDigit(src[j + 1])) return null
    return span(src, kind, i + open, j, j + 1)
  }
  return null
}

function span(src: string, kind: MathKind, from: number, to: number, end: number): MathSpan | null {
  const tex = src.slice(from, to)
  return tex.trim() === '' ? null : { kind, tex, end }
}

/** Where the next formula could start in `src`, or -1: a cheap search for marked. */
export function nextMathStart(src: string): number {
  const dollar = src.indexOf('$')
  let slash = src.indexOf('\\')
  while (slash >= 0 && src[slash + 1] !== '(' && src[slash + 1] !== '[') slash = src.indexOf('\\', slash + 2)
  if (dollar < 0) return slash
  return slash < 0 ? dollar : Math.min(dollar, slash)
}

/**
 * The ranges of `src` that are formulas, read from left to right as the inline lexer reads
 * them: a formula, a code span or an escaped character is passed over whole.
 */
export function mathRanges(src: string): Array<[number, number]> {
  const out: Array<[number, number]> = []
  for (let i = 0; i < src.length; i++) {
    const c = src[i]
    if (c === '`') {
      const end = codeSpanEnd(src, i)
      if (end >= 0) i = end - 1
      else while (src[i + 1] === '`') i++
      continue
    }
    const m = mathAt(src, i)
    if (m) {
      out.push([i, m.end])
      i = m.end - 1
    } else if (c === '\\') {
      i++
    }
  }
  return out
}

/**
 * A displayed formula that is a block of its own: "$$" or "\[" at the start of a line (up
 * to three spaces in), its closing delimiter followed by nothing but spaces on its line.
 * Answers the formula and the length of the block's text, line end included.
 */
export function displayBlockAt(src: string): { kind: MathKind; tex: string; length: number } | null {
  let i = 0
  while (i < 3 && src[i] === ' ') i++
  const kind = src.startsWith('$$', i) ? 'dollars' : src.startsWith('\\[', i) ? 'bracket' : null
  if (!kind) return null
  const m = mathAt(src, i)
  if (!m) return null
  let end = m.end
  while (src[end] === ' ' || src[end] === '\t') end++
  if (end < src.length && src[end] !== '\n') return null // text follows on its line: inline
  return { kind, tex: m.tex, length: end < src.length ? end + 1 : end }
}
