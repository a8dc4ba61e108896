// Readies the message renderer while a reply is awaited. The first list, table, code block,
// link or inline code a page renders costs many times what the next one does (the script
// engine compiles the code paths, the engine styles and lays out these elements and loads
// the monospace font for the first time), and in a streamed reply that cost fell inside
// its first chunks. The provider takes far longer than this to send its first token.
import { decorateCodeBlocks } from './codeBlocks'
import { morphChildrenFrom } from './morph'
import { MESSAGE_BODY_CLASS, createStreamRenderer } from './render'

// A bit of every block a reply is made of, except formulas: their typesetter is loaded only
// for a reply that has one, as the highlighter is only for a reply with code.
const SAMPLE = `## Heading

Text with **strong**, *emphasis*, ~~deleted~~ and \`code\`, a [link](https://example.com/a?b=1 "Title") and https://example.com.

- item with \`code\`
  - nested item
- [x] task

1. first
2. second

| a | b |
|:--|--:|
| \`1\` | two |

\`\`\`js
const x = 1
\`\`\`

> **quote**

---

End.
`
// Pieces as small as a provider's, so that the code that takes them in runs often enough
// for the engine to compile it.
const PIECE_CHARS = 4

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
    for (let i = 0; i < SAMPLE.length; i += PIECE_CHARS) {
      const out = renderer.append(SAMPLE.slice(i, i + PIECE_CHARS))
      morphChildrenFrom(segment, 0, out.settled.join('') + out.tail)
    }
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
