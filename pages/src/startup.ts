// Runs once when the pages load, before the frame is first shown.
import type { Router } from 'vue-router'
import { errorText } from '@/lib/errorText'
import { syncLaunchAtLogin } from '@/services/launch'
import { registerAskShortcut } from '@/services/ask'
import type { PageStateKeeper } from '@/services/pageState'
import { registerShortcut } from '@/services/shortcut'
import { AssistantDatabase } from '@/stores/assistants'
import { setKeepHistory } from '@/stores/history'
import { SettingsStore } from '@/stores/settings'
import { setStartupFailure } from '@/stores/ui'

/**
 * Applies the stored settings, opens the database and goes to the chat, or, in a page loaded
 * again after the host ended its predecessor, where that page was. The first failing step
 * ends the sequence; what earlier steps did stays done. Never rejects.
 */
export async function runStartup(
  router: Router,
  pageState: Pick<PageStateKeeper, 'takeKeptState'>,
): Promise<void> {
  let step = 'reading the settings'
  try {
    const settings = await SettingsStore.read()
    setKeepHistory(settings.keepHistory === true)
    step = 'bringing launch at login in line'
    await syncLaunchAtLogin(settings.launchOnStart)
    step = 'registering the global shortcut'
    await registerShortcut(settings.shortcut, router)
    // Optional: one that cannot be had does not stop the start; the settings page says why.
    await registerAskShortcut(settings.askShortcut ?? '').catch((e: unknown) =>
      console.error('The ask shortcut could not be registered:', e),
    )
    step = 'opening the assistant database'
    await AssistantDatabase.init()
    step = 'opening the chat'
    const kept = await pageState.takeKeptState()
    await router.push(kept?.route ?? '/')
  } catch (e) {
    console.error('Start-up stopped:', e)
    setStartupFailure(`Start-up stopped while ${step}: ${errorText(e)}`)
  }
}
