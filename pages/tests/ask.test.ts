import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { dispatchCallback, setHostRequest } from '@/host/bridge'
import { markdownQuote, withQuote } from '@/lib/quote'
import { listenForAsks, NOTHING_SELECTED, receiveAsk, registerAskShortcut } from '@/services/ask'
import { askShortcutProblem, takePendingQuote } from '@/stores/ask'
import { messageFocus, setMessageFocus, toast as shown } from '@/stores/ui'
import { fail, recordingHost, type HostAnswers } from './support/recordingHost'

describe('the quote of a selection', () => {
  it.each([
    { text: 'one line', quote: '> one line' },
    { text: 'first\nsecond', quote: '> first\n> second' },
    // Empty and blank lines inside become a bare ">", so the quote stays one block.
    { text: 'a\n\nb\n   \nc', quote: '> a\n>\n> b\n>\n> c' },
    { text: '    code();\n\tmore', quote: '>     code();\n> \tmore' },
    { text: '> already quoted', quote: '> > already quoted' },
  ])('$text', ({ text, quote }) => {
    expect(markdownQuote(text)).toBe(quote)
  })

  it.each([
    { name: 'an empty box', current: '', text: '> a\n>\n> b\n\n' },
    { name: 'a box of white space', current: '  \n ', text: '> a\n>\n> b\n\n' },
    { name: 'a draft', current: 'What does this mean?', text: 'What does this mean?\n\n> a\n>\n> b\n\n' },
    { name: 'a draft ending in line breaks', current: 'Draft\n\n\n', text: 'Draft\n\n> a\n>\n> b\n\n' },
  ])('goes after $name, the caret after the empty line that follows it', ({ current, text }) => {
    const result = withQuote(current, 'a\n\nb')
    expect(result.text).toBe(text)
    expect(result.caret).toBe(text.length)
  })
})

describe('an ask', () => {
  const router = { push: vi.fn(async () => undefined) }
  // The pages' console line of every toast.
  const toasts: string[] = []

  function askHost(ask: unknown, extra: HostAnswers = {}) {
    let waiting = ask
    return recordingHost({
      'ask.take': () => {
        const a = waiting
        waiting = null
        return a
      },
      'ask.listen': () => null,
      ...extra,
    })
  }

  beforeEach(() => {
    router.push.mockClear()
    toasts.length = 0
    setMessageFocus(false)
    takePendingQuote()
    vi.spyOn(console, 'log').mockImplementation((line: string) => void toasts.push(line))
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => {
    setHostRequest(null)
    vi.restoreAllMocks()
  })

  it('brings the chat up with the text waiting to be quoted', async () => {
    const host = askHost({ text: 'selected words', cut: false, limit: 102400, shownAt: 12.5, heldBack: 2 })
    await receiveAsk(router)
    // The host brought the window up at the ask itself.
    expect(host.cmds()).toEqual(['ask.take'])
    expect(messageFocus.value).toBe(true)
    expect(router.push).toHaveBeenCalledWith('/')
    expect(takePendingQuote()).toEqual({ text: 'selected words', shownAt: 12.5, heldBack: 2 })
    expect(toasts).toEqual([])
  })

  it.each([
    { name: 'nothing selected', ask: { text: '', cut: false, limit: 102400, shownAt: 0 }, quote: null, toast: NOTHING_SELECTED },
    {
      name: 'a cut selection',
      ask: { text: 'the start', cut: true, limit: 102400, shownAt: 0 },
      quote: 'the start',
      toast: 'The selection is longer than 100 KB: only its first 100 KB are quoted',
    },
  ])('$name: the chat comes up with a note', async ({ ask, quote, toast }) => {
    askHost(ask)
    await receiveAsk(router)
    expect(router.push).toHaveBeenCalledWith('/')
    expect(takePendingQuote()?.text ?? null).toBe(quote)
    expect(shown.toastMessage).toBe(toast)
    expect(shown.isError).toBe(false)
  })

  it('does nothing when no ask waits or the host answers nonsense', async () => {
    for (const answer of [null, 'text', { text: 5 }]) {
      const host = askHost(answer)
      await receiveAsk(router)
      expect(host.cmds()).toEqual(['ask.take'])
    }
    askHost(null, { 'ask.take': fail('no host') })
    await expect(receiveAsk(router)).resolves.toBeUndefined()
    expect(router.push).not.toHaveBeenCalled()
    expect(takePendingQuote()).toBeNull()
  })

  it('takes the ask that came while the page loaded, then each one the host announces', async () => {
    const host = askHost({ text: 'early', cut: false, limit: 1, shownAt: 0 })
    await listenForAsks(router)
    expect(host.cmds()).toEqual(['ask.listen', 'ask.take'])
    expect(takePendingQuote()?.text).toBe('early')

    // Announced with the ask itself, or without it (taken then).
    const handler = host.of('ask.listen')[0].args.handler as number
    const later = askHost({ text: 'later', cut: false, limit: 1, shownAt: 0 })
    dispatchCallback(handler, null)
    await flushPromises()
    expect(later.cmds()).toEqual(['ask.take'])
    expect(takePendingQuote()?.text).toBe('later')
    const handed = askHost(null)
    dispatchCallback(handler, { text: 'handed over', cut: false, limit: 1, shownAt: 0 })
    await flushPromises()
    expect(handed.cmds()).toEqual([])
    expect(takePendingQuote()?.text).toBe('handed over')
  })
})

describe('registerAskShortcut', () => {
  afterEach(() => setHostRequest(null))

  it('registers the trimmed text and keeps why it failed for the settings page', async () => {
    const host = recordingHost({ 'askShortcut.set': () => null })
    await registerAskShortcut('  Control+Alt+A ')
    expect(host.of('askShortcut.set')[0].args).toEqual({ shortcut: 'Control+Alt+A' })
    expect(askShortcutProblem.value).toBe('')

    recordingHost({ 'askShortcut.set': fail('Shortcut F9 is already taken by another program') })
    await expect(registerAskShortcut('F9')).rejects.toBe('Shortcut F9 is already taken by another program')
    expect(askShortcutProblem.value).toBe('Shortcut F9 is already taken by another program')

    recordingHost({ 'askShortcut.set': () => null })
    await registerAskShortcut('')
    expect(askShortcutProblem.value).toBe('')
  })
})
