import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import type { Assistant } from '@/stores/assistants'
import AssistantForm from '@/components/assistants/AssistantForm.vue'
import AssistantEditPage from '@/pages/AssistantEditPage.vue'
import { pageProvides, settle, suspenseHost } from './support/fixtures'

const m = vi.hoisted(() => ({
  getAssistantByGuid: vi.fn(),
  updateAssistant: vi.fn(),
  addAssistant: vi.fn(),
  showToast: vi.fn(),
}))
vi.mock('@/stores/assistants', () => ({
  AssistantDatabase: {
    getAssistantByGuid: m.getAssistantByGuid,
    updateAssistant: m.updateAssistant,
    addAssistant: m.addAssistant,
  },
}))
vi.mock('@/stores/ui', () => ({ showToast: m.showToast }))

const CHATGPT: Assistant = {
  guid: 'b94a0b73-d193-4be9-ad1d-41e4aeeb38c2',
  name: 'ChatGPT',
  prompt: 'You are a helpful assistant.',
  avatar: 'custom.png',
  enabled: 0,
}

let router: Router
let wrapper: VueWrapper | undefined
let events: string[]

beforeEach(async () => {
  events = []
  m.updateAssistant.mockImplementation(async () => void events.push('update'))
  m.addAssistant.mockImplementation(async (a: Assistant) => {
    events.push('add')
    a.guid = 'fresh-guid'
  })
  m.showToast.mockImplementation((msg: string) => events.push('toast ' + msg))
  vi.spyOn(console, 'error').mockImplementation(() => {})
  const Empty = { render: () => null }
  router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/bots', component: Empty },
      { path: '/assistants/new', component: Empty },
      { path: '/assistants/:guid/edit', component: Empty },
    ],
  })
  router.afterEach((to) => void events.push('go ' + to.path))
  await router.push('/assistants/new')
  events = []
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
})

function openForm(assistant: Partial<Assistant>) {
  wrapper = mount(AssistantForm, { props: { assistant }, global: { plugins: [router], provide: pageProvides() } })
  return wrapper
}

const nameInput = (w: VueWrapper) => w.find('#assistant-name')
const promptInput = (w: VueWrapper) => w.find('#assistant-prompt')
const message = (w: VueWrapper, field: string) => w.find(`[data-test=${field}-error]`).text()
const messages = (w: VueWrapper) => ['name', 'prompt', 'avatar'].map((f) => message(w, f))
/** Typing only: unlike setValue, no change event follows. */
async function type(field: ReturnType<VueWrapper['find']>, text: string) {
  const input = field.element as HTMLInputElement
  input.value = text
  await field.trigger('input')
}
const avatars = (w: VueWrapper) => w.findAll('[data-test=avatar-option]')

/** Submits the form and waits until `done` holds. */
async function submit(w: VueWrapper, done: () => unknown) {
  await w.find('form').trigger('submit')
  await settle(done)
}

describe('assistant form validation', () => {
  it('shows all three messages when an untouched form is saved, and stores nothing', async () => {
    const w = openForm({})
    await submit(w, () => messages(w).every((text) => text !== ''))
    expect(messages(w)).toEqual([
      'Name is a required field',
      'Prompt is a required field',
      'Avatar is a required field',
    ])
    expect(w.findAll('[role=alert]')).toHaveLength(3)
    // Each field with a message is marked as invalid.
    expect([nameInput(w), promptInput(w), w.find('[role=radiogroup]')].map((f) => f.attributes('aria-invalid'))).toEqual(['true', 'true', 'true'])
    expect(m.addAssistant).not.toHaveBeenCalled()
    expect(m.showToast).not.toHaveBeenCalled()
  })

  it('changes a message on blur and change, not while typing', async () => {
    const w = openForm({})
    const steps: [string, () => Promise<unknown>, string][] = [
      ['blur while empty', () => nameInput(w).trigger('blur'), 'Name is a required field'],
      ['type spaces', () => type(nameInput(w), '   '), 'Name is a required field'],
      ['blur with spaces', () => nameInput(w).trigger('blur'), ''],
      ['empty it again', () => type(nameInput(w), ''), ''],
      ['change while empty', () => nameInput(w).trigger('change'), 'Name is a required field'],
    ]
    for (const [step, act, expected] of steps) {
      await act()
      await settle(() => message(w, 'name') === expected)
      expect(message(w, 'name'), step).toBe(expected)
      // Only the field that was touched speaks.
      expect(message(w, 'prompt'), step).toBe('')
    }
  })

  it('clears the avatar message as soon as an image is picked', async () => {
    const w = openForm({})
    await submit(w, () => messages(w).every((text) => text !== ''))
    expect(avatars(w)).toHaveLength(16)
    await avatars(w)[4].trigger('click')
    // Picking validates the form again: wait until both messages have settled.
    await settle(
      () => message(w, 'avatar') === '' && message(w, 'name') === 'Name is a required field',
    )
    expect(message(w, 'avatar')).toBe('')
    expect(message(w, 'name')).toBe('Name is a required field')
    expect(avatars(w)[4].classes()).toContain('border-indigo-600')
    expect(avatars(w)[4].find('img').attributes('src')).toBe('/avatars/256-5.webp')
  })

  it('offers the avatars as one keyboard stop that arrow keys move through', async () => {
    const w = openForm({ avatar: '256-16.webp' })
    expect(avatars(w).map((a) => a.attributes('tabindex')).filter((t) => t === '0')).toHaveLength(1)
    expect(avatars(w)[15].attributes('tabindex')).toBe('0')
    await avatars(w)[15].trigger('keydown', { key: 'ArrowRight' })
    await settle(() => avatars(w)[0].attributes('aria-checked') === 'true')
    expect(avatars(w)[0].attributes('aria-checked')).toBe('true')
    expect(avatars(w)[0].attributes('tabindex')).toBe('0')
    await avatars(w)[0].trigger('keydown', { key: 'ArrowLeft' })
    await settle(() => avatars(w)[15].attributes('aria-checked') === 'true')
    expect(avatars(w)[15].attributes('aria-checked')).toBe('true')
  })
})

describe('assistant form saving', () => {
  it('updates an existing assistant under its guid, keeping enabled and an unknown avatar', async () => {
    const record = { ...CHATGPT }
    const w = openForm(record)
    expect(avatars(w).some((a) => a.classes().includes('border-indigo-600'))).toBe(false)
    await nameInput(w).setValue('ChatGPT 2')
    await submit(w, () => events.includes('go /bots'))
    expect(m.updateAssistant).toHaveBeenCalledWith({ ...CHATGPT, name: 'ChatGPT 2' })
    expect(record).toEqual(CHATGPT)
    expect(events).toEqual(['update', 'toast Saved', 'go /bots'])
    expect(m.showToast).toHaveBeenCalledWith('Saved')
  })

  it('adds a new assistant, spaces and all', async () => {
    const w = openForm({})
    expect(nameInput(w).attributes('aria-invalid')).toBe('false')
    await nameInput(w).setValue('   ')
    await promptInput(w).setValue('Teach me Zulu.\n')
    await avatars(w)[0].trigger('click')
    await submit(w, () => events.includes('go /bots'))
    expect(m.addAssistant).toHaveBeenCalledTimes(1)
    expect(m.addAssistant.mock.calls[0][0]).toMatchObject({
      name: '   ',
      prompt: 'Teach me Zulu.\n',
      avatar: '256-1.webp',
    })
    expect(m.updateAssistant).not.toHaveBeenCalled()
    expect(events).toEqual(['add', 'toast Saved', 'go /bots'])
    expect(router.currentRoute.value.query).toEqual({ selected: 'fresh-guid' })
  })

  it('keeps the form filled and stays put when the store fails', async () => {
    m.updateAssistant.mockRejectedValue('database is locked')
    const w = openForm({ ...CHATGPT })
    await nameInput(w).setValue('Renamed')
    await submit(w, () => vi.mocked(console.error).mock.calls.some(([e]) => e === 'database is locked'))
    expect(console.error).toHaveBeenCalledWith('database is locked')
    expect(m.showToast).not.toHaveBeenCalled()
    expect(router.currentRoute.value.path).toBe('/assistants/new')
    expect((nameInput(w).element as HTMLInputElement).value).toBe('Renamed')
  })

  it('leaves for the list on Cancel without storing', async () => {
    const w = openForm({ ...CHATGPT })
    await w.findAll('button').find((b) => b.text() === 'Cancel')!.trigger('click')
    await settle(() => router.currentRoute.value.path === '/bots')
    expect(router.currentRoute.value.path).toBe('/bots')
    expect(m.updateAssistant).not.toHaveBeenCalled()
  })
})

describe('edit page', () => {
  const Host = suspenseHost(AssistantEditPage)

  it.each([
    ['a known guid fills the form', [CHATGPT], 'ChatGPT'],
    ['an unknown guid opens it empty', [], ''],
  ])('%s', async (_name, answer, shownName) => {
    m.getAssistantByGuid.mockResolvedValue(answer)
    await router.push('/assistants/' + CHATGPT.guid + '/edit')
    wrapper = mount(Host, { global: { plugins: [router], provide: pageProvides() } })
    await flushPromises()
    expect(m.getAssistantByGuid).toHaveBeenCalledWith(CHATGPT.guid)
    expect(wrapper.find('h1').text()).toBe('Edit bot')
    expect((nameInput(wrapper).element as HTMLInputElement).value).toBe(shownName)
  })
})
