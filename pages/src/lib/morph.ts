// Replaces an element's content with the nodes an HTML fragment parses to, keeping every
// node that would come out the same. The result is the tree `innerHTML = html` gives; but
// nodes left in place keep their style and layout, so a reply's unfinished tail that grows
// by a few characters re-lays out only what changed.

let scratch: HTMLElement | null = null

/** Same element name, namespace and attributes in the same order. */
function sameShell(a: Element, b: Element): boolean {
  if (a.localName !== b.localName || a.namespaceURI !== b.namespaceURI) return false
  const x = a.attributes
  const y = b.attributes
  if (x.length !== y.length) return false
  for (let i = 0; i < x.length; i++) {
    if (x[i].name !== y[i].name || x[i].namespaceURI !== y[i].namespaceURI || x[i].value !== y[i].value) return false
  }
  return true
}

function morphChildren(target: Node, source: Node, from: ChildNode | null) {
  let old = from
  let next = source.firstChild
  while (next) {
    const after = next.nextSibling
    const kind = next.nodeType
    if (old && old.nodeType === kind) {
      if (kind === Node.ELEMENT_NODE) {
        if (sameShell(old as Element, next as Element)) {
          morphChildren(old, next, old.firstChild)
          old = old.nextSibling
          next = after
          continue
        }
      } else if (kind === Node.TEXT_NODE || kind === Node.COMMENT_NODE) {
        const data = (next as CharacterData).data
        if ((old as CharacterData).data !== data) (old as CharacterData).data = data
        old = old.nextSibling
        next = after
        continue
      }
    }
    target.insertBefore(next, old)
    next = after
  }
  while (old) {
    const gone = old
    old = old.nextSibling
    target.removeChild(gone)
  }
}

function parseLike(target: HTMLElement, html: string): HTMLElement {
  // Parsed with a context element of the same kind, as innerHTML would parse it.
  if (!scratch || scratch.ownerDocument !== target.ownerDocument || scratch.localName !== target.localName) {
    scratch = target.ownerDocument.createElement(target.localName)
  }
  scratch.innerHTML = html
  return scratch
}

/**
 * Makes the children of `target` from its `keep`-th on what `target.innerHTML = html` would
 * make them, leaving the first `keep` alone. Answers how many children the first `head`
 * characters of `html` parse to (a part that leaves the parser as it found it).
 */
export function morphChildrenFrom(target: HTMLElement, keep: number, html: string, head = 0): number {
  const headCount = head > 0 ? parseLike(target, html.slice(0, head)).childNodes.length : 0
  morphChildren(target, parseLike(target, html), target.childNodes[keep] ?? null)
  scratch!.textContent = ''
  return headCount
}
