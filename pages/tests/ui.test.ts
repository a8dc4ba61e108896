import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { messageFocus, setMessageFocus, showToast, toast } from '@/stores/ui'

describe('showToast', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('shows the latest text and hides 2000 ms after the earliest pending call', () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {})

    showToast('Saved')
    expect(toast).toEqual({ toastVisible: true, toastMessage: 'Saved', isError: false })

    vi.advanceTimersByTime(1500)
    showToast('Could not set autostart', true)
    expect(toast).toEqual({ toastVisible: true, toastMessage: 'Could not set autostart', isError: true })

    vi.advanceTimersByTime(499)
    expect(toast.toastVisible).toBe(true)
    vi.advanceTimersByTime(1)
    expect(toast.toastVisible).toBe(false)
    // The text stays while the box fades out.
    expect(toast.toastMessage).toBe('Could not set autostart')

    // The second call's timer still fires, with nothing left to hide.
    vi.advanceTimersByTime(1500)
    expect(toast.toastVisible).toBe(false)
    expect(log.mock.calls).toEqual([['SHOW TOAST: false'], ['SHOW TOAST: true']])
  })
})

describe('messageFocus', () => {
  it('starts false and changes only through setMessageFocus', () => {
    expect(messageFocus.value).toBe(false)
    setMessageFocus(true)
    expect(messageFocus.value).toBe(true)
    setMessageFocus(false)
    expect(messageFocus.value).toBe(false)
  })
})
