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
