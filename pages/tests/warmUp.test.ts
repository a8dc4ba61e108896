// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { forgetWarmUp, warmUpRenderer } from '../src/lib/warmUp'

// The typesetter and the highlighter stand in for themselves here, to tell whether anything
// asked for them.
const loaded = vi.hoisted(() => ({ typesetter: false, highlighter: false }))
vi.mock('../src/lib/math', () => {
  loaded.typesetter = true
  return { typeset: () => ({ html: '' }) }
})
vi.mock('../src/lib/highlight', () => {
  loaded.highlighter = true
  return { highlight: () => null }
})

afterEach(() => {
  vi.useRealTimers()
  forgetWarmUp()
})

describe('warmUpRenderer', () => {
  it('renders its sample out of sight once per page, leaves nothing behind and loads neither typesetter nor highlighter', async () => {
    document.body.innerHTML = '<div id="app"><p>page</p></div>'
    const before = document.body.innerHTML
    const added: Element[] = []
    const observer = new MutationObserver((records) => {
      for (const r of records) added.push(...(Array.from(r.addedNodes) as Element[]))
    })
    observer.observe(document.body, { childList: true })
    vi.useFakeTimers()

    warmUpRenderer()
    warmUpRenderer()
    // Not within the call: the request that asked for the reply goes first.
    expect(document.body.innerHTML).toBe(before)
    vi.runAllTimers()
    await Promise.resolve()
    expect(document.body.innerHTML).toBe(before)

    // One hidden box, outside the page's flow, that held every kind of block.
    expect(added).toHaveLength(1)
    const box = added[0] as HTMLElement
    expect(box.isConnected).toBe(false)
    expect([box.style.position, box.style.visibility, box.getAttribute('aria-hidden')]).toEqual(['fixed', 'hidden', 'true'])
    for (const sel of ['h2', 'ul ul', 'input[type="checkbox"]', 'ol', 'table', 'pre > code.language-js', 'p code', 'a[href]', 'blockquote', 'hr', 'p > [data-math="dollar"]', 'div.math-block[data-math]']) {
      expect(box.querySelector(sel), sel).not.toBeNull()
    }

    // Again: nothing more.
    warmUpRenderer()
    vi.runAllTimers()
    await Promise.resolve()
    observer.disconnect()
    expect(added).toHaveLength(1)
    vi.useRealTimers()
    await new Promise((r) => setTimeout(r, 50))
    expect(loaded).toEqual({ typesetter: false, highlighter: false })
  })
})
