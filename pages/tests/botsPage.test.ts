import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import type { Assistant } from '@/stores/assistants'
import BotsPage from '@/pages/BotsPage.vue'
import { toast } from '@/stores/ui'
import { bot, pageProvides, settle, suspenseHost } from './support/fixtures'

const db = vi.hoisted(() => ({ getAssistants: vi.fn(), deleteAssistant: vi.fn() }))
vi.mock('@/stores/assistants', () => ({ AssistantDatabase: db, DEFAULT_ASSISTANT_GUID: 'b94a0b73-d193-4be9-ad1d-41e4aeeb38c2' }))

let rows: Assistant[]
let wrapper: VueWrapper | undefined

beforeEach(() => {
  rows = [bot('Astrologer', 'g-a'), bot('ChatGPT', 'g-c'), bot('Poet', 'g-p')]
  db.getAssistants.mockImplementation(async () => rows.map((r) => ({ ...r })))
  db.deleteAssistant.mockImplementation(async (a: Assistant) => {
    rows = rows.filter((r) => r.guid !== a.guid)
  })
  vi.spyOn(console, 'error').mockImplementation(() => {})
  // jsdom has no ResizeObserver; the dialog only uses it to watch its panel's size.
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

const Empty = { render: () => null }
const Host = suspenseHost(BotsPage)

async function openPage(path = '/bots') {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/bots', name: 'bots', component: Empty },
      { path: '/assistants/new', name: 'assistants-new', component: Empty },
      { path: '/assistants/:guid/edit', name: 'assistants-guid-edit', component: Empty },
    ],
  })
  await router.push(path)
  wrapper = mount(Host, { global: { plugins: [router], provide: pageProvides() }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

const details = (w: VueWrapper) => w.find('[data-test=bot-details]')
const dialog = () => document.querySelector<HTMLElement>('[role=dialog]')
const dialogButton = (label: string) =>
  Array.from(dialog()?.querySelectorAll('button') ?? []).find((b) => b.textContent?.trim() === label)

async function openDialogFor(w: VueWrapper, index: number) {
  await w.findAll('[data-test=bot-card]')[index].trigger('click')
  const del = details(w).findAll('button').find((b) => b.text() === 'Delete')
  await del!.trigger('click')
  await settle(() => dialogButton('Delete') !== undefined)
}

describe('bots page', () => {
  it('opens with the first bot selected and follows a click on a card', async () => {
    const w = await openPage()
    expect(w.findAll('[data-test=bot-card]').map((c) => c.text())).toEqual(['Astrologer', 'ChatGPT', 'Poet'])
    expect(details(w).text()).toContain('Astrologer prompt')
    await w.findAll('[data-test=bot-card]')[2].trigger('click')
    expect(details(w).find('h2').text()).toBe('Poet')
    expect(details(w).find('a').attributes('href')).toBe('/assistants/g-p/edit')
    // Names cut off in the list can be read in full on hover.
    expect(w.findAll('[data-test=bot-card]').map((c) => c.attributes('title'))).toEqual(['Astrologer', 'ChatGPT', 'Poet'])
  })

  it('opens with the assistant the form just saved selected', async () => {
    const w = await openPage('/bots?selected=g-p')
    expect(details(w).find('h2').text()).toBe('Poet')
    expect(w.findAll('[data-test=bot-card]').map((c) => c.attributes('aria-pressed'))).toEqual(['false', 'false', 'true'])
  })

  it('asks before deleting, with the focus on "Delete"', async () => {
    const w = await openPage()
    await openDialogFor(w, 1)
    expect(dialog()?.textContent).toContain('Delete Bot?')
    expect(dialog()?.textContent).toContain('Are you sure you want to delete the ChatGPT bot?')
    expect(document.activeElement).toBe(dialogButton('Delete'))
  })

  it('deletes the selected bot, reloads and selects the first', async () => {
    const w = await openPage()
    await openDialogFor(w, 2)
    dialogButton('Delete')!.click()
    await settle(() => dialog() === null && w.findAll('[data-test=bot-card]').length === 2)
    expect(db.deleteAssistant).toHaveBeenCalledWith(expect.objectContaining({ guid: 'g-p' }))
    expect(db.getAssistants).toHaveBeenCalledTimes(2)
    expect(dialog()).toBeNull()
    expect(w.findAll('[data-test=bot-card]').map((c) => c.text())).toEqual(['Astrologer', 'ChatGPT'])
    expect(details(w).find('h2').text()).toBe('Astrologer')
    expect([toast.toastMessage, toast.isError]).toEqual(['Deleted Poet', false])
  })

  it('keeps the dialog open and the list unchanged when the delete fails', async () => {
    db.deleteAssistant.mockRejectedValue('database is locked')
    const w = await openPage()
    await openDialogFor(w, 1)
    dialogButton('Delete')!.click()
    await settle(() => vi.mocked(console.error).mock.calls.some(([e]) => e === 'database is locked'))
    expect(dialog()).not.toBeNull()
    expect(console.error).toHaveBeenCalledWith('database is locked')
    expect(db.getAssistants).toHaveBeenCalledTimes(1)
    expect(w.findAll('[data-test=bot-card]')).toHaveLength(3)
  })

  it('keeps list and selection when reloading after the delete fails', async () => {
    const w = await openPage()
    await openDialogFor(w, 1)
    db.getAssistants.mockRejectedValue('disk I/O error')
    dialogButton('Delete')!.click()
    await settle(() => dialog() === null)
    expect(dialog()).toBeNull()
    expect(console.error).toHaveBeenCalledWith('disk I/O error')
    expect(w.findAll('[data-test=bot-card]')).toHaveLength(3)
    expect(details(w).find('h2').text()).toBe('ChatGPT')
  })

  it.each([
    ['Cancel', () => dialogButton('Cancel')!.click()],
    [
      'Escape',
      () =>
        document.activeElement!.dispatchEvent(
          new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }),
        ),
    ],
  ])('closes on %s without deleting', async (_how, close) => {
    const w = await openPage()
    await openDialogFor(w, 0)
    close()
    await settle(() => dialog() === null)
    expect(dialog()).toBeNull()
    expect(db.deleteAssistant).not.toHaveBeenCalled()
  })

  it('offers neither Edit nor Delete when there are no bots', async () => {
    rows = []
    const w = await openPage()
    await nextTick()
    expect(w.findAll('[data-test=bot-card]')).toHaveLength(0)
    expect(details(w).find('button').exists()).toBe(false)
    expect(w.findAll('a').map((a) => a.attributes('href'))).toEqual(['/assistants/new'])
  })
})
