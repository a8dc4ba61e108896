// Message rendering: GitHub Flavored Markdown to HTML, then an allow-list sanitiser.
//
// `renderMessage` renders a whole text. `createStreamRenderer` gives the same HTML for a
// text that grows chunk by chunk, re-rendering only the part that can still change.
import { Lexer, Marked, type Token, type Tokens, type Tokenizer } from 'marked'
import createDOMPurify, { type Config, type DOMPurify } from 'dompurify'
import { displayBlockAt, isDisplay, mathAt, mathRanges, mathSource, nextMathStart, type MathKind } from './mathSyntax'

/** The classes of the element a message is shown in (its look: prose-sm, as wide as its box). */
export const MESSAGE_BODY_CLASS =
  'message-body prose prose-sm max-w-none break-words prose-table:text-left prose-code:before:content-none prose-code:after:content-none dark:prose-invert'

const escapeHtml = (s: string) =>
  s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!)

/** Text as the page's parser writes it back, so that rendered HTML compares equal to its DOM. */
const escapeText = (s: string) =>
  s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/\u00a0/g, '&nbsp;')

const markdown = new Marked({ gfm: true, breaks: false, async: false })
markdown.use({
  renderer: {
    // Code text always ends with exactly one LF, whatever blank lines closed the block.
    code({ text, lang, escaped }: Tokens.Code): string {
      const body = text.replace(/\n+$/, '') + '\n'
      const html = escaped ? body : escapeHtml(body)
      const word = (lang ?? '').match(/^\S*/)?.[0]
      const cls = word ? ` class="language-${escapeHtml(word)}"` : ''
      return `<pre><code${cls}>${html}</code></pre>\n`
    },
    // The check box and one space open the item's first paragraph, in loose lists too
    // (the stock renderer puts a line break between them there).
    listitem(item: Tokens.ListItem): string {
      let body = this.parser.parse(item.tokens, !!item.loose)
      if (item.task) {
        const box = this.checkbox({ checked: !!item.checked }) + ' '
        body = item.loose && body.startsWith('<p>') ? '<p>' + box + body.slice(3) : box + body
      }
      return `<li>${body}</li>\n`
    },
  },
})

// Several stock block rules are patterns that JavaScriptCore runs in its regular-expression
// interpreter, which, where the rule fails at the start of the remaining text, goes on
// trying every later position: the cost of each block grows with all the text after it and
// lexing a long reply became quadratic (over a second for 100 KB). So:
// - the rule for a thematic break ("---", "* * *" …), which the list rule also tests
//   against all the remaining text at every item, is swapped for the same language written
//   without a nested quantified group, which the compiler takes;
// - the rules below are tried only where a cheap pattern finds what they need at the
//   start; otherwise they cannot match and are skipped, and where they can, the stock rule
//   decides: a setext heading ("Title" over a line of = or -, which must come before the
//   paragraph's first blank line since its text cannot cross one), a block quote (">"), a
//   raw HTML block ("<"), a table (a second line of only pipes, colons, dashes, spaces).
const THEMATIC_BREAK = /^ {0,3}(-[\t ]*-[\t ]*-[-\t ]*|_[ \t]*_[ \t]*_[_ \t]*|\*[ \t]*\*[ \t]*\*[*\t ]*)(?:\n+|$)/
const BLANK_LINE = /\n\s*\n/
const SETEXT_UNDERLINE = /\n {0,3}(?:=+|-+) *(?:\n|$)/
const onlyWhere = (start: RegExp) => (src: string) => (start.test(src) ? false : undefined)
markdown.use({
  tokenizer: {
    // The first rule tried for every block. Each lexer run hands the tokenizer a fresh
    // rules object (the block patterns in it are shared): swap in a copy, once per run.
    space(this: Tokenizer) {
      if (this.rules.block.hr !== THEMATIC_BREAK) {
        this.rules = { ...this.rules, block: { ...this.rules.block, hr: THEMATIC_BREAK } }
      }
      return false
    },
    lheading(src: string) {
      const end = src.search(BLANK_LINE)
      return SETEXT_UNDERLINE.test(end < 0 ? src : src.slice(0, end + 1)) ? false : undefined
    },
    blockquote: onlyWhere(/^ {0,3}>/),
    html: onlyWhere(/^ {0,3}</),
    table: onlyWhere(/^[^\n]*\n {0,3}[|:-][ |:-]*(?:\n|$)/),
  },
})

// ---------------------------------------------------------------------------------------
// Formulas
//
// The Markdown renderer writes each formula as a stand-in that the sanitiser keeps: a code
// element whose class holds a token picked at random when the page starts, so that no
// message can write one. After sanitising, each stand-in becomes an element of our own that
// shows the formula's source and names its kind in `data-math` (the sanitiser keeps no data
// attribute, so no message can write one either). Typesetting is decoration, like code
// highlighting: KaTeX's markup, made by our code from that source, goes into the element
// later, once its block can no longer change (see `typesetFormulas`), so that a chunk of a
// streamed reply never pays for KaTeX's layout. Until then a formula shows as its source.

const MATH_TOKEN = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('')
const MATH_CLASS = `language-math-${MATH_TOKEN}-`
const MATH_STANDIN = new RegExp(`<code class="${MATH_CLASS}(dollars?|paren|bracket)(-block)?">([^<]*)</code>`, 'g')
const MATH_KINDS: readonly MathKind[] = ['dollar', 'dollars', 'paren', 'bracket']

interface MathToken {
  type: 'math' | 'mathBlock'
  raw: string
  kind: MathKind
  tex: string
}

const standIn = (kind: MathKind, tex: string, block: boolean) =>
  `<code class="${MATH_CLASS}${kind}${block ? '-block' : ''}">${escapeHtml(tex)}</code>`

// The inline lexer looks for emphasis closers in a copy of the text with code spans masked
// out; formulas are masked out the same way, so that "*" or "_" in one pairs with nothing
// outside. The hook sees only that copy, where escapes are already masked too: the text it
// was made from is noted as each inline run starts.
let inlineSource = ''
const lexInline = Lexer.prototype.inlineTokens
Lexer.prototype.inlineTokens = function (src: string, tokens?: Token[]) {
  inlineSource = src
  return lexInline.call(this, src, tokens)
}

markdown.use({
  extensions: [
    {
      name: 'mathBlock',
      level: 'block',
      // Only a line that begins a displayed formula, before the paragraph's first blank line.
      start(src: string) {
        const stop = src.indexOf('\n\n')
        const m = /\n {0,3}(?:\$\$|\\\[)/.exec(stop < 0 ? src : src.slice(0, stop))
        return m ? m.index + 1 : undefined
      },
      tokenizer(src: string): MathToken | undefined {
        const m = displayBlockAt(src)
        return m ? { type: 'mathBlock', raw: src.slice(0, m.length), kind: m.kind, tex: m.tex } : undefined
      },
      renderer: (t) => standIn((t as MathToken).kind, (t as MathToken).tex, true),
    },
    {
      name: 'math',
      level: 'inline',
      start(src: string) {
        const i = nextMathStart(src)
        return i < 0 ? undefined : i
      },
      tokenizer(src: string): MathToken | undefined {
        const m = mathAt(src, 0)
        return m ? { type: 'math', raw: src.slice(0, m.end), kind: m.kind, tex: m.tex } : undefined
      },
      renderer: (t) => standIn((t as MathToken).kind, (t as MathToken).tex, false),
    },
  ],
  hooks: {
    emStrongMask(masked: string) {
      if (inlineSource.length !== masked.length || nextMathStart(inlineSource) < 0) return masked
      let out = masked
      for (const [from, to] of mathRanges(inlineSource)) out = out.slice(0, from) + 'a'.repeat(to - from) + out.slice(to)
      return out
    },
  },
  renderer: {
    // An image's text is its alt attribute: a formula in it stays as written.
    image(token: Tokens.Image) {
      const asText = (ts: Token[]): Token[] =>
        ts.map((t) =>
          t.type === 'math'
            ? { type: 'text', raw: t.raw, text: escapeHtml(t.raw), escaped: true }
            : 'tokens' in t && Array.isArray(t.tokens)
              ? ({ ...t, tokens: asText(t.tokens) } as Token)
              : t,
        )
      if (token.tokens) token.tokens = asText(token.tokens)
      return false
    },
  },
})

type Typeset = typeof import('./math').typeset
let typeset: Typeset | null = null
let mathLoading: Promise<void> | null = null

// The faces nearly every formula is set in. The engine restyles the whole page when a font
// arrives: these are loaded with the typesetter, so that the page is restyled once for them
// and its style sheet together, before the first formula is typeset.
const MATH_FACES = ['1em KaTeX_Main', 'italic 1em KaTeX_Math']
const MATH_FACES_WAIT_MS = 1000

/** Loads KaTeX; until then formulas show as their source. */
export function loadMath(): Promise<void> {
  if (mathLoading) return mathLoading
  const restyle = () => document.documentElement.getBoundingClientRect()
  mathLoading = import('./math').then(
    async (m) => {
      const faces = Promise.all(MATH_FACES.map((face) => document.fonts?.load(face).catch(() => [])))
      await Promise.race([faces, new Promise((r) => setTimeout(r, MATH_FACES_WAIT_MS))])
      typeset = m.typeset
      typesetCache.clear()
      // Its fonts have just come in: the page is styled and laid out again for them now,
      // rather than by whatever asks for layout next, a chunk's render in a streamed reply.
      restyle()
    },
    (e: unknown) => {
      // Formulas stay as their source; a later formula tries again.
      mathLoading = null
      console.error('Formulas cannot be shown:', e)
    },
  )
  // Its style sheet is fetched first, the script once the sheet is in: the same for the
  // sheet, as soon as it has loaded.
  for (const link of document.querySelectorAll<HTMLLinkElement>('link[rel="stylesheet"]')) {
    if (!link.sheet) link.addEventListener('load', restyle, { once: true })
  }
  return mathLoading
}

/** Whether KaTeX has loaded. */
export const mathReady = () => typeset !== null

// A streamed reply settles the same formulas in block after block of a long text.
const TYPESET_CACHE_MAX = 500
const typesetCache = new Map<string, string>()

/** What goes into a formula's element: KaTeX's markup, or its source marked as unreadable. */
function formulaHtml(kind: MathKind, tex: string): string {
  const key = `${kind}:${tex}`
  const cached = typesetCache.get(key)
  if (cached !== undefined) return cached
  const result = typeset!(tex, isDisplay(kind))
  // The source as written, marked quietly, the reason on hover; or KaTeX's markup.
  const html =
    'error' in result
      ? `<span class="math-error" title="${escapeHtml(result.error)}">${escapeHtml(mathSource(kind, tex))}</span>`
      : result.html
  if (typesetCache.size >= TYPESET_CACHE_MAX) typesetCache.clear()
  typesetCache.set(key, html)
  return html
}

const decodeText = (v: string) => v.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&nbsp;/g, '\u00a0').replace(/&amp;/g, '&')

let mathLoadHeld = false

/**
 * Runs `render` without formulas fetching KaTeX: for rendering that is not a message's, to
 * ready the code that finds formulas.
 */
export function withoutLoadingMath<T>(render: () => T): T {
  mathLoadHeld = true
  try {
    return render()
  } finally {
    mathLoadHeld = false
  }
}

/** Sanitised HTML with its formula stand-ins replaced by elements showing their source. */
function withFormulas(html: string): string {
  if (!html.includes(MATH_CLASS)) return html
  // Fetched now, so that KaTeX is there by the time the formula's block settles.
  if (!typeset && !mathLoadHeld) void loadMath()
  return html.replace(MATH_STANDIN, (_, kind: MathKind, block: string | undefined, text: string) => {
    const source = escapeText(mathSource(kind, decodeText(text)))
    return block ? `<div class="math-block" data-math="${kind}">${source}</div>\n` : `<span data-math="${kind}">${source}</span>`
  })
}

/** The formula an element of ours stands for, from the source it shows. */
function formulaOf(el: Element): { kind: MathKind; tex: string } | null {
  const kind = el.getAttribute('data-math') as MathKind
  if (!MATH_KINDS.includes(kind) || el.childElementCount > 0) return null
  const text = el.textContent ?? ''
  const [open, close] = mathSource(kind, '\0').split('\0')
  if (text.length < open.length + close.length || !text.startsWith(open) || !text.endsWith(close)) return null
  return { kind, tex: text.slice(open.length, text.length - close.length) }
}

function formulasIn(nodes: Iterable<Node>): Element[] {
  const out: Element[] = []
  for (const node of nodes) {
    if (!(node instanceof Element)) continue
    if (node.hasAttribute('data-math')) out.push(node)
    else if (node.childElementCount > 0) out.push(...node.querySelectorAll('[data-math]'))
  }
  return out
}

function typesetNow(elements: Iterable<Element>) {
  for (const el of elements) {
    // Taken out by a later render, or typeset already, in the meantime: nothing to do.
    if (el.parentNode === null) continue
    const f = formulaOf(el)
    if (f) el.innerHTML = formulaHtml(f.kind, f.tex)
  }
}

let waiting: Element[] = []
let frameAsked = false

/**
 * Typesets what is waiting, once per frame: after the render that asked, before the paint.
 * When the timer comes first (a reply streaming faster than frames come, or a page not
 * drawn), the new markup is laid out here too: left for later, its layout would fall to
 * whatever next asks for one, the next chunk's render.
 */
function typesetWaiting(inFrame: boolean) {
  if (!frameAsked) return
  frameAsked = false
  const elements = waiting
  waiting = []
  typesetNow(elements)
  if (!inFrame) elements.find((el) => el.isConnected)?.getBoundingClientRect()
}

/**
 * Typesets the formulas in `nodes`: blocks that can no longer change. With `now` and KaTeX
 * loaded, within this call (a message shown whole); otherwise in the next frame once KaTeX
 * has loaded, so that the render that asked does not lay the formulas out. A page that is
 * not drawn gets no frames: a timer then stands in.
 */
export function typesetFormulas(nodes: Iterable<Node>, now = false): void {
  const found = formulasIn(nodes)
  if (found.length === 0) return
  if (now && typeset) {
    typesetNow(found)
    return
  }
  const ready = typeset ? Promise.resolve() : loadMath()
  void ready.then(() => {
    if (!typeset) return
    waiting.push(...found)
    if (frameAsked) return
    frameAsked = true
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => typesetWaiting(true))
    setTimeout(() => typesetWaiting(false), 100)
  })
}

/** Takes the typesetting off the formulas in a copy of rendered HTML: each shows its source again. */
export function untypesetFormulas(root: Element): void {
  for (const el of root.querySelectorAll('[data-math]')) {
    if (el.childElementCount === 0) continue
    const kind = el.getAttribute('data-math') as MathKind
    // The source KaTeX kept for screen readers, or the one shown in place of a bad formula.
    const tex = el.querySelector(':scope > .katex-display > .katex > .katex-mathml annotation[encoding="application/x-tex"], :scope > .katex > .katex-mathml annotation[encoding="application/x-tex"]')
    const error = el.querySelector(':scope > .math-error:only-child')
    if (tex && MATH_KINDS.includes(kind)) el.textContent = mathSource(kind, tex.textContent ?? '')
    else if (error) el.textContent = error.textContent
  }
}

/** Attributes each kept element may carry; every other attribute goes. */
const ATTRIBUTES: Record<string, readonly string[]> = {
  code: ['class'],
  ol: ['start'],
  th: ['align'],
  td: ['align'],
  a: ['href', 'title'],
  img: ['src', 'alt', 'title'],
  input: ['type', 'checked', 'disabled'],
}
const HREF_SCHEMES = new Set(['http', 'https', 'mailto'])
const SRC_SCHEMES = new Set(['http', 'https'])

const PURIFY_CONFIG: Config = {
  ALLOWED_TAGS: [
    'p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'blockquote', 'pre', 'code', 'ul', 'ol', 'li',
    'input', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'strong', 'em', 'del', 'br', 'a', 'img',
  ],
  ALLOWED_ATTR: ['class', 'start', 'align', 'href', 'title', 'src', 'alt', 'type', 'checked', 'disabled'],
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  // A second line behind the hook: only http, https, mailto or no scheme.
  ALLOWED_URI_REGEXP: /^(?:(?:https?|mailto):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i,
  // Removed elements leave their text behind, except those whose content is not text.
  KEEP_CONTENT: true,
  ADD_FORBID_CONTENTS: ['object', 'embed', 'applet', 'frame', 'frameset', 'iframe', 'script', 'style'],
}

/** The URL scheme as a browser would read it (lower case), or null for a relative address. */
function schemeOf(url: string): string | null {
  // Browsers drop tabs and line breaks anywhere and controls at the ends; dropping every
  // control and space can only make us stricter.
  const compact = url.replace(/[\u0000-\u0020\u007f-\u00a0\u1680\u180e\u2000-\u2029\u205f\u3000\ufeff]/g, '')
  const m = /^([a-z][a-z0-9+.-]*):/i.exec(compact)
  return m ? m[1].toLowerCase() : null
}

function schemeAllowed(url: string, allowed: Set<string>): boolean {
  const scheme = schemeOf(url)
  return scheme === null || allowed.has(scheme)
}

let purifier: DOMPurify | null = null

function getPurifier(): DOMPurify {
  if (purifier) return purifier
  const p = createDOMPurify(window)
  p.setConfig(PURIFY_CONFIG)
  p.addHook('uponSanitizeElement', (node, data) => {
    // A check box stays only as the disabled one a task item shows.
    if (data.tagName !== 'input') return
    const el = node as Element
    if ((el.getAttribute('type') ?? '').toLowerCase() !== 'checkbox' || !el.hasAttribute('disabled')) {
      el.remove()
    }
  })
  p.addHook('uponSanitizeAttribute', (node, data) => {
    const allowed = ATTRIBUTES[node.nodeName.toLowerCase()]
    const name = data.attrName
    if (!allowed || !allowed.includes(name)) {
      data.keepAttr = false
    } else if (name === 'class') {
      // Exactly one token "language-<word>", whatever else the value held: further class
      // names would let a message use the page's own styles (a fixed overlay, say).
      const first = /^\s*(language-[\w+#.-]+)(?:\s|$)/.exec(data.attrValue)
      data.keepAttr = first !== null
      if (first) data.attrValue = first[1]
    } else if (name === 'href') {
      data.keepAttr = schemeAllowed(data.attrValue, HREF_SCHEMES)
    } else if (name === 'src') {
      data.keepAttr = schemeAllowed(data.attrValue, SRC_SCHEMES)
    }
  })
  purifier = p
  return p
}

// ---------------------------------------------------------------------------------------
// Remote images
//
// An image from another site loads only when the user asks for it: an address can carry
// conversation text to any server, and a reply (or a prompt injected into it) chooses the
// address. Until then the image is a button naming the host; a click asks the host to fetch
// that one address (the page itself may load images from our own origin only) and puts the
// image, served from our origin, with the same alt and title, in its place.

const REMOTE_IMAGE_CLASS = 'remote-image'
let clicksWired = false

/** The host an address reaches when it leaves our origin, or null for our own pages. */
function remoteHost(src: string): string | null {
  const compact = src.replace(/[\u0000-\u0020]/g, '')
  if (schemeOf(src) === null && !/^[/\\]{2}/.test(compact)) return null // relative: our own origin
  try {
    const url = new URL(src, window.location.href)
    if (url.origin === window.location.origin) return null
    return url.host || url.protocol
  } catch {
    return src
  }
}

const decodeAttr = (v: string) => v.replace(/&quot;/g, '"').replace(/&nbsp;/g, '\u00a0').replace(/&amp;/g, '&')

/** The click that loads a remote image, once for the whole page. */
function wireImageClicks(): void {
  if (clicksWired || typeof document === 'undefined') return
  clicksWired = true
  document.addEventListener('click', (e) => {
    const button = (e.target as Element | null)?.closest?.(`button.${REMOTE_IMAGE_CLASS}`)
    if (!button || !button.closest('.message-body')) return
    e.preventDefault()
    const src = button.getAttribute('data-src')
    if (src === null || button.getAttribute('aria-busy') === 'true') return
    button.setAttribute('aria-busy', 'true')
    // A protocol-relative address means the web, not our own scheme.
    let address: string
    try {
      address = new URL(src, 'https://invalid/').href
    } catch {
      address = src
    }
    // The host module is loaded on the first click only: rendering needs none of it.
    import('@/host')
      .then(({ allowClickedImage }) => allowClickedImage(address))
      .then(
      (path) => {
        const img = document.createElement('img')
        img.setAttribute('src', path)
        for (const name of ['alt', 'title']) {
          const value = button.getAttribute(`data-${name}`)
          if (value !== null) img.setAttribute(name, value)
        }
        // The host fetches the image only now: an address that gives none fails here.
        img.addEventListener(
          'error',
          () => {
            img.replaceWith(button)
            showImageFailure(button, src, 'no image came from that address')
          },
          { once: true },
        )
        button.replaceWith(img)
      },
      (err: unknown) => showImageFailure(button, src, String(err)),
    )
  })
}

const MAX_REASON_CHARS = 200

/** A failed load, in the button's own text: the image's text, what failed, and that a click tries again. */
function showImageFailure(button: Element, src: string, reason: string) {
  console.error(`Could not load the image: ${reason}`)
  button.removeAttribute('aria-busy')
  const alt = button.getAttribute('data-alt')
  const why = reason.length > MAX_REASON_CHARS ? reason.slice(0, MAX_REASON_CHARS - 1) + '…' : reason
  const what = `could not load the image from ${remoteHost(src) ?? src} (${why}). Click to try again.`
  button.textContent = alt ? `${alt}: ${what}` : what.charAt(0).toUpperCase() + what.slice(1)
  button.setAttribute('data-failed', '')
}

// The sanitiser's output is serialised HTML: every attribute is written name="value" with
// each " inside a value as &quot;, and a "<" in text as &lt;, so an element start tag is
// exactly this pattern and cannot be imitated from inside a value or text.
const IMG_TAG = /<img((?:\s[a-z-]+="[^"]*")*)>/g
const ATTR = /\s([a-z-]+)="([^"]*)"/g

function deferRemoteImages(html: string): string {
  if (!html.includes('<img')) return html
  let changed = false
  const out = html.replace(IMG_TAG, (tag, attrs: string) => {
    const values = new Map<string, string>()
    for (const m of attrs.matchAll(ATTR)) values.set(m[1], m[2])
    const src = values.get('src')
    const host = src === undefined ? null : remoteHost(decodeAttr(src))
    if (host === null) return tag
    changed = true
    const label = `Load image from ${escapeHtml(host)}`
    let data = ''
    for (const name of ['src', 'alt', 'title']) {
      if (values.has(name)) data += ` data-${name}="${values.get(name)}"`
    }
    const alt = values.get('alt')
    const text = alt ? `${label}: ${escapeHtml(decodeAttr(alt))}` : label
    return `<button type="button" class="${REMOTE_IMAGE_CLASS}"${data} title="${label}">${text}</button>`
  })
  if (changed) wireImageClicks()
  return out
}

// ---------------------------------------------------------------------------------------
// Code block heads
//
// A code block whose fence named a language shows that name in a small head above the code.
// It is written into the sanitised HTML (so a streamed block has it from its first line,
// and a streamed reply ends as its full render), from the class the sanitiser has already
// narrowed to one "language-<word>" token; the sanitiser keeps no div, so no message can
// write a head of its own.

export const CODE_LANGUAGE_CLASS = 'code-lang'
const LABELLED_CODE = /<pre><code class="language-([^"]+)">/g

function labelCodeBlocks(html: string): string {
  if (!html.includes('<pre><code class="language-')) return html
  return html.replace(
    LABELLED_CODE,
    (tag, lang: string) => `<pre><div class="${CODE_LANGUAGE_CLASS}">${escapeText(decodeAttr(lang))}</div>${tag.slice(5)}`,
  )
}

export function sanitizeHtml(html: string): string {
  // The leading <input> (dropped by the hook above) puts the parser in the body with the
  // state any earlier content would have left: without it a fragment that begins with
  // <noscript>, <title> or <frameset> is read as document head or frameset, and a fragment
  // sanitised on its own would differ from the same HTML sanitised after other content.
  return withFormulas(labelCodeBlocks(deferRemoteImages(getPurifier().sanitize('<input>' + html) as string)))
}

const normalizeNewlines = (text: string) => text.replace(/\r\n?/g, '\n')

/** The Markdown tokens of a text (for tests that hold our lexer against the stock one). */
export const lexMarkdown = (text: string): Token[] => markdown.lexer(text)

/** The sanitised HTML fragment for a message's text. */
export function renderMessage(text: string): string {
  return sanitizeHtml(markdown.parse(normalizeNewlines(text)) as string)
}

// ---------------------------------------------------------------------------------------
// Streaming
//
// A reply is split into a settled head, rendered once, and a tail rendered again on every
// update. A split is made only where no later text can change what comes before it:
// before a complete, unindented line that follows a blank line, is not a list item and
// starts a new block (so never inside a fence or a raw HTML block). Each part is sanitised
// on its own, which gives what sanitising the whole would only if the HTML before the split
// leaves the HTML parser as it found it: always true of the HTML marked writes itself, and
// checked with the parser when the head holds raw HTML. Link reference definitions reach
// back to any earlier block: once one appears, everything is rendered in full. No split
// follows a heading or a rule: the style sets the margin of the block after one through a
// sibling selector, which cannot see across the containers the parts are shown in.

const LIST_ITEM_START = /^(?:[*+-]|\d{1,9}[.)])(?:[ \t]|$)/
const PROBE_TEXT = 'marlune\u2063probe'

function containsRawHtml(token: Token): boolean {
  let found = false
  markdown.walkTokens([token], (t) => {
    if (t.type === 'html') found = true
  })
  return found
}

let probeParser: DOMParser | null = null

/**
 * Whether HTML leaves the parser as it found it: no element left open, no formatting to
 * reconstruct, not inside a comment, raw text, table or foreign content. Asked of the
 * real parser: an element appended after the HTML must come out as the last child of the
 * body, holding just its text.
 */
function leavesParserClean(html: string): boolean {
  probeParser ??= new window.DOMParser()
  const doc = probeParser.parseFromString(`<input>${html}<kbd>${PROBE_TEXT}</kbd>`, 'text/html')
  const last = doc.body?.lastChild
  return (
    !!last &&
    last.nodeType === 1 &&
    (last as Element).localName === 'kbd' &&
    (last as Element).namespaceURI === 'http://www.w3.org/1999/xhtml' &&
    last.childNodes.length === 1 &&
    last.firstChild!.nodeType === 3 &&
    (last.firstChild as Text).data === PROBE_TEXT
  )
}

/** Whether `src` may be split at `pos` (see above). */
function canSplitAt(src: string, pos: number): boolean {
  if (pos <= 0 || pos >= src.length || src.charCodeAt(pos - 1) !== 10) return false
  // The line before pos must be blank, and there must be a line before that one.
  let j = pos - 2
  while (j >= 0 && (src[j] === ' ' || src[j] === '\t')) j--
  if (j < 0 || src[j] !== '\n') return false
  const c = src[pos]
  if (c === ' ' || c === '\t' || c === '\n') return false
  const end = src.indexOf('\n', pos)
  if (end < 0) return false // the line may still grow into something else
  return !LIST_ITEM_START.test(src.slice(pos, end))
}

export interface StreamRender {
  /** HTML of the settled blocks, oldest first; it only grows unless `reset` is set. */
  settled: readonly string[]
  /** HTML of the part that may still change. */
  tail: string
  /** The settled list was rebuilt: anything built from an earlier `settled` is stale. */
  reset: boolean
}

export interface StreamRenderer {
  /** Renders the text as it stands now. `settled.join('') + tail` equals `renderMessage(text)`. */
  update(text: string): StreamRender
  /**
   * Renders the text seen so far followed by `more`, without reading that text again: the
   * way to feed a reply piece by piece, at a cost that does not grow with the reply.
   */
  append(more: string): StreamRender
  /** Forgets everything seen so far. */
  reset(): void
}

/**
 * While a reply streams, `renderMessage` of the text as it stands, built from what changed:
 * only the new text is taken in, only the blocks after the last settled one are lexed and
 * written again, and only blocks whose HTML changed are sanitised again.
 */
export function createStreamRenderer(): StreamRenderer {
  /** Every piece of text taken in, joined; read only when `update` needs to compare. */
  let seen = ''
  /** The last piece ended with CR: an LF that starts the next one belongs to it. */
  let afterCR = false
  /** The text after the settled blocks, line ends normalised. */
  let tailSrc = ''
  let settled: string[] = []
  /** A link reference definition has been seen: every update renders the whole text. */
  let whole = false
  /** The split, as an offset in `tailSrc`, that the parser check last refused. */
  let failedProbeAt = -1
  /** Sanitised HTML of the tail's blocks at the last update, by the HTML written for them. */
  let blockCache = new Map<string, string>()

  /** Forgets the settled blocks; answers whether there were any. */
  const dropSettled = () => {
    const had = settled.length > 0
    settled = []
    failedProbeAt = -1
    return had
  }
  const clear = () => {
    seen = ''
    afterCR = false
    tailSrc = ''
    whole = false
    blockCache = new Map()
    return dropSettled()
  }

  function render(reset: boolean): StreamRender {
    if (whole) return { settled, tail: renderMessage(seen), reset }

    const src = tailSrc
    const tokens = markdown.lexer(src)
    if (Object.keys(tokens.links).length > 0) {
      reset = dropSettled() || reset
      whole = true
      return { settled, tail: renderMessage(seen), reset }
    }

    let pos = 0
    let htmlSeen = false
    let afterBreaker = false // the last block is a heading or a rule
    let safe = 0 // tokens before the last split with no raw HTML before it
    let safePos = 0
    let last = 0 // tokens before the last split of all
    let lastPos = 0
    for (let i = 0; i < tokens.length; i++) {
      const t = tokens[i]
      if (!src.startsWith(t.raw, pos)) break // raw text not accounted for: stop here
      htmlSeen ||= containsRawHtml(t)
      pos += t.raw.length
      if (t.type !== 'space') afterBreaker = t.type === 'heading' || t.type === 'hr'
      if (!afterBreaker && canSplitAt(src, pos)) {
        last = i + 1
        lastPos = pos
        if (!htmlSeen) {
          safe = last
          safePos = lastPos
        }
      }
    }

    // Without raw HTML, each block's HTML is whole elements that leave the parser as they
    // found it, so blocks are sanitised one by one: a block whose HTML is what it was at the
    // last update is not sanitised again, and blocks settle with the HTML they have. (Loose
    // text blocks are written together with their neighbours: not one by one.)
    if (last === safe && !tokens.some((t) => t.type === 'text' || containsRawHtml(t))) {
      const next = new Map<string, string>()
      const blocks = (from: number, to: number, keep: boolean) => {
        let out = ''
        for (let i = from; i < to; i++) {
          const html = markdown.parser([tokens[i]])
          if (html === '') continue
          const clean = blockCache.get(html) ?? next.get(html) ?? sanitizeHtml(html)
          if (keep) next.set(html, clean)
          out += clean
        }
        return out
      }
      if (safe > 0) {
        settled.push(blocks(0, safe, false))
        tailSrc = tailSrc.slice(safePos)
      }
      const tail = blocks(safe, tokens.length, true)
      blockCache = next
      return { settled, tail, reset }
    }
    blockCache.clear()

    let split = safe
    let splitPos = safePos
    let head: string | null = null
    if (last > safe && lastPos !== failedProbeAt) {
      // Raw HTML before the split: settle only if the parser agrees, and ask once per split.
      const html = markdown.parser(tokens.slice(0, last))
      if (leavesParserClean(html)) {
        split = last
        splitPos = lastPos
        head = html
      } else {
        failedProbeAt = lastPos
      }
    }
    if (split > 0) {
      settled.push(sanitizeHtml(head ?? markdown.parser(tokens.slice(0, split))))
      tailSrc = tailSrc.slice(splitPos)
      if (failedProbeAt >= 0) failedProbeAt -= splitPos
    }
    return { settled, tail: sanitizeHtml(markdown.parser(tokens.slice(split))), reset }
  }

  function take(more: string) {
    seen += more
    if (more === '') return
    const start = afterCR && more.charCodeAt(0) === 10 ? 1 : 0
    afterCR = more.charCodeAt(more.length - 1) === 13
    tailSrc += normalizeNewlines(start ? more.slice(start) : more)
  }

  return {
    reset() {
      clear()
    },
    append(more: string): StreamRender {
      take(more)
      return render(false)
    },
    update(text: string): StreamRender {
      let reset = false
      if (text.length < seen.length || !text.startsWith(seen)) {
        reset = clear()
        take(text)
      } else {
        take(text.slice(seen.length))
      }
      return render(reset)
    },
  }
}
