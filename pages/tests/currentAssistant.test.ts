import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { Assistant } from '@/stores/assistants'
import { bot } from './support/fixtures'

const db = vi.hoisted(() => ({ getAssistants: vi.fn(), getAssistantByGuid: vi.fn() }))
vi.mock('@/stores/assistants', () => ({ AssistantDatabase: db, DEFAULT_ASSISTANT_GUID: 'b94a0b73-d193-4be9-ad1d-41e4aeeb38c2' }))

const CHATGPT = 'b94a0b73-d193-4be9-ad1d-41e4aeeb38c2'


// Kept in name order, as getAssistants answers.
const ROWS = [bot('Astrologer', 'g-astro'), bot('ChatGPT', CHATGPT), bot('Sleeper', 'g-off', { enabled: 0 })]

let rows: Assistant[]
// Loaded afresh for each test, so each starts from the store's initial state.
let store: typeof import('@/stores/currentAssistant')

beforeEach(async () => {
  localStorage.clear()
  vi.resetModules()
  store = await import('@/stores/currentAssistant')
  rows = ROWS
  db.getAssistants.mockImplementation(async () => rows.map((r) => ({ ...r })))
  db.getAssistantByGuid.mockImplementation(async (guid: string) =>
    rows.filter((r) => r.guid === guid).map((r) => ({ ...r })),
  )
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('currentAssistant.init', () => {
  it.each([
    {
      what: 'no preferences: ChatGPT through the default GUID, nothing written',
      stored: {},
      expected: { guid: CHATGPT, model: 'gpt-3.5-turbo' },
      written: {},
    },
    {
      what: 'a deleted selection falls back to the first by name and stores it',
      stored: { selectedAssistant: 'g-gone', selectedModel: 'gpt-4' },
      expected: { guid: 'g-astro', model: 'gpt-4' },
      written: { selectedAssistant: 'g-astro', selectedModel: 'gpt-4' },
    },
    {
      what: 'a stored model that is not offered is used unchanged',
      stored: { selectedModel: '' },
      expected: { guid: CHATGPT, model: '' },
      written: { selectedModel: '' },
    },
    {
      what: 'a disabled assistant can be the selection',
      stored: { selectedAssistant: 'g-off', selectedModel: 'gpt-4-turbo' },
      expected: { guid: 'g-off', model: 'gpt-4-turbo' },
      written: { selectedAssistant: 'g-off', selectedModel: 'gpt-4-turbo' },
    },
  ])('$what', async ({ stored, expected, written }) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v)

    await store.init()

    expect(store.currentAssistant.assistant?.guid).toBe(expected.guid)
    expect(store.currentAssistant.gptModel).toBe(expected.model)
    expect({ ...localStorage }).toEqual(written)
  })

  it('treats a failing lookup by GUID as not found', async () => {
    localStorage.setItem('selectedAssistant', CHATGPT)
    db.getAssistantByGuid.mockRejectedValue('database is locked')

    await store.init()

    expect(store.currentAssistant.assistant?.guid).toBe('g-astro')
    expect(localStorage.getItem('selectedAssistant')).toBe('g-astro')
  })

  it.each([
    ['there are no assistants', () => db.getAssistants.mockResolvedValue([]), 'There is no assistant to chat with'],
    ['the list cannot be read', () => db.getAssistants.mockRejectedValue('no such table: bots'), 'no such table: bots'],
  ])('fails with text when %s, writing nothing', async (_, arrange, message) => {
    rows = []
    arrange()
    await expect(store.init()).rejects.toBe(message)
    expect(store.currentAssistant.assistant).toBeNull()
    expect(localStorage.length).toBe(0)
  })
})

describe('currentAssistant setters', () => {
  it('take effect and are stored at once', () => {
    store.setAssistant(ROWS[0])
    store.setGptModel('gpt-4')
    expect(store.currentAssistant.assistant?.name).toBe('Astrologer')
    expect(store.currentAssistant.gptModel).toBe('gpt-4')
    expect({ ...localStorage }).toEqual({ selectedAssistant: 'g-astro', selectedModel: 'gpt-4' })
  })
})
