import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { dispatchCallback, setHostRequest } from '@/host/bridge'
import { registerShortcut } from '@/services/shortcut'
import { messageFocus, setMessageFocus } from '@/stores/ui'
import { fail, recordingHost, type HostAnswers } from './support/recordingHost'

// The handler only needs navigation, not the pages behind the routes.
const router = { push: vi.fn(async () => undefined) }

function shortcutHost(registered: boolean, extra: HostAnswers = {}) {
  return recordingHost({
    isGlobalShortcutRegistered: () => registered,
    unregisterAllGlobalShortcuts: () => null,
    registerGlobalShortcut: () => null,
    showWindow: () => null,
    focusWindow: () => null,
    ...extra,
  })
}

afterEach(() => setHostRequest(null))

describe('registerShortcut', () => {
  it.each([
    { name: 'empty text', text: '', registered: false, cmds: ['unregisterAllGlobalShortcuts'] },
    { name: 'blank text', text: ' \t ', registered: false, cmds: ['unregisterAllGlobalShortcuts'] },
    {
      name: 'text already registered',
      text: ' Shift+Control+Backspace ',
      registered: true,
      cmds: ['isGlobalShortcutRegistered'],
    },
    {
      name: 'a new text',
      text: 'control+shift+backspace',
      registered: false,
      cmds: ['isGlobalShortcutRegistered', 'unregisterAllGlobalShortcuts', 'registerGlobalShortcut'],
    },
  ])('$name', async ({ text, registered, cmds }) => {
    const host = shortcutHost(registered)
    await registerShortcut(text, router)
    expect(host.cmds()).toEqual(cmds)
    // The host always sees the trimmed text.
    for (const call of host.calls) {
      if ('shortcut' in call.args) expect(call.args.shortcut).toBe(text.trim())
    }
  })

  it('a text that does not parse keeps the old shortcut', async () => {
    const host = shortcutHost(false, { isGlobalShortcutRegistered: fail('Invalid accelerator') })
    await expect(registerShortcut('Shift+A+B', router)).rejects.toBe('Invalid accelerator')
    expect(host.cmds()).toEqual(['isGlobalShortcutRegistered'])
  })

  it.each([
    { name: 'a shortcut before', before: 'Alt+K', restored: ['Alt+K'] },
    { name: 'no shortcut before', before: '', restored: [] },
  ])('a combination the host refuses fails with its text and puts back $name', async ({ before, restored }) => {
    const taken = 'Shortcut Shift+Control+K is already taken by another program'
    shortcutHost(false)
    await registerShortcut(before, router)
    const host = shortcutHost(false, {
      registerGlobalShortcut: (args) => {
        if (args.shortcut === 'Shift+Control+K') throw taken
        return null
      },
    })
    await expect(registerShortcut('Shift+Control+K', router)).rejects.toBe(taken)
    expect(host.of('registerGlobalShortcut').map((c) => c.args.shortcut)).toEqual(['Shift+Control+K', ...restored])
    // The restored one counts as registered: a later refusal puts it back again.
    const again = shortcutHost(false, { registerGlobalShortcut: fail(taken) })
    await expect(registerShortcut('Shift+Control+K', router)).rejects.toBe(taken)
    expect(again.of('registerGlobalShortcut').length).toBe(1 + restored.length)
  })
})

describe('the shortcut handler', () => {
  const push = router.push

  beforeEach(() => {
    setMessageFocus(false)
    push.mockClear()
  })

  async function press(extra: HostAnswers) {
    const host = shortcutHost(false, extra)
    await registerShortcut('Alt+K', router)
    const handler = host.of('registerGlobalShortcut')[0].args.handler as number
    host.calls.length = 0
    dispatchCallback(handler, 'Alt+K')
    await flushPromises()
    return host
  }

  it('shows and focuses the window, asks for the message focus and goes to the chat', async () => {
    const host = await press({})
    expect(host.calls).toEqual([
      { cmd: 'showWindow', args: { label: 'main' } },
      { cmd: 'focusWindow', args: { label: 'main' } },
    ])
    expect(messageFocus.value).toBe(true)
    expect(push).toHaveBeenCalledWith('/')
  })

  it.each([
    { fails: 'showWindow', cmds: ['showWindow'] },
    { fails: 'focusWindow', cmds: ['showWindow', 'focusWindow'] },
  ])('logs and stops when $fails fails', async ({ fails, cmds }) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const host = await press({ [fails]: fail('no such window') })
    expect(host.cmds()).toEqual(cmds)
    expect(error.mock.calls).toEqual([['Error: shortcut handler Alt+K'], ['no such window']])
    expect(messageFocus.value).toBe(false)
    expect(push).not.toHaveBeenCalled()
  })
})
