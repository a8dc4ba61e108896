import { afterEach, describe, expect, it, vi } from 'vitest'
import { escapeHides, hideOnEscape } from '@/services/escapeKey'

afterEach(() => {
  document.body.innerHTML = ''
})

describe('Escape hides the window', () => {
  it.each([
    { name: 'plain Escape', init: { key: 'Escape' }, open: '', hides: true },
    { name: 'another key', init: { key: 'Enter' }, open: '', hides: false },
    { name: 'Shift+Escape', init: { key: 'Escape', shiftKey: true }, open: '', hides: false },
    { name: 'a dialog open', init: { key: 'Escape' }, open: '<div role="dialog"></div>', hides: false },
    { name: 'a list box open', init: { key: 'Escape' }, open: '<ul role="listbox"></ul>', hides: false },
  ])('$name', ({ init, open, hides }) => {
    document.body.innerHTML = open
    expect(escapeHides(new KeyboardEvent('keydown', init))).toBe(hides)
  })

  it('not in a field that records keys', () => {
    document.body.innerHTML = '<div data-keeps-escape><input id="capture"></div><input id="plain">'
    const pressIn = (id: string) => {
      const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })
      let hides: boolean | undefined
      document.addEventListener('keydown', (e) => (hides = escapeHides(e)), { once: true })
      document.getElementById(id)!.dispatchEvent(event)
      return hides
    }
    expect(pressIn('capture')).toBe(false)
    expect(pressIn('plain')).toBe(true)
  })

  it('not when the page already handled the key, and the listener hides otherwise', async () => {
    const hide = vi.fn(async () => null)
    const target = new EventTarget() as unknown as Window
    Object.defineProperty(target, 'document', { value: document })
    hideOnEscape(target, hide)
    const handled = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true })
    handled.preventDefault()
    target.dispatchEvent(handled)
    expect(hide).not.toHaveBeenCalled()
    target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(hide).toHaveBeenCalledTimes(1)
  })
})
