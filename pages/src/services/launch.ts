// Brings the launch-at-login registration in line with the `launchOnStart` setting.
import { disableLaunchAtLogin, enableLaunchAtLogin, isLaunchAtLoginEnabled } from '@/host'
import { failWithText } from '@/lib/errorText'

export function syncLaunchAtLogin(wanted: unknown): Promise<void> {
  return failWithText(async () => {
    // Strict on purpose: a stored value that is not a boolean never counts as in line,
    // so the registration is written again according to its truthiness.
    if ((await isLaunchAtLoginEnabled()) === wanted) return
    if (wanted) await enableLaunchAtLogin()
    else await disableLaunchAtLogin()
  })
}
