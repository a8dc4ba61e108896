// @vitest-environment jsdom
import { mount } from '@vue/test-utils'
import { flushPromises } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import MessageContent from '../src/components/chat/MessageContent.vue'
import { withoutDecoration } from '../src/lib/codeBlocks'
import { renderMessage } from '../src/lib/render'

const clipboard = vi.hoisted(() => ({ writes: [] as string[] }))
vi.mock('@/host', () => ({
  writeClipboardText: (text: string) => {
    clipboard.writes.push(text)
    return Promise.resolve()
  },
}))

const REPLY = [
  '# Plan\n\n',
  'First paragraph with **bold** text.\n\n',
  '| a | b |\n|:--|--:|\n| 1 | 2 |\n\n',
  '```js\nconst x = 1\n',
  '```\n\n- [x] done\n- [ ] open\n\n',
  'Last words <script>alert(1)</script>and www.example.com',
]

afterEach(() => {
  delete (window as { __marluneRenderTimings?: unknown }).__marluneRenderTimings
})

// While streaming, the blocks sit in wrappers; what they add up to is what counts.
const shown = (w: { vm: unknown }) => (w.vm as { shownHtml: () => string }).shownHtml()

describe('MessageContent', () => {
  it('shows sanitised Markdown and follows content changes', async () => {
    const w = mount(MessageContent, { props: { content: 'Hi <b onclick="x()">*there*</b>' } })
    expect(w.element.innerHTML).toBe('<p>Hi <em>there</em></p>\n')
    await w.setProps({ content: '' })
    expect(w.element.innerHTML).toBe('')
  })

  it('while streaming keeps settled blocks in place and matches a full render at each chunk', async () => {
    const timings: number[] = []
    ;(window as { __marluneRenderTimings?: unknown }).__marluneRenderTimings = timings
    // A clock that moves only while layout is forced: each entry must span the render and
    // the layout it causes, and nothing else.
    let clock = 1e6
    vi.spyOn(performance, 'now').mockImplementation(() => clock)
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(() => {
      clock += 7
      return new DOMRect()
    })
    const w = mount(MessageContent, { props: { content: '', streaming: true } })
    let text = ''
    let heading: Element | null = null
    for (const [i, chunk] of REPLY.entries()) {
      text += chunk
      await w.setProps({ content: text })
      expect(shown(w)).toBe(renderMessage(text))
      if (i === 2) heading = w.element.querySelector('h1')
    }
    // The heading settled with the paragraph after it (third chunk) and was never rebuilt.
    expect(heading).not.toBeNull()
    expect(w.element.querySelector('h1')).toBe(heading)
    expect(w.element.innerHTML).not.toContain('script')

    await w.setProps({ streaming: false })
    expect(shown(w)).toBe(renderMessage(text))
    // One entry per render: the mount, each chunk and the final full render.
    expect(timings).toEqual(Array(REPLY.length + 2).fill(7))
  })

  // A few hundred prefixes, each rendered in full for comparison: slow under jsdom on a busy machine.
  it('a long reply moves on to new wrappers and keeps every settled node where it is', async () => {
    const text = Array.from({ length: 60 }, (_, i) =>
      i % 3 === 0 ? `Paragraph ${i} with *emphasis*.\n\n` : i % 3 === 1 ? `- item ${i}\n- more\n\n` : `| a | ${i} |\n|---|---|\n| 1 | 2 |\n\n`,
    ).join('')
    const w = mount(MessageContent, { props: { content: '', streaming: true } })
    let first: Element | null = null
    for (let n = 7; n < text.length + 7; n += 7) {
      const prefix = text.slice(0, n)
      await w.setProps({ content: prefix })
      expect(shown(w)).toBe(renderMessage(prefix))
      first ??= w.element.querySelector('p')
    }
    expect(w.element.querySelectorAll(':scope > .msg-seg').length).toBeGreaterThan(2)
    expect(w.element.querySelector('p')).toBe(first)
  }, 60_000)

  it('takes a reply piece by piece, and the whole text when the pieces do not add up to it', async () => {
    const pieces: string[] = []
    const w = mount(MessageContent, { props: { content: '', streaming: true, pieces } })
    let text = ''
    for (const chunk of REPLY.flatMap((c) => c.match(/[^]{1,5}/g) ?? [])) {
      pieces.push(chunk)
      text += chunk
      await w.setProps({ content: text })
      expect(shown(w)).toBe(renderMessage(text))
    }
    // The text changed without its pieces: what counts is the text.
    await w.setProps({ content: 'Other\n\ntext' })
    expect(shown(w)).toBe(renderMessage('Other\n\ntext'))
    pieces.push('!')
    await w.setProps({ content: 'Other\n\ntext?' })
    expect(shown(w)).toBe(renderMessage('Other\n\ntext?'))
  })

  it('ends a long reply with the nodes built while streaming, out of their wrappers, as a full render', async () => {
    const text = Array.from({ length: 40 }, (_, i) =>
      i % 4 === 0 ? `## Part ${i}\n\n` : i % 4 === 1 ? '---\n\n' : `Paragraph ${i} with \`code\`.\n\n`,
    ).join('') + '```js\nlet a = 1\n```'
    const w = mount(MessageContent, { props: { content: '', streaming: true }, attachTo: document.body })
    for (let n = 9; n < text.length + 9; n += 9) await w.setProps({ content: text.slice(0, n) })
    expect(w.element.querySelectorAll(':scope > .msg-seg').length).toBeGreaterThan(1)
    const nodes = Array.from(w.element.querySelectorAll('h2, hr, p, pre'))
    const pre = w.element.querySelector('pre')
    expect(pre?.querySelector('.code-copy')).toBeNull()
    await w.setProps({ streaming: false })
    // Out of their wrappers over the next frames, the last one at once; what is shown is the
    // full render all along.
    const left = w.element.querySelectorAll(':scope > .msg-seg').length
    expect(left).toBeGreaterThan(0)
    expect(w.element.lastElementChild?.matches('.msg-seg')).toBe(false)
    expect(shown(w)).toBe(renderMessage(text))
    await vi.waitFor(() => expect(w.element.querySelector('.msg-seg')).toBeNull())
    expect(Array.from(w.element.querySelectorAll('h2, hr, p, pre'))).toEqual(nodes)
    // The block that was still the tail gets its decoration now.
    expect(pre?.querySelector('.code-copy')).not.toBeNull()
    expect(withoutDecoration(w.element)).toBe(renderMessage(text))
    w.unmount()
  }, 60_000)

  it('leaves wrappers it has not taken out yet to a render that comes first', async () => {
    const text = Array.from({ length: 60 }, (_, i) => `Paragraph ${i}.\n\n`).join('')
    const w = mount(MessageContent, { props: { content: '', streaming: true }, attachTo: document.body })
    for (let n = 9; n < text.length + 9; n += 9) await w.setProps({ content: text.slice(0, n) })
    await w.setProps({ streaming: false })
    expect(w.element.querySelector('.msg-seg')).not.toBeNull()
    // The same message streams again (a retry): its new wrappers stay while it streams.
    await w.setProps({ content: 'Again\n\nand', streaming: true })
    await new Promise((r) => setTimeout(r, 100))
    expect(w.element.querySelectorAll(':scope > .msg-seg').length).toBe(1)
    expect(shown(w)).toBe(renderMessage('Again\n\nand'))
    await w.setProps({ streaming: false })
    await vi.waitFor(() => expect(w.element.querySelector('.msg-seg')).toBeNull())
    expect(w.element.innerHTML).toBe(renderMessage('Again\n\nand'))
    w.unmount()
  })

  it('rebuilds when the streamed text is replaced rather than extended', async () => {
    const w = mount(MessageContent, { props: { content: '# One\n\nTwo\n\nThree', streaming: true } })
    await w.setProps({ content: 'Other\n\ntext' })
    expect(shown(w)).toBe(renderMessage('Other\n\ntext'))
  })

  it('decorates settled code blocks only: highlighting of their text and a Copy button that copies it exactly', { timeout: 30_000 }, async () => {
    const settled = '```js\nconst a = "<b>1</b>" // x\n\n```\n\nBetween.\n\n'
    const w = mount(MessageContent, { props: { content: settled + '```py\ndef f', streaming: true }, attachTo: document.body })
    await w.setProps({ content: settled + '```py\ndef f():' })
    // The highlighter loads on its own schedule; wait for it.
    await vi.waitFor(() => expect(w.element.querySelector('pre code .hljs-keyword')).not.toBeNull(), { timeout: 10_000 })
    const [first, tail] = Array.from((w.element as HTMLElement).querySelectorAll('pre'))
    expect(first.querySelector('code')?.textContent).toBe('const a = "<b>1</b>" // x\n')
    expect(first.querySelector('code b')).toBeNull()
    expect(tail.querySelector('code')?.childElementCount).toBe(0)
    expect(tail.querySelector('.code-copy')).toBeNull()
    expect(shown(w)).toBe(renderMessage(settled + '```py\ndef f():'))

    const button = first.querySelector<HTMLButtonElement>('.code-copy')!
    button.click()
    await flushPromises()
    expect(clipboard.writes).toEqual(['const a = "<b>1</b>" // x\n'])
    expect(button.textContent).toBe('Copied')

    // The full render at the end decorates every block; the rendered HTML stays as it was.
    await w.setProps({ streaming: false })
    await vi.waitFor(() => expect(w.element.querySelectorAll('pre code .hljs-keyword').length).toBe(2), { timeout: 10_000 })
    expect(w.element.querySelectorAll('.code-copy').length).toBe(2)
    expect(shown(w)).toBe(renderMessage(settled + '```py\ndef f():'))
    w.unmount()
  })
})
