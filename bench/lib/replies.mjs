// Replies as a model writes them (prose, Markdown with lists, tables, code, links and
// formulas) and a provider behaviour that streams them as fast as the client reads, for the
// benchmarks. The "plain" corpus is the one without prose paragraphs and formulas that
// earlier figures were measured with; "text" has neither formulas nor code blocks, "math"
// formulas but no code blocks, so that what each costs can be told apart.

// BENCH_CHUNK_CHARS: larger chunks, so fewer renders per reply, to weigh what each costs.
export const CHUNK_CHARS = Number(process.env.BENCH_CHUNK_CHARS ?? 4)

const LANGS = [
  ['js', (i) => `import { readFile } from 'node:fs/promises'\n\nexport async function load${i}(path) {\n  const text = await readFile(path, 'utf8')\n  return text.split('\\n').filter((line) => line.trim() !== '' && !line.startsWith('#'))\n}\n`],
  ['python', (i) => `def summarise_${i}(rows):\n    """Totals per key, largest first."""\n    totals = {}\n    for key, value in rows:\n        totals[key] = totals.get(key, 0) + value\n    return sorted(totals.items(), key=lambda kv: -kv[1])\n`],
  ['bash', (i) => `set -euo pipefail\nmkdir -p "out/${i}"\nfor f in data/*.csv; do\n  sort -t, -k2 "$f" | uniq > "out/${i}/$(basename "$f")"\ndone\n`],
]

// Running text and formulas of every kind: inline with dollars and parentheses, displayed
// as a block and within a line, a price that stays text, and one formula KaTeX cannot read.
function prose(i) {
  return `Before anything else, a word on why this step matters. The service keeps its state in
memory and writes it out in batches, so a crash between two batches loses at most the last
few seconds of work; the cost of a batch grows as $O(n \\log n)$ for $n$ queued items, which is
why the batch size is capped. A plain price such as $5 or $10 a month stays text. With
\\(k = ${(i % 7) + 2}\\) workers and an arrival rate $\\lambda_${i % 10}$ the expected wait is

$$
W_{${i}} = \\frac{1}{\\mu - \\lambda} + \\sum_{j=1}^{k} \\frac{\\rho^j}{j!}
$$

and the error of the estimate stays within \\[\\lvert e_{${i}} \\rvert \\le 2^{-${(i % 20) + 10}}\\] for every
run we measured${i % 9 === 8 ? ', except where $\\frac{1}$ was mistyped' : ''}.

`
}

function section(i, kind) {
  const [lang, source] = LANGS[i % LANGS.length]
  const formulas = kind === 'mixed' || kind === 'math'
  const code = kind === 'mixed' || kind === 'plain'
  return `${formulas ? prose(i) : ''}## ${i + 1}. Step ${i + 1}: ${['Prepare the data', 'Run the service', 'Check the results'][i % 3]}

This step uses **strong words**, *emphasis*, ~~old advice~~ and \`inline code\` — see the
[guide](https://example.com/guide/${i}?lang=en&v=2 "Guide ${i}") or the bare address
https://docs.example.org/section-${i} and www.example.net/faq#q${i}. Questions go to
help${i}@example.com. Naïve caches → stale data, so clear them first.

- Install the dependencies with \`npm ci\`
- Copy \`config.example.json\` to \`config.json\`
  - set \`port\` to ${8000 + i}
  - set \`logLevel\` to "info"
- Start the process and watch the log

Checklist:

- [x] Backups taken
- [ ] Staging checked
- [X] Owners told

| Setting | Default | Meaning |
|:--------|:-------:|--------:|
| \`port\` | ${8000 + i} | where the service listens |
| \`workers\` | ${(i % 8) + 1} | processes serving requests |
| \`timeout\` | ${30 + i} s | before a request is abandoned |

${code ? `\`\`\`${lang}\n${source(i)}\`\`\`\n` : ''}
> **Tip:** run it twice; the second run should print nothing.

${i % 4 === 3 ? '---\n\n' : ''}1. Commit the change.
2. Open a pull request.
3. Wait for the checks.

`
}

/** A reply of about `bytes` bytes; `kind` "mixed" (the default), "plain", "text" or "math". */
export function reply(bytes, kind = 'mixed') {
  let text = 'Here is a complete walk-through.\n\n'
  for (let i = 0; Buffer.byteLength(text) < bytes; i++) text += section(i, kind)
  return text + 'That is all: **good luck**!\n'
}

/** CHUNK_CHARS-character chunks, counted in code points so that no character is cut in two. */
export function chunksOf(text) {
  const cps = Array.from(text)
  const out = []
  for (let i = 0; i < cps.length; i += CHUNK_CHARS) out.push(cps.slice(i, i + CHUNK_CHARS).join(''))
  return out
}

const event = (t) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: t } }] })}\n\n`

/** Streams every chunk as its own event, written in batches; holds [DONE] until `done` resolves. */
export function fastStream(chunks, done) {
  return async (ctx) => {
    ctx.res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' })
    ctx.res.flushHeaders()
    const BATCH = 64
    for (let i = 0; i < chunks.length; i += BATCH) {
      if (ctx.isClosed()) return
      const ok = ctx.res.write(chunks.slice(i, i + BATCH).map(event).join(''))
      if (!ok) await Promise.race([new Promise((r) => ctx.res.once('drain', r)), ctx.closed])
    }
    await Promise.race([done, ctx.closed])
    if (ctx.isClosed()) return
    ctx.res.end('data: [DONE]\n\n')
  }
}

