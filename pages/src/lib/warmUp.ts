// Readies the message renderer while a reply is awaited. The first list, table, code block,
// link or inline code a page renders costs many times what the next one does (the script
// engine compiles the code paths, the engine styles and lays out these elements and loads
// the monospace font for the first time), and in a streamed reply that cost fell inside
// its first chunks. The provider takes far longer than this to send its first token.
import { decorateCodeBlocks } from './codeBlocks'
import { morphChildrenFrom } from './morph'
import { MESSAGE_BODY_CLASS, createStreamRenderer, withoutLoadingMath } from './render'

// A bit of every block a reply is made of, formulas of each form included (shown as their
// source: the typesetter is loaded only for a reply that has one, as the highlighter is only
// for a reply with code); prices and an escaped dollar take the formula scanner's other
// paths. Characters beyond Latin-1 (the dashes and arrows models write) make a text one of
// two-byte characters, for which the script engine compiles its regular expressions apart:
// one in every kind of block.
const SAMPLE = `## Heading — one

Text with **strong**, *emphasis*, ~~deleted~~ and \`code\` — a [link](https://example.com/a?b=1 "Title") and https://example.com, $5 or $10 and \\$3.

As $O(n \\log n)$ for $n$ items, with \\(k = 2\\) and \\[x^2\\] in a line.

$$
W = \\frac{1}{\\mu - \\lambda}
$$

- item with \`code\` → more
  - nested item
- [x] task

1. first → next
2. second

| a | b |
|:--|--:|
| \`1\` | two — three |

\`\`\`js
const x = 1
\`\`\`

> **quote** → end

---

End.
`
// Pieces as small as a provider's, so that the code that takes them in runs often enough
// for the engine to compile it; each line's first character comes alone and its break ends
// a piece, so that the states a reply passes through at a line's start are met as well (a
// line of just "-" under a list item's text reads as a heading until the next character).
const PIECE_CHARS = 4

function samplePieces(): string[] {
  const pieces: string[] = []
  for (const line of SAMPLE.split(/(?<=\n)/)) {
    pieces.push(line.slice(0, 1))
    for (let i = 1; i < line.length; i += PIECE_CHARS) pieces.push(line.slice(i, i + PIECE_CHARS))
  }
  return pieces
}

let warmed = false

/**
 * Once per page: renders the sample as a streamed reply into a hidden element outside the
 * page's flow, lays it out and takes it away again, in a task of its own so that the
 * request that asked for the reply goes out first.
 */
export function warmUpRenderer(): void {
  if (warmed) return
  warmed = true
  setTimeout(renderSample, 0)
}

function renderSample() {
  const box = document.createElement('div')
  box.setAttribute('aria-hidden', 'true')
  box.style.cssText = 'position:fixed;top:0;left:0;width:32rem;visibility:hidden;pointer-events:none'
  const body = document.createElement('div')
  body.className = MESSAGE_BODY_CLASS // to meet the same style rules
  const segment = document.createElement('div')
  segment.className = 'msg-seg'
  body.appendChild(segment)
  box.appendChild(body)
  try {
    document.body.appendChild(box)
    const renderer = createStreamRenderer()
    withoutLoadingMath(() => {
      for (const piece of samplePieces()) {
        const out = renderer.append(piece)
        morphChildrenFrom(segment, 0, out.settled.join('') + out.tail)
      }
    })
    decorateCodeBlocks(segment.childNodes, { highlight: false })
    box.getBoundingClientRect()
  } catch (e) {
    console.error(e)
  } finally {
    box.remove()
  }
}

/** For tests: lets the next call warm up again. */
export function forgetWarmUp(): void {
  warmed = false
}
