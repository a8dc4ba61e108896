// Runs once when the pages load, before the frame is first shown.
import type { Router } from 'vue-router'
import { errorText } from '@/lib/errorText'
import { syncLaunchAtLogin } from '@/services/launch'
import { registerAskShortcut } from '@/services/ask'
import type { PageStateKeeper } from '@/services/pageState'
import { registerShortcut } from '@/services/shortcut'
import { AssistantDatabase } from '@/stores/assistants'
import { setKeepHistory } from '@/stores/history'
import { SettingsStore, type SettingsRecord } from '@/stores/settings'
import { setStartupFailure } from '@/stores/ui'

/**
 * Applies the stored settings, opens the database and goes to the chat, or, in a page loaded
 * again after the host ended its predecessor, where that page was. The first failing step
 * ends the sequence; what earlier steps did stays done. Never rejects.
 */
export async function runStartup(
  router: Router,
  pageState: Pick<PageStateKeeper, 'takeKeptState' | 'whenShown'>,
): Promise<void> {
  let step = 'reading the settings'
  try {
    const kept = await pageState.takeKeptState()
    // A page loaded again opens the database alongside the settings read (the user waits for
    // both); a failure of either is still told as its own step.
    const opened = kept ? AssistantDatabase.init({ seed: false }) : null
    opened?.catch(() => undefined)
    // A page loaded again: the chat view reads the key itself, and the first page of this
    // launch has moved any key left in the file.
    const settings = await SettingsStore.read({ withKey: !kept })
    setKeepHistory(settings.keepHistory === true)
    if (kept) {
      // The user waits for this page behind the picture of the last one, and what the last
      // page set up in the host (the login entry, the shortcut's grab, the seeded assistants)
      // is still there: only what this page shows comes first, the rest once it is shown.
      step = 'opening the assistant database'
      await opened
      step = 'opening the chat'
      await router.push(kept.route)
      pageState.whenShown(() => void settleRestored(settings, router))
      return
    }
    await bringHostInLine(settings, router, (at) => (step = at))
    step = 'opening the assistant database'
    await AssistantDatabase.init()
    step = 'opening the chat'
    await router.push('/')
  } catch (e) {
    console.error('Start-up stopped:', e)
    setStartupFailure(`Start-up stopped while ${step}: ${errorText(e)}`)
  }
}

/**
 * Launch at login, the global shortcut and the optional ask shortcut, as the settings say.
 * `at` hears the name of each step as it starts; one that cannot have the ask shortcut does
 * not stop the start (the settings page says why).
 */
async function bringHostInLine(
  settings: SettingsRecord,
  router: Router,
  at: (step: string) => void,
): Promise<void> {
  at('bringing launch at login in line')
  await syncLaunchAtLogin(settings.launchOnStart)
  at('registering the global shortcut')
  await registerShortcut(settings.shortcut, router)
  await registerAskShortcut(settings.askShortcut ?? '').catch((e: unknown) =>
    console.error('The ask shortcut could not be registered:', e),
  )
}

/** The start-up steps a page loaded again still owes the host, after it has been shown. */
async function settleRestored(settings: SettingsRecord, router: Router): Promise<void> {
  let step = ''
  try {
    await bringHostInLine(settings, router, (at) => (step = at))
    step = 'opening the assistant database'
    await AssistantDatabase.putBackSeeds()
  } catch (e) {
    console.error('Start-up stopped:', e)
    setStartupFailure(`Start-up stopped while ${step}: ${errorText(e)}`)
  }
}
