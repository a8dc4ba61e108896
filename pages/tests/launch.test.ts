import { afterEach, expect, it } from 'vitest'
import { setHostRequest } from '@/host/bridge'
import { syncLaunchAtLogin } from '@/services/launch'
import { fail, recordingHost } from './support/recordingHost'

afterEach(() => setHostRequest(null))

function launchHost(enabled: boolean) {
  return recordingHost({
    isLaunchAtLoginEnabled: () => enabled,
    enableLaunchAtLogin: () => null,
    disableLaunchAtLogin: () => null,
  })
}

it.each([
  { enabled: true, wanted: true, then: [] },
  { enabled: false, wanted: false, then: [] },
  { enabled: false, wanted: true, then: ['enableLaunchAtLogin'] },
  { enabled: true, wanted: false, then: ['disableLaunchAtLogin'] },
  // Not a boolean: never "in line", so the registration is redone by truthiness.
  { enabled: true, wanted: 'yes', then: ['enableLaunchAtLogin'] },
  { enabled: true, wanted: 1, then: ['enableLaunchAtLogin'] },
  { enabled: false, wanted: -2, then: ['enableLaunchAtLogin'] },
  { enabled: true, wanted: '', then: ['disableLaunchAtLogin'] },
  { enabled: true, wanted: 0, then: ['disableLaunchAtLogin'] },
  { enabled: false, wanted: 0, then: ['disableLaunchAtLogin'] },
  { enabled: true, wanted: null, then: ['disableLaunchAtLogin'] },
  { enabled: true, wanted: undefined, then: ['disableLaunchAtLogin'] },
])('registered $enabled, wanted $wanted', async ({ enabled, wanted, then }) => {
  const host = launchHost(enabled)
  await syncLaunchAtLogin(wanted)
  expect(host.cmds()).toEqual(['isLaunchAtLoginEnabled', ...then])
})

it.each(['isLaunchAtLoginEnabled', 'enableLaunchAtLogin'])(
  'fails with the host text when %s fails',
  async (cmd) => {
    recordingHost({ isLaunchAtLoginEnabled: () => false, [cmd]: fail('app path is not absolute: x') })
    await expect(syncLaunchAtLogin(true)).rejects.toBe('app path is not absolute: x')
  },
)
