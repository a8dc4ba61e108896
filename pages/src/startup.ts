// Runs once when the pages load, before the frame is first shown.
import { ref } from 'vue'
import type { Router } from 'vue-router'
import { errorText } from '@/lib/errorText'
import { syncLaunchAtLogin } from '@/lib/launch'
import { registerShortcut } from '@/lib/shortcut'
import { AssistantDatabase } from '@/stores/assistants'
import { SettingsStore } from '@/stores/settings'

/**
 * Why start-up stopped ("" while it runs and once it has completed). The frame shows it:
 * a full disk or a read-only data folder would otherwise leave just an empty chat area.
 */
export const startupFailure = ref('')

/**
 * Applies the stored settings, opens the database and goes to the chat. The first
 * failing step ends the sequence; what earlier steps did stays done. Never rejects.
 */
export async function runStartup(router: Router): Promise<void> {
  let step = 'reading the settings'
  try {
    const settings = await SettingsStore.read()
    step = 'bringing launch at login in line'
    await syncLaunchAtLogin(settings.launchOnStart)
    step = 'registering the global shortcut'
    await registerShortcut(settings.shortcut as string)
    step = 'opening the assistant database'
    await AssistantDatabase.init()
    step = 'opening the chat'
    await router.push('/')
  } catch (e) {
    console.error('Start-up stopped:', e)
    startupFailure.value = `Start-up stopped while ${step}: ${errorText(e)}`
  }
}
