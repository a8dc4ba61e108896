// Runs once when the pages load, before the frame is first shown.
import type { Router } from 'vue-router'
import { syncLaunchAtLogin } from '@/services/launch'
import { registerShortcut } from '@/services/shortcut'
import { AssistantDatabase } from '@/stores/assistants'
import { SettingsStore } from '@/stores/settings'

/**
 * Applies the stored settings, opens the database and goes to the chat. The first
 * failing step ends the sequence; what earlier steps did stays done. Never rejects.
 */
export async function runStartup(router: Router): Promise<void> {
  try {
    const settings = await SettingsStore.read()
    await syncLaunchAtLogin(settings.launchOnStart)
    await registerShortcut(settings.shortcut as string, router)
    await AssistantDatabase.init()
    await router.push('/')
  } catch (e) {
    console.error('Start-up stopped:', e)
  }
}
