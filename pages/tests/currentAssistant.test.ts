import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { Assistant } from '@/stores/assistants'
import {
  currentAssistant,
  init,
  setAssistant,
  setGptModel,
} from '@/stores/currentAssistant'

const db = vi.hoisted(() => ({ getAssistants: vi.fn(), getAssistantByGuid: vi.fn() }))
vi.mock('@/stores/assistants', () => ({ AssistantDatabase: db }))

const CHATGPT = 'b94a0b73-d193-4be9-ad1d-41e4aeeb38c2'

const bot = (name: string, guid: string, enabled = 1): Assistant => ({
  guid,
  name,
  prompt: `${name} prompt`,
  avatar: '256-1.webp',
  enabled,
})

// Kept in name order, as getAssistants answers.
const ROWS = [bot('Astrologer', 'g-astro'), bot('ChatGPT', CHATGPT), bot('Sleeper', 'g-off', 0)]

let rows: Assistant[]

beforeEach(() => {
  localStorage.clear()
  currentAssistant.assistant = null
  currentAssistant.gptModel = 'gpt-3.5-turbo'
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

    await init()

    expect(currentAssistant.assistant?.guid).toBe(expected.guid)
    expect(currentAssistant.gptModel).toBe(expected.model)
    expect({ ...localStorage }).toEqual(written)
  })

  it('treats a failing lookup by GUID as not found', async () => {
    localStorage.setItem('selectedAssistant', CHATGPT)
    db.getAssistantByGuid.mockRejectedValue('database is locked')

    await init()

    expect(currentAssistant.assistant?.guid).toBe('g-astro')
    expect(localStorage.getItem('selectedAssistant')).toBe('g-astro')
  })

  it.each([
    ['there are no assistants', () => db.getAssistants.mockResolvedValue([]), 'There is no assistant to chat with'],
    ['the list cannot be read', () => db.getAssistants.mockRejectedValue('no such table: bots'), 'no such table: bots'],
  ])('fails with text when %s, writing nothing', async (_, arrange, message) => {
    rows = []
    arrange()
    await expect(init()).rejects.toBe(message)
    expect(currentAssistant.assistant).toBeNull()
    expect(localStorage.length).toBe(0)
  })
})

describe('currentAssistant setters', () => {
  it('take effect and are stored at once', () => {
    setAssistant(ROWS[0])
    setGptModel('gpt-4')
    expect(currentAssistant.assistant?.name).toBe('Astrologer')
    expect(currentAssistant.gptModel).toBe('gpt-4')
    expect({ ...localStorage }).toEqual({ selectedAssistant: 'g-astro', selectedModel: 'gpt-4' })
  })
})
