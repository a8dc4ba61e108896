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

/**
 * Registers `text` as the global shortcut, replacing any other; a press brings the chat up
 * through `navigation`. Blank text removes every shortcut. A text that does not parse fails
 * at the registration check, before the old shortcut is removed. Fails with the host's
 * error text; nothing is undone.
 */
export function registerShortcut(text: string, navigation: ChatNavigation): Promise<void> {
  return failWithText(async () => {
    // The settings file is taken as it stands, so the value may be anything.
    if (typeof text !== 'string') throw 'The shortcut setting is not text: ' + JSON.stringify(text)
    const accelerator = text.trim()
    if (accelerator === '') {
      await unregisterAllGlobalShortcuts()
      return
    }
    if (await isGlobalShortcutRegistered(accelerator)) return
    await unregisterAllGlobalShortcuts()
    await registerGlobalShortcut(accelerator, () => void shortcutHandler(accelerator, navigation))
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
