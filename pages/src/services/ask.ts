// "Ask about selection": the optional second shortcut, whose presses (and `marlune --ask`) the
// host answers itself by reading the selection; the page takes what it read and quotes it in
// the message box.
import { listenForAsks as hostListenForAsks, setAskShortcut, takeAsk, type Ask } from '@/host'
import { errorText } from '@/lib/errorText'
import { sizeText } from '@/lib/quote'
import type { ChatNavigation } from '@/services/shortcut'
import { setAskShortcutProblem, setPendingQuote } from '@/stores/ask'
import { setMessageFocus, showToast } from '@/stores/ui'

export const NOTHING_SELECTED = 'Nothing is selected to ask about'

/**
 * Registers `text` (blank: none) as the ask shortcut. A failure is kept for the settings page
 * to show and passed on; the shortcut registered before stays.
 */
export async function registerAskShortcut(text: string): Promise<void> {
  try {
    await setAskShortcut(text.trim())
    setAskShortcutProblem('')
  } catch (e) {
    setAskShortcutProblem(errorText(e))
    throw errorText(e)
  }
}

function readAsk(v: unknown): Ask | null {
  if (!v || typeof v !== 'object') return null
  const a = v as Record<string, unknown>
  if (typeof a.text !== 'string') return null
  return {
    text: a.text,
    cut: a.cut === true,
    limit: typeof a.limit === 'number' ? a.limit : 0,
    shownAt: typeof a.shownAt === 'number' ? a.shownAt : 0,
    heldBack: typeof a.heldBack === 'number' ? a.heldBack : 0,
  }
}

/**
 * Takes what the host read for an ask (`given` with the host's call, else asked for), if one
 * waits: the chat comes up with the message box
 * focused, as the shortcut brings it, and the text waits there to be quoted; with no text, a
 * hint says so. The host has shown the window already, at the ask itself: showing it again
 * here would bring back a window the user closed meanwhile. Never rejects.
 */
export async function receiveAsk(navigation: ChatNavigation, given: unknown = null): Promise<void> {
  let ask: Ask | null
  try {
    ask = readAsk(given ?? (await takeAsk()))
  } catch (e) {
    console.error('Could not take the selection asked about:', e)
    return
  }
  if (!ask) return
  if (ask.text !== '') setPendingQuote({ text: ask.text, shownAt: ask.shownAt, heldBack: ask.heldBack })
  setMessageFocus(true)
  navigation.push('/').catch((e: unknown) => console.error(e))
  if (ask.text === '') showToast(NOTHING_SELECTED)
  else if (ask.cut) showToast(`The selection is longer than ${sizeText(ask.limit)}: only its first ${sizeText(ask.limit)} are quoted`)
}

/**
 * From now on, takes every ask the host reads, and the one that came while the page was
 * loading. Call once the start-up sequence has run. Never rejects.
 */
export async function listenForAsks(navigation: ChatNavigation): Promise<void> {
  try {
    await hostListenForAsks((ask) => void receiveAsk(navigation, ask))
  } catch (e) {
    console.error('Asks about the selection cannot reach this page:', e)
    return
  }
  await receiveAsk(navigation)
}
