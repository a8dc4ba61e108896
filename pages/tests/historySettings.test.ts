// The history's switch and "Delete all history" on the settings page, against a fake host
// that records the settings written and the history commands.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { routerKey } from 'vue-router'
import SettingsPage from '@/pages/SettingsPage.vue'
import type { SettingsRecord } from '@/stores/settings'
import { keepHistory, setKeepHistory } from '@/stores/history'
import { pageProvides, suspenseHost } from './support/fixtures'

const m = vi.hoisted(() => ({
  read: vi.fn(),
  write: vi.fn(),
  showToast: vi.fn(),
  deleteAllHistory: vi.fn(),
}))

vi.mock('@/host', () => ({
  appVersion: async () => '0.3.0',
  globalShortcutWay: async () => ({ mode: 'x11', toggleCommand: 'marlune --toggle' }),
  providerDefaultBaseUrl: async () => 'http://env.example/v1',
}))
vi.mock('@/host/history', () => ({ deleteAllHistory: m.deleteAllHistory }))
vi.mock('@/stores/providerModels', () => ({ forgetProviderModels: () => {} }))
vi.mock('@/stores/settings', async () => {
  const { ref } = await import('vue')
  return { SettingsStore: { read: m.read, write: m.write }, keyStoreProblem: ref('') }
})
vi.mock('@/stores/ui', () => ({ showToast: m.showToast }))
vi.mock('@/services/shortcut', () => ({ registerShortcut: async () => {} }))
vi.mock('@/services/launch', () => ({ syncLaunchAtLogin: async () => {} }))

let stored: SettingsRecord
let events: string[]
let wrapper: VueWrapper | undefined

beforeEach(() => {
  stored = { apiKey: '', shortcut: 'Shift+Control+Backspace', launchOnStart: true }
  events = []
  setKeepHistory(false)
  m.read.mockImplementation(async () => ({ ...stored }))
  m.write.mockImplementation(async (rec: SettingsRecord) => {
    events.push('write keepHistory=' + String(rec.keepHistory))
    stored = { ...rec }
  })
  m.deleteAllHistory.mockImplementation(async () => {
    events.push('deleteAll')
    return null
  })
  m.showToast.mockImplementation((msg: string) => events.push('toast ' + msg))
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.stubGlobal(
    'ResizeObserver',
    class {
      observe() {}
      unobserve() {}
      disconnect() {}
    },
  )
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
  vi.unstubAllGlobals()
})

async function openPage() {
  wrapper = mount(suspenseHost(SettingsPage), {
    global: { provide: { [routerKey as symbol]: { push: vi.fn() }, ...pageProvides() } },
    attachTo: document.body,
  })
  await flushPromises()
  return wrapper
}

const dialogButton = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('[role=dialog] button')].find((b) => b.textContent?.trim() === label)

describe('keeping history', () => {
  it('is off by default and is kept on once switched on', async () => {
    const w = await openPage()
    const sw = w.find('[data-test=history-switch]')
    expect(sw.attributes('aria-checked')).toBe('false')
    await sw.trigger('click')
    await flushPromises()
    expect(events).toEqual(['write keepHistory=true', 'toast Updated'])
    expect(keepHistory.value).toBe(true)
    expect(stored.keepHistory).toBe(true)
  })

  it.each([
    { answer: 'Keep', after: [] as string[] },
    { answer: 'Delete', after: ['deleteAll', 'toast History deleted'] },
  ])('switched off, stops saving at once and asks whether to delete: $answer', async ({ answer, after }) => {
    stored.keepHistory = true
    setKeepHistory(true)
    const w = await openPage()
    await w.find('[data-test=history-switch]').trigger('click')
    await flushPromises()
    expect(keepHistory.value).toBe(false)
    expect(document.querySelector('[role=dialog]')?.textContent).toContain('Delete the kept history?')
    dialogButton(answer)!.click()
    await flushPromises()
    expect(events).toEqual(['write keepHistory=false', 'toast Updated', ...after])
  })

  it('deletes everything from its own button, after asking', async () => {
    const w = await openPage()
    await w.find('[data-test=history-delete-all]').trigger('click')
    await flushPromises()
    expect(events).toEqual([])
    dialogButton('Delete')!.click()
    await flushPromises()
    expect(events).toEqual(['deleteAll', 'toast History deleted'])
    expect(stored.keepHistory).toBeUndefined()
  })
})
