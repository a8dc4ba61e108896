// @vitest-environment jsdom
// Formulas in messages: where they are, how they look before and after KaTeX has loaded,
// while a reply streams (typeset only once their block has settled), and what a message
// cannot do by imitating them.
// Module state (KaTeX loaded or not) is per test file: the first tests run without it.
import { flushPromises, mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import MessageContent from '../src/components/chat/MessageContent.vue'
import { withoutDecoration } from '../src/lib/codeBlocks'
import { loadMath, mathReady, renderMessage, typesetFormulas } from '../src/lib/render'

vi.mock('@/host', () => ({ writeClipboardText: () => Promise.resolve() }))

const shown = (w: { vm: unknown }) => (w.vm as { shownHtml: () => string }).shownHtml()

/** The formulas typeset in a fragment: display or not, and the TeX source KaTeX kept. */
function formulas(html: string): Array<[string, string]> {
  const t = document.createElement('template')
  t.innerHTML = html
  return Array.from(t.content.querySelectorAll('.katex'), (k) => [
    k.parentElement?.classList.contains('katex-display') ? 'display' : 'inline',
    k.querySelector('annotation[encoding="application/x-tex"]')?.textContent ?? '?',
  ])
}

/** A message's HTML as shown whole: rendered, then its formulas typeset. */
function typesetHtml(markdown: string): string {
  const div = document.createElement('div')
  div.innerHTML = renderMessage(markdown)
  typesetFormulas([div], true)
  return div.innerHTML
}

/** Typesetting waits for a frame, or for the timer that stands in for one. */
const afterFrames = () => new Promise((r) => setTimeout(r, 150))

const textOf = (html: string) => {
  const t = document.createElement('template')
  t.innerHTML = html
  return t.content.textContent ?? ''
}

const BEFORE_LOAD = 'Energy: $E = mc^2$, and\n\n$$\n\\int_0^1 x\\,dx\n$$\n'

describe('before KaTeX has loaded', () => {
  it('shows formulas as their source, loads KaTeX once and then typesets the messages shown', async () => {
    expect(mathReady()).toBe(false)
    const w = mount(MessageContent, { props: { content: BEFORE_LOAD } })
    expect(w.element.querySelector('.katex')).toBeNull()
    expect(w.text()).toContain('$E = mc^2$')
    expect(w.text()).toContain('$$\n\\int_0^1 x\\,dx\n$$')
    expect(w.element.innerHTML).toBe(renderMessage(BEFORE_LOAD))

    await loadMath()
    await flushPromises()
    expect(mathReady()).toBe(true)
    await afterFrames()
    expect(formulas(w.element.innerHTML)).toEqual([
      ['inline', 'E = mc^2'],
      ['display', '\n\\int_0^1 x\\,dx\n'],
    ])
    // The typesetting is decoration: without it, the DOM is the rendered HTML.
    expect(shown(w)).toBe(renderMessage(BEFORE_LOAD))
    // Once KaTeX is there, a message shown whole is typeset at once.
    const again = mount(MessageContent, { props: { content: BEFORE_LOAD } })
    expect(again.element.innerHTML).toBe(w.element.innerHTML)
    again.unmount()
    w.unmount()
  }, 60_000)
})

describe('formulas', () => {
  it.each([
    ['dollar, inline', 'a $x^2$ b', [['inline', 'x^2']]],
    ['parenthesis, inline', 'a \\(\\alpha+\\beta\\) b', [['inline', '\\alpha+\\beta']]],
    ['two dollars in a line, displayed', 'so $$\\sum_i i$$ holds', [['display', '\\sum_i i']]],
    ['bracket in a line, displayed', 'so \\[a = b\\] holds', [['display', 'a = b']]],
    ['two dollars as a block, with lines Markdown would read as a list', 'Then:\n$$\na\n- b\n+ c\n$$\nafter', [['display', '\na\n- b\n+ c\n']]],
    ['bracket as a block in a list item', '- item\n\n  \\[\n  x_1 * y_1\n  \\]\n', [['display', '\nx_1 * y_1\n']]],
    ['stars in two formulas do not pair as emphasis', '$a*b$ and $c*d$', [['inline', 'a*b'], ['inline', 'c*d']]],
    ['a formula inside emphasis and a link', '*see $x$* [$y$](https://example.com)', [['inline', 'x'], ['inline', 'y']]],
    ['an escaped dollar inside a formula', '$\\$5 + x$', [['inline', '\\$5 + x']]],
    ['prices stay text', 'it costs $5 and $10', []],
    ['prices before a formula stay text', 'costs $5 or $10 a month, at a rate $\\lambda$ here', [['inline', '\\lambda']]],
    ['a closing dollar followed by a digit does not close', 'from $x$5 on', []],
    ['a space after the opening dollar', 'a $ x$ b', []],
    ['a space before the closing dollar', 'a $x $ b', []],
    ['escaped dollars are dollars', 'a \\$x\\$ b', []],
    ['no formula in a code span', 'use `$x$` and ``\\(y\\)``', []],
    ['a code span in the way', 'a $b `c$` d$', []],
    ['no formula in a fence', '```tex\n$x$ \\[y\\]\n```', []],
    ['no formula in an indented block', '    $$x$$', []],
    ['empty delimiters', '$$ $$ and \\(\\)', []],
    ['not across a blank line', '$a\n\nb$', []],
    ['an open formula stays its source', 'so $x^2 + \\(y', []],
  ])('%s', async (_name, markdown, expected) => {
    await loadMath()
    const html = typesetHtml(markdown)
    expect(formulas(html)).toEqual(expected)
    if (expected.length === 0) expect(html).not.toMatch(/data-math|class="math/)
  })

  it('keeps the source in the text of prices, code and escapes', async () => {
    await loadMath()
    expect(textOf(renderMessage('it costs $5 and $10'))).toBe('it costs $5 and $10\n')
    expect(textOf(renderMessage('a \\$x\\$ b'))).toBe('a $x$ b\n')
    expect(renderMessage('use `$x$`')).toBe('<p>use <code>$x$</code></p>\n')
    expect(renderMessage('```\n$$x$$\n```')).toBe('<pre><code>$$x$$\n</code></pre>\n')
    // An image's text is its alt attribute: the formula stays as written.
    expect(renderMessage('![area $r^2$](/a.png)')).toBe('<p><img src="/a.png" alt="area $r^2$"></p>\n')
  })

  it.each([
    ['an unknown command', '$\\frobnicate{x}$', '$\\frobnicate{x}$'],
    ['an unclosed group', 'x \\(\\frac{1}{\\)', '\\(\\frac{1}{\\)'],
    ['a macro that expands without end', '$\\def\\a{\\a\\a}\\a$', '$\\def\\a{\\a\\a}\\a$'],
    ['a displayed block', '$$\n\\left( x\n$$', '$$\n\\left( x\n$$'],
  ])('an invalid formula, %s, shows its source with a quiet mark', async (_name, markdown, source) => {
    await loadMath()
    const html = typesetHtml(markdown)
    const t = document.createElement('template')
    t.innerHTML = html
    const marks = t.content.querySelectorAll('.math-error')
    expect(marks).toHaveLength(1)
    expect(marks[0].textContent).toBe(source)
    expect(marks[0].getAttribute('title')).toMatch(/\S/)
    expect(t.content.querySelector('.katex, .katex-error, [style]')).toBeNull()
  })

  it('lets no formula make links, classes, styles, pictures or definitions for the next one', async () => {
    await loadMath()
    const html = typesetHtml(
      '$\\href{javascript:alert(1)}{a}$ $\\url{https://evil.example}$ $\\htmlClass{fixed}{b}$ ' +
        '$\\htmlStyle{position:fixed}{c}$ $\\includegraphics{https://evil.example/p.png}$ $\\gdef\\z{ZZ}$ $\\z$',
    )
    const t = document.createElement('template')
    t.innerHTML = html
    expect(t.content.querySelector('a, img, [href], [src]')).toBeNull()
    expect(html).not.toContain('evil.example/p.png"')
    expect(html).not.toMatch(/class="[^"]*\bfixed\b/)
    expect(t.content.querySelector('[style*="position"], [style*="url"]')).toBeNull()
    // \z is not defined in its own formula: an error mark, not "ZZ".
    expect(t.content.querySelector('.math-error:last-child')?.textContent).toBe('$\\z$')
  })

  it.each([
    ['KaTeX classes and inline styles', '<span class="katex" style="position:fixed;inset:0">x</span> y'],
    ['a whole imitation of its markup', '<span class="katex-display"><span class="katex"><span class="katex-html" style="color:red">z</span></span></span>'],
    ['MathML', '<math><semantics><mi>x</mi><annotation encoding="application/x-tex">x</annotation></semantics></math>'],
    ['a guessed stand-in', '<code class="language-math-0123456789abcdef-dollar">x^2</code> <code class="language-math-">y</code>'],
  ])('strips provider HTML imitating formulas: %s', async (_name, markdown) => {
    await loadMath()
    const html = typesetHtml(markdown)
    expect(html).not.toMatch(/katex|style=|<math|<span|<div|data-math/)
    expect(formulas(html)).toEqual([])
  })
})

describe('formulas while a reply streams', () => {
  it.each([
    ['inline dollars', 'Area is $\\pi r^2$ here, costs $5.'],
    ['parenthesis and bracket', 'Let \\(x_1\\) be\n\\[x_1 = \\frac{a}{b}\\]\ndone'],
    ['a displayed block between paragraphs', 'Sum:\n\n$$\n\\sum_{i=1}^n i\n$$\n\nSo *much*.'],
    ['a formula in a table and a list', '| a | $b^2$ |\n|---|---|\n| 1 | 2 |\n\n- $c$ and `$d$`\n'],
    ['an invalid formula', 'Bad: $\\frac{1}$ then \\(ok\\).'],
  ])('%s: every prefix renders as a full render would, and the end keeps the streamed nodes, typeset', async (_name, text) => {
    await loadMath()
    const errors = vi.spyOn(console, 'error')
    const pieces: string[] = []
    const w = mount(MessageContent, { props: { content: '', streaming: true, pieces } })
    let content = ''
    for (const c of text) {
      pieces.push(c)
      content += c
      await w.setProps({ content })
      expect(shown(w), `after ${JSON.stringify(content)}`).toBe(renderMessage(content))
    }
    const nodes = Array.from(w.element.querySelectorAll('[data-math], p, table, li'))
    await w.setProps({ streaming: false })
    expect(errors).not.toHaveBeenCalled()
    // The DOM is that of a full render, without the wrappers used while streaming, and the
    // nodes built while streaming are still the ones shown; its formulas typeset as a
    // message shown whole has them.
    expect(shown(w)).toBe(renderMessage(text))
    expect(w.element.querySelector('.msg-seg')).toBeNull()
    expect(nodes.length).toBeGreaterThan(0)
    for (const node of nodes) expect(w.element.contains(node)).toBe(true)
    await afterFrames()
    expect(w.element.innerHTML).toBe(typesetHtml(text))
    w.unmount()
  }, 120_000)

  it('shows a formula as its source until its block has settled, then typesets it after the render', async () => {
    await loadMath()
    const text = 'We get $x^2 + y^2$ and \\[z\\] now\n\nMore text\n'
    const w = mount(MessageContent, { props: { content: '', streaming: true } })
    const katex = () => w.element.querySelectorAll('.katex').length
    for (let n = 1; n <= text.length; n++) {
      await w.setProps({ content: text.slice(0, n) })
      // The first paragraph settles with the line after it complete.
      expect(katex(), text.slice(0, n)).toBe(0)
      if (n <= text.indexOf(' and')) expect(w.text()).toBe(text.slice(0, n).trimEnd())
    }
    const shownBefore = shown(w)
    await afterFrames()
    expect(katex()).toBe(2)
    expect(w.element.querySelectorAll('.katex-display')).toHaveLength(1)
    expect(shown(w)).toBe(shownBefore)
    await w.setProps({ content: text + 'and $w$ at the end' })
    await w.setProps({ streaming: false })
    expect(katex()).toBe(2)
    await afterFrames()
    expect(katex()).toBe(3)
    w.unmount()
  }, 60_000)

  it('compares a typeset formula by what it typeset: one typeset from other source differs', async () => {
    await loadMath()
    const div = document.createElement('div')
    div.innerHTML = typesetHtml('$a+b$ and\n\n$$\nc\n$$\n')
    expect(withoutDecoration(div)).toBe(renderMessage('$a+b$ and\n\n$$\nc\n$$\n'))
    const [inline, block] = div.querySelectorAll('[data-math]')
    inline.innerHTML = typesetHtml('$a-b$').replace(/^<p><span data-math="dollar">|<\/span><\/p>\n$/g, '')
    expect(withoutDecoration(div)).toBe(renderMessage('$a-b$ and\n\n$$\nc\n$$\n'))
    block.firstElementChild!.remove()
    expect(withoutDecoration(div)).not.toBe(renderMessage('$a-b$ and\n\n$$\nc\n$$\n'))
  })
})
