import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { routerKey } from 'vue-router'
import type { Ref } from 'vue'
import type { SettingsRecord } from '@/stores/settings'
import SettingsPage from '@/pages/SettingsPage.vue'
import { createPageState } from '@/services/pageState'
import { pageProvides, suspenseHost } from './support/fixtures'

const m = vi.hoisted(() => ({
  appVersion: vi.fn(),
  globalShortcutWay: vi.fn(),
  providerDefaultBaseUrl: vi.fn(),
  forgetProviderModels: vi.fn(),
  read: vi.fn(),
  write: vi.fn(),
  showToast: vi.fn(),
  registerShortcut: vi.fn(),
  registerAskShortcut: vi.fn(),
  syncLaunchAtLogin: vi.fn(),
  keyStoreProblem: null as unknown as Ref<string>,
  askShortcutProblem: null as unknown as Ref<string>,
}))

vi.mock('@/host', () => ({
  appVersion: m.appVersion,
  globalShortcutWay: m.globalShortcutWay,
  providerDefaultBaseUrl: m.providerDefaultBaseUrl,
}))
vi.mock('@/stores/providerModels', () => ({ forgetProviderModels: m.forgetProviderModels }))
vi.mock('@/stores/settings', async () => {
  const { ref } = await import('vue')
  m.keyStoreProblem = ref('')
  return { SettingsStore: { read: m.read, write: m.write }, keyStoreProblem: m.keyStoreProblem }
})
vi.mock('@/stores/ui', () => ({ showToast: m.showToast }))
vi.mock('@/services/shortcut', () => ({ registerShortcut: m.registerShortcut }))
vi.mock('@/services/ask', () => ({ registerAskShortcut: m.registerAskShortcut }))
vi.mock('@/stores/ask', async () => {
  const { ref } = await import('vue')
  m.askShortcutProblem = ref('')
  return { askShortcutProblem: m.askShortcutProblem }
})
vi.mock('@/services/launch', () => ({ syncLaunchAtLogin: m.syncLaunchAtLogin }))

let stored: SettingsRecord
/** Order in which the page's collaborators were reached. */
let events: string[]
let wrapper: VueWrapper | undefined

beforeEach(() => {
  stored = { apiKey: 'sk-old', shortcut: 'Shift+Control+Backspace', launchOnStart: true, extra: 7 }
  events = []
  m.appVersion.mockResolvedValue('0.3.0')
  m.globalShortcutWay.mockResolvedValue({
    mode: 'x11',
    toggleCommand: '/usr/bin/marlune --toggle',
    askCommand: '/usr/bin/marlune --ask',
  })
  m.providerDefaultBaseUrl.mockResolvedValue('http://env.example/v1')
  // Each read hands out a fresh copy, as the real store does.
  m.read.mockImplementation(async () => {
    events.push('read')
    return { ...stored }
  })
  m.write.mockImplementation(async (rec: SettingsRecord) => {
    events.push('write')
    stored = { ...rec }
  })
  m.registerShortcut.mockImplementation(async (text: string) => {
    events.push('register ' + text)
  })
  m.registerAskShortcut.mockImplementation(async (text: string) => {
    events.push('register ask ' + text)
  })
  m.askShortcutProblem.value = ''
  m.syncLaunchAtLogin.mockImplementation(async (v: unknown) => {
    events.push('sync ' + String(v))
  })
  m.showToast.mockImplementation((msg: string) => events.push('toast ' + msg))
  m.keyStoreProblem.value = ''
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
})

const Host = suspenseHost(SettingsPage)
// What a shortcut press navigates with; the page passes its router on.
const router = { push: vi.fn() }

async function openPage(page = createPageState()) {
  wrapper = mount(Host, { global: { provide: { [routerKey as symbol]: router, ...pageProvides(page) } } })
  await flushPromises()
  events = []
  return wrapper
}

const caps = (w: VueWrapper, sel: string) => w.find(sel).findAll('kbd').map((k) => k.text())
const capture = (w: VueWrapper) => w.find('#settings-shortcut')

describe('settings page', () => {
  it.each([
    { mode: 'x11', says: 'X11 key grab' },
    { mode: 'portal', says: "desktop's global shortcuts" },
    { mode: 'none', says: 'bind a key to /usr/bin/marlune --toggle' },
  ])('says how the shortcut works: $mode', async ({ mode, says }) => {
    m.globalShortcutWay.mockResolvedValue({ mode, toggleCommand: '/usr/bin/marlune --toggle', askCommand: '/usr/bin/marlune --ask' })
    const w = await openPage()
    expect(w.find('[data-test=shortcut-way]').text().replace(/\s+/g, ' ')).toContain(says)
    // The ask's command is shown on every desktop: it is how a desktop's own key reaches it.
    expect(w.find('[data-test=ask-shortcut-way]').text().replace(/\s+/g, ' ')).toContain('/usr/bin/marlune --ask')
  })

  it('says on opening, and under the key field, why the key store cannot be used; the rest of the page works', async () => {
    const why = 'No keyring service is running on this desktop, so the API key cannot be stored or read. ' +
      'Install or start one (GNOME Keyring, KWallet or KeePassXC with its Secret Service turned on), then try again.'
    m.read.mockImplementation(async () => {
      events.push('read')
      m.keyStoreProblem.value = why
      return { ...stored, apiKey: '' }
    })
    m.showToast.mockClear()
    const w = await openPage()
    expect(m.showToast).toHaveBeenCalledWith(why, true)
    expect(w.get('[data-test=key-store-problem]').text()).toBe(why)
    await w.find('[role=switch]').trigger('click')
    await flushPromises()
    expect(events).toEqual(['read', 'sync false', 'write', 'toast Updated'])
  })

  it('shows the stored settings and the version', async () => {
    const w = await openPage()
    const key = w.find<HTMLInputElement>('#settings-api-key')
    expect(key.attributes('type')).toBe('password')
    expect(key.element.value).toBe('sk-old')
    expect(caps(w, '[data-test=current-shortcut]')).toEqual(['Shift', 'Control', 'Backspace'])
    expect(w.find('[role=switch]').attributes('aria-checked')).toBe('true')
    expect(w.text()).toContain('Marlune Version: 0.3.0')
    expect(w.find('a[target=_blank]').attributes('href')).toBe(
      'https://platform.openai.com/account/api-keys',
    )
    expect(m.appVersion.mock.invocationCallOrder[0]).toBeLessThan(m.read.mock.invocationCallOrder[0])
  })

  it.each([
    { what: 'a typed key', field: '#settings-api-key', save: '[data-test=save-api-key]' },
    { what: 'a typed address', field: '#settings-base-url', save: '[data-test=save-base-url]' },
  ])('keeps the page from being ended while $what is not saved', async ({ field, save }) => {
    const page = createPageState()
    const w = await openPage(page)
    expect(page.currentState('/settings').releasable).toBe(true)
    await w.find(field).setValue('http://127.0.0.1:1/v1')
    expect(page.currentState('/settings').releasable).toBe(false)
    await w.find(save).trigger('click')
    await flushPromises()
    expect(page.currentState('/settings').releasable).toBe(true)
    w.unmount()
    wrapper = undefined
  })

  it('shows one empty key cap for an empty stored shortcut', async () => {
    stored.shortcut = ''
    const w = await openPage()
    expect(caps(w, '[data-test=current-shortcut]')).toEqual([''])
  })

  it('stays empty and logs when the settings cannot be read', async () => {
    m.read.mockRejectedValue('disk gone')
    const w = await openPage()
    expect(w.text()).toBe('')
    expect(console.error).toHaveBeenCalledWith('disk gone')
  })

  describe('recording a combination', () => {
    it.each([
      ['Shift+Control+Backspace', { code: 'Backspace', key: 'Backspace', shiftKey: true, ctrlKey: true }, ['Shift', 'Control', 'Backspace']],
      ['Meta+Alt+K in any order', { code: 'KeyK', key: 'k', metaKey: true, altKey: true }, ['Alt', 'Super', 'K']],
      ['all four modifiers in fixed order', { code: 'KeyP', key: 'p', metaKey: true, altKey: true, ctrlKey: true, shiftKey: true }, ['Shift', 'Control', 'Alt', 'Super', 'P']],
      ['Control+Digit1', { code: 'Digit1', key: '1', ctrlKey: true }, ['Control', 'Digit1']],
      ['Control+Equal', { code: 'Equal', key: '=', ctrlKey: true }, ['Control', '=']],
      ['Minus alone', { code: 'Minus', key: '-' }, ['-']],
      ['A alone', { code: 'KeyA', key: 'a' }, ['A']],
      ['Numpad key keeps its name', { code: 'NumpadAdd', key: '+' }, ['NumpadAdd']],
      ['Shift alone', { code: 'ShiftLeft', key: 'Shift', shiftKey: true }, ['Shift']],
      ['Alt alone', { code: 'AltRight', key: 'Alt', altKey: true }, ['Alt']],
      ['Control alone', { code: 'ControlLeft', key: 'Control', ctrlKey: true }, ['Control']],
      ['Super alone', { code: 'MetaLeft', key: 'Meta', metaKey: true }, ['Super']],
    ])('%s', async (_name, init, expected) => {
      const w = await openPage()
      await capture(w).trigger('keydown', init)
      expect(caps(w, '[data-test=captured-keys]')).toEqual(expected)
    })

    it('replaces the previous press and empties the field on release', async () => {
      const w = await openPage()
      await capture(w).trigger('keydown', { code: 'KeyA', key: 'a', ctrlKey: true })
      await capture(w).setValue('a')
      await capture(w).trigger('keydown', { code: 'KeyB', key: 'b' })
      expect(caps(w, '[data-test=captured-keys]')).toEqual(['B'])
      await capture(w).trigger('keyup', { code: 'KeyB', key: 'b' })
      expect((capture(w).element as HTMLInputElement).value).toBe('')
    })
  })

  describe('saving the shortcut', () => {
    it('registers, then writes, then tells the user', async () => {
      const w = await openPage()
      await capture(w).trigger('keydown', { code: 'KeyK', key: 'k', metaKey: true, altKey: true })
      await w.find('[data-test=save-shortcut]').trigger('click')
      await flushPromises()
      expect(events).toEqual(['read', 'register Alt+Super+K', 'write', 'toast Saved shortcut'])
      expect(stored).toEqual({ apiKey: 'sk-old', shortcut: 'Alt+Super+K', launchOnStart: true, extra: 7 })
      expect(caps(w, '[data-test=current-shortcut]')).toEqual(['Alt', 'Super', 'K'])
      expect(caps(w, '[data-test=captured-keys]')).toEqual([])
    })

    it('does nothing without a recorded combination', async () => {
      const w = await openPage()
      await w.find('[data-test=save-shortcut]').trigger('click')
      await flushPromises()
      expect(m.registerShortcut).not.toHaveBeenCalled()
      expect(m.write).not.toHaveBeenCalled()
      expect(m.showToast).not.toHaveBeenCalled()
    })

    it.each([
      {
        step: 'the registration',
        breakIt: () => m.registerShortcut.mockRejectedValue('cannot parse'),
        press: { code: 'Digit1', key: '1', ctrlKey: true },
        text: 'Control+Digit1',
        error: 'cannot parse',
        // Nothing is written; the old shortcut stays current and the keys stay captured.
        writes: 0,
        current: ['Shift', 'Control', 'Backspace'],
        captured: ['Control', 'Digit1'],
      },
      {
        step: 'the write',
        breakIt: () => m.write.mockRejectedValue('disk full'),
        press: { code: 'Equal', key: '=', ctrlKey: true },
        text: 'Control+=',
        error: 'disk full',
        // Registered already, so shown as current, but not stored.
        writes: 1,
        current: ['Control', '='],
        captured: [],
      },
    ])('when $step fails, logs it and shows it as an error notification', async (c) => {
      c.breakIt()
      const w = await openPage()
      await capture(w).trigger('keydown', c.press)
      await w.find('[data-test=save-shortcut]').trigger('click')
      await flushPromises()
      expect(m.registerShortcut).toHaveBeenCalledWith(c.text, router)
      expect(m.write).toHaveBeenCalledTimes(c.writes)
      expect(m.showToast.mock.calls).toEqual([[c.error, true]])
      expect(console.error).toHaveBeenCalledWith(c.error)
      expect(caps(w, '[data-test=current-shortcut]')).toEqual(c.current)
      expect(caps(w, '[data-test=captured-keys]')).toEqual(c.captured)
    })
  })

  describe('the "Ask about selection" shortcut', () => {
    const askCapture = (w: VueWrapper) => w.find('#settings-ask-shortcut')

    it('is none by default; a recorded combination is registered, then written beside the rest', async () => {
      const w = await openPage()
      expect(w.find('[data-test=current-ask-shortcut]').text()).toBe('None')
      expect(w.find('[data-test=remove-ask-shortcut]').exists()).toBe(false)
      await askCapture(w).trigger('keydown', { code: 'KeyA', key: 'a', ctrlKey: true, altKey: true })
      expect(caps(w, '[data-test=captured-ask-keys]')).toEqual(['Control', 'Alt', 'A'])
      await w.find('[data-test=save-ask-shortcut]').trigger('click')
      await flushPromises()
      expect(events).toEqual(['read', 'register ask Control+Alt+A', 'write', 'toast Saved shortcut'])
      expect(stored).toEqual({ apiKey: 'sk-old', shortcut: 'Shift+Control+Backspace', launchOnStart: true, extra: 7, askShortcut: 'Control+Alt+A' })
      expect(caps(w, '[data-test=current-ask-shortcut]')).toEqual(['Control', 'Alt', 'A'])
      expect(caps(w, '[data-test=current-shortcut]')).toEqual(['Shift', 'Control', 'Backspace'])

      await w.find('[data-test=remove-ask-shortcut]').trigger('click')
      await flushPromises()
      expect(events.slice(4)).toEqual(['read', 'register ask ', 'write', 'toast Removed shortcut'])
      expect(stored.askShortcut).toBe('')
      expect(w.find('[data-test=current-ask-shortcut]').text()).toBe('None')
    })

    it('keeps the page while a combination is recorded but not saved', async () => {
      const page = createPageState()
      const w = await openPage(page)
      await askCapture(w).trigger('keydown', { code: 'F9', key: 'F9' })
      expect(page.currentState('/settings').releasable).toBe(false)
      w.unmount()
      wrapper = undefined
    })

    it('a combination that cannot be had is not stored; the page says why, as for the first', async () => {
      stored.askShortcut = 'F9'
      const why = 'Shortcut Shift+Control+Backspace is already the shortcut that shows Marlune'
      m.registerAskShortcut.mockImplementation(async () => {
        m.askShortcutProblem.value = why
        throw why
      })
      const w = await openPage()
      await askCapture(w).trigger('keydown', { code: 'Backspace', key: 'Backspace', shiftKey: true, ctrlKey: true })
      await w.find('[data-test=save-ask-shortcut]').trigger('click')
      await flushPromises()
      expect(m.write).not.toHaveBeenCalled()
      expect(m.showToast.mock.calls).toEqual([[why, true]])
      expect(caps(w, '[data-test=current-ask-shortcut]')).toEqual(['F9'])
      expect(w.find('[data-test=ask-shortcut-problem]').text()).toBe('Not registered: ' + why)
    })
  })

  describe('saving the API key', () => {
    it.each([
      ['a new key, untrimmed', ' sk-new '],
      ['an empty key', ''],
    ])('stores %s and says "Saved"', async (_name, text) => {
      const w = await openPage()
      await w.find('#settings-api-key').setValue(text)
      await w.find('[data-test=save-api-key]').trigger('click')
      await flushPromises()
      expect(events).toEqual(['read', 'write', 'toast Saved'])
      expect(stored).toEqual({ apiKey: text, shortcut: 'Shift+Control+Backspace', launchOnStart: true, extra: 7 })
    })

    it('shows the reason in red when the write fails, and then what is really stored', async () => {
      const w = await openPage()
      m.write.mockRejectedValue('no keyring running')
      await w.find('#settings-api-key').setValue('sk-unsaved')
      await w.find('[data-test=save-api-key]').trigger('click')
      await flushPromises()
      expect(m.showToast).toHaveBeenCalledWith('Could not save the API key: no keyring running', true)
      expect(console.error).toHaveBeenCalledWith('no keyring running')
      expect(w.find<HTMLInputElement>('#settings-api-key').element.value).toBe('sk-old')
    })
  })

  describe('provider address', () => {
    it('shows the default as placeholder and stores a checked address beside the other members', async () => {
      const w = await openPage()
      const field = w.find<HTMLInputElement>('#settings-base-url')
      expect(field.element.value).toBe('')
      expect(field.attributes('placeholder')).toBe('http://env.example/v1')
      await field.setValue(' http://127.0.0.1:8080/v1/ ')
      await w.find('[data-test=save-base-url]').trigger('click')
      await flushPromises()
      expect(events).toEqual(['read', 'write', 'toast Saved'])
      expect(Object.entries(stored)).toEqual([
        ['apiKey', 'sk-old'],
        ['shortcut', 'Shift+Control+Backspace'],
        ['launchOnStart', true],
        ['extra', 7],
        ['baseUrl', 'http://127.0.0.1:8080/v1'],
      ])
      expect(m.forgetProviderModels).toHaveBeenCalled()

      // Emptied: back to the default.
      await field.setValue('')
      await w.find('[data-test=save-base-url]').trigger('click')
      await flushPromises()
      expect(stored.baseUrl).toBe('')
    })

    it('shows a stored address', async () => {
      stored.baseUrl = 'https://llm.example/v1'
      const w = await openPage()
      expect(w.find<HTMLInputElement>('#settings-base-url').element.value).toBe('https://llm.example/v1')
    })

    it.each([
      ['api.openai.com/v1', 'Enter a full address'],
      ['ftp://example.com/v1', 'http:// or https://'],
      ['http://user:pw@example.com/v1', 'user name or password'],
      ['http://example.com/v1?x=1', 'query'],
      ['http://example.com/a/../v1', '".."'],
    ])('refuses %s with a clear message and writes nothing', async (text, message) => {
      const w = await openPage()
      await w.find('#settings-base-url').setValue(text)
      await w.find('[data-test=save-base-url]').trigger('click')
      await flushPromises()
      expect(w.find('[data-test=base-url-error]').text()).toContain(message)
      expect(m.write).not.toHaveBeenCalled()
      // Typing again takes the message away.
      await w.find('#settings-base-url').setValue('http://x')
      expect(w.find('[data-test=base-url-error]').exists()).toBe(false)
    })

    it('shows the reason in red when the write fails', async () => {
      const w = await openPage()
      m.write.mockRejectedValue('disk full')
      await w.find('#settings-base-url').setValue('http://127.0.0.1:1/v1')
      await w.find('[data-test=save-base-url]').trigger('click')
      await flushPromises()
      expect(m.showToast).toHaveBeenCalledWith('Could not save the provider address: disk full', true)
    })
  })

  describe('launch at login switch', () => {
    it('syncs, stores and says "Updated" when turned off', async () => {
      const w = await openPage()
      await w.find('[role=switch]').trigger('click')
      await flushPromises()
      expect(events).toEqual(['read', 'sync false', 'write', 'toast Updated'])
      expect(stored.launchOnStart).toBe(false)
    })

    it.each([
      ['sync', () => m.syncLaunchAtLogin.mockRejectedValueOnce('no home'), 'no home', ['sync true']],
      // The registration is put back in line with the file either way (it may have changed).
      ['write', () => m.write.mockRejectedValue('disk full'), 'disk full', ['sync false', 'sync true']],
    ])('goes back to the stored state and says why when %s fails', async (_step, breakIt, why, syncs) => {
      breakIt()
      const w = await openPage()
      await w.find('[role=switch]').trigger('click')
      await flushPromises()
      expect(m.showToast).toHaveBeenCalledTimes(1)
      expect(m.showToast).toHaveBeenCalledWith('Could not set autostart: ' + why, true)
      expect(stored.launchOnStart).toBe(true)
      expect(events.filter((e) => e.startsWith('sync'))).toEqual(syncs)
      expect(w.find('[role=switch]').attributes('aria-checked')).toBe('true')
      // Nothing more happens by itself: the switch going back is not a new change.
      await flushPromises()
      expect(m.write.mock.calls.length).toBeLessThanOrEqual(1)
    })

    it('turns over from its label', async () => {
      const w = await openPage()
      await w.find('[role=switch] + span').trigger('click')
      await flushPromises()
      expect(m.syncLaunchAtLogin).toHaveBeenCalledWith(false)
      expect(w.find('[role=switch]').attributes('aria-checked')).toBe('false')
    })
  })
})
