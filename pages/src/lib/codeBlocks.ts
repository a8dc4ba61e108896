// What a message's code blocks get on top of the sanitised HTML: a Copy button and syntax
// highlighting of the code's text. Both are added only to blocks that can no longer change,
// and both, like typeset formulas, can be taken off again to see the HTML as rendered.
import { untypesetFormulas } from './render'

export const COPY_BUTTON_CLASS = 'code-copy'

type Highlight = (text: string, language: string) => string | null

let highlighter: Promise<Highlight> | null = null

/** Loads the highlighter on first use; a reply without code blocks never does. */
function loadHighlighter(): Promise<Highlight> {
  highlighter ??= import('./highlight').then((m) => m.highlight)
  return highlighter
}

function languageOf(code: Element): string | null {
  const match = /(?:^|\s)language-(\S+)/.exec(code.className)
  return match ? match[1] : null
}

function codeBlocksIn(node: Node): HTMLPreElement[] {
  if (!(node instanceof Element)) return []
  if (node instanceof HTMLPreElement) return [node]
  return Array.from(node.querySelectorAll('pre'))
}

/**
 * Decorates the code blocks in `nodes`: a Copy button at once, highlighting as soon as the
 * highlighter has loaded (never within this call, so a render stays as cheap as before),
 * unless `highlight` is false.
 */
export function decorateCodeBlocks(nodes: Iterable<Node>, { highlight = true } = {}): void {
  const waiting: HTMLElement[] = []
  for (const node of nodes) {
    for (const pre of codeBlocksIn(node)) {
      // The code follows the block's language head, when it has one.
      const code = pre.querySelector(':scope > code')
      if (!(code instanceof HTMLElement)) continue
      if (pre.querySelector(`:scope > .${COPY_BUTTON_CLASS}`)) continue
      const button = document.createElement('button')
      button.type = 'button'
      button.className = COPY_BUTTON_CLASS
      button.textContent = 'Copy'
      pre.appendChild(button)
      if (languageOf(code)) waiting.push(code)
    }
  }
  if (waiting.length === 0 || !highlight) return
  loadHighlighter()
    .then((highlightCode) => {
      for (const code of waiting) {
        // Gone or replaced by a later render in the meantime: nothing to do.
        if (!code.isConnected || code.childElementCount > 0) continue
        const html = highlightCode(code.textContent ?? '', languageOf(code) ?? '')
        if (html !== null) code.innerHTML = html
      }
    })
    .catch((e: unknown) => console.error(e))
}

/** The text a code block's Copy button copies: the code exactly as written. */
export function codeTextFor(button: Element): string {
  return button.parentElement?.querySelector(':scope > code')?.textContent ?? ''
}

/** The HTML inside `root` without the decoration: as it was rendered. */
export function withoutDecoration(root: Element): string {
  const copy = root.cloneNode(true) as Element
  for (const button of copy.querySelectorAll(`pre > .${COPY_BUTTON_CLASS}`)) button.remove()
  for (const code of copy.querySelectorAll('pre > code')) {
    // Sanitised code blocks hold text only; elements in one are highlighting.
    if (code.childElementCount > 0) code.textContent = code.textContent
  }
  untypesetFormulas(copy)
  return copy.innerHTML
}
