// Keeps the one global shortcut in line with the stored accelerator text.
import type { Router } from 'vue-router'
import {
  focusWindow,
  isGlobalShortcutRegistered,
  registerGlobalShortcut,
  showWindow,
  unregisterAllGlobalShortcuts,
} from '@/host'
import { failWithText } from '@/lib/errorText'
import { setMessageFocus } from '@/stores/ui'

/** What a press needs to reach the chat. */
export type ChatNavigation = Pick<Router, 'push'>

// The text this page last registered, so that a refused replacement can put it back.
let registered = ''

/**
 * Registers `text` as the global shortcut, replacing any other; a press brings the chat up
 * through `navigation`. Blank text removes every shortcut. A text that does not parse fails
 * at the registration check, before the old shortcut is removed. A combination the desktop
 * refuses (another program holds it) fails with the host's text, and the previous shortcut
 * is registered again.
 */
export function registerShortcut(text: string, navigation: ChatNavigation): Promise<void> {
  return failWithText(async () => {
    const accelerator = text.trim()
    if (accelerator === '') {
      await unregisterAllGlobalShortcuts()
      registered = ''
      return
    }
    if (await isGlobalShortcutRegistered(accelerator)) return
    await unregisterAllGlobalShortcuts()
    const previous = registered
    registered = ''
    try {
      await registerGlobalShortcut(accelerator, () => void shortcutHandler(accelerator, navigation))
      registered = accelerator
    } catch (e) {
      if (previous !== '' && previous !== accelerator) {
        await registerGlobalShortcut(previous, () => void shortcutHandler(previous, navigation))
          .then(() => { registered = previous })
          .catch((again: unknown) => console.error('Could not restore the shortcut ' + previous, again))
      }
      throw e
    }
  })
}

/** Runs on every press: bring the window up and put the focus in the message box. */
export async function shortcutHandler(text: string, navigation: ChatNavigation): Promise<void> {
  try {
    await showWindow()
    await focusWindow()
  } catch (e) {
    console.error('Error: shortcut handler ' + text)
    console.error(e)
    return
  }
  setMessageFocus(true)
  navigation.push('/').catch((e: unknown) => console.error(e))
}
