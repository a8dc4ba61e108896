import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setHostRequest } from '@/host/bridge'
import { AssistantDatabase, SEED_ASSISTANTS, newGuid, type Assistant } from '@/stores/assistants'
import { fail, recordingHost, type HostAnswers } from './support/recordingHost'

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/
const INSERT = 'INSERT INTO bots (guid, name, prompt, avatar, enabled) VALUES ($1, $2, $3, $4, $5)'

function sqlHost(extra: HostAnswers = {}) {
  return recordingHost({
    'sql.load': (args) => args.db,
    'sql.execute': () => [1, 1],
    'sql.select': () => [],
    ...extra,
  })
}

const bot = (over: Partial<Assistant> = {}): Assistant => ({
  guid: '0e7f4c1e-3b7a-4c1e-9a0e-1c2d3e4f5a6b',
  name: 'Poet',
  prompt: 'Write verse',
  avatar: '256-2.webp',
  enabled: 1,
  ...over,
})

beforeEach(() => {
  AssistantDatabase.db = undefined
})
afterEach(() => {
  setHostRequest(null)
  vi.unstubAllGlobals()
})

describe('AssistantDatabase.init', () => {
  it('opens marlune.db, creates the table and tries every seed in order, skipping failures', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const duplicate = 'error returned from database: (code: 1555) UNIQUE constraint failed: bots.guid'
    const failing = new Set([SEED_ASSISTANTS[0].guid, SEED_ASSISTANTS[4].guid])
    const host = sqlHost({
      'sql.execute': (args) => {
        const values = args.values as unknown[]
        if (failing.has(values[0] as string)) throw duplicate
        return [1, 1]
      },
    })

    await AssistantDatabase.init()

    expect(AssistantDatabase.fileName).toBe('marlune.db')
    expect(AssistantDatabase.db).toBe('sqlite:marlune.db')
    expect(host.calls[0]).toEqual({ cmd: 'sql.load', args: { db: 'sqlite:marlune.db' } })
    expect(host.calls[1].args).toEqual({
      db: 'sqlite:marlune.db',
      query:
        'CREATE TABLE IF NOT EXISTS bots (guid TEXT NOT NULL PRIMARY KEY, name TEXT NOT NULL, ' +
        'prompt TEXT NOT NULL, avatar TEXT NOT NULL, enabled INTEGER NOT NULL)',
      values: [],
    })
    const inserts = host.calls.slice(2)
    expect(inserts.map((c) => c.args.query)).toEqual(Array(9).fill(INSERT))
    expect(inserts.map((c) => c.args.values)).toEqual(
      SEED_ASSISTANTS.map((s) => [s.guid, s.name, s.prompt, s.avatar, 1]),
    )
    expect(error.mock.calls).toEqual([[duplicate], [duplicate]])
  })

  it('seeds the nine assistants with their fixed identities', () => {
    expect(SEED_ASSISTANTS.map((s) => [s.guid, s.name, s.avatar])).toEqual([
      ['b94a0b73-d193-4be9-ad1d-41e4aeeb38c2', 'ChatGPT', '256-3.webp'],
      ['8af20942-d4b7-4de3-b948-d557c82bf70b', 'Grammar Check', '256-11.webp'],
      ['c25dc132-bd45-4aa8-9038-efe4d047778d', 'Proofreader', '256-4.webp'],
      ['1afbb389-4c6f-47cc-a111-a9501e2574ab', 'Social Media Influencer', '256-14.webp'],
      ['32e20592-ce6d-4dfa-bb57-993108350bca', 'Astrologer', '256-12.webp'],
      ['8534f698-aba6-4fc4-afd5-3cd516fc1e6d', 'Essay Writer', '256-5.webp'],
      ['d46e6e88-2ef3-4806-a5a5-0ab1cee4988a', 'Historian', '256-8.webp'],
      ['3d7e0518-c792-486c-866a-bdb0dbc164db', 'DIY Expert', '256-6.webp'],
      ['1d82479c-8d6e-4177-9765-0185ec741c0c', 'Personal Trainer', '256-13.webp'],
    ])
    expect(SEED_ASSISTANTS[0].prompt).toBe('You are a helpful assistant')
  })

  it('fails with the layer text when the database cannot be opened, leaving db unset', async () => {
    const host = sqlHost({ 'sql.load': fail('unable to open database file') })
    await expect(AssistantDatabase.init()).rejects.toBe('unable to open database file')
    expect(AssistantDatabase.db).toBeUndefined()
    expect(host.cmds()).toEqual(['sql.load'])
  })

  it('fails without seeding when the table cannot be created', async () => {
    const host = sqlHost({ 'sql.execute': fail('disk I/O error') })
    await expect(AssistantDatabase.init()).rejects.toBe('disk I/O error')
    expect(host.cmds()).toEqual(['sql.load', 'sql.execute'])
  })
})

describe('AssistantDatabase queries', () => {
  it('fail with a clear text before init, without asking the host', async () => {
    const host = sqlHost()
    for (const call of [
      () => AssistantDatabase.getAssistants(),
      () => AssistantDatabase.getAssistantByGuid('x'),
      () => AssistantDatabase.updateAssistant(bot()),
      () => AssistantDatabase.addAssistant(bot()),
      () => AssistantDatabase.deleteAssistant(bot()),
    ]) {
      await expect(call()).rejects.toBe('The assistant database is not open')
    }
    expect(host.calls).toEqual([])
  })

  it('send their statements with positional values', async () => {
    const rows = [bot()]
    const host = sqlHost({ 'sql.select': () => rows })
    AssistantDatabase.db = 'sqlite:marlune.db'

    expect(await AssistantDatabase.getAssistants()).toEqual(rows)
    expect(await AssistantDatabase.getAssistantByGuid('B94A0B73')).toEqual(rows)
    await AssistantDatabase.deleteAssistant({ guid: 'g-1' })

    expect(host.calls.map((c) => [c.args.query, c.args.values])).toEqual([
      ['SELECT * FROM bots ORDER BY name', []],
      ['SELECT * FROM bots WHERE guid = $1', ['B94A0B73']],
      ['DELETE FROM bots WHERE guid = $1', ['g-1']],
    ])
    expect(host.calls.every((c) => c.args.db === 'sqlite:marlune.db')).toBe(true)
  })

  it('pass the layer error text through unchanged', async () => {
    const text = 'error returned from database: (code: 1299) NOT NULL constraint failed: bots.name'
    sqlHost({ 'sql.execute': fail(text), 'sql.select': fail(text) })
    AssistantDatabase.db = 'sqlite:marlune.db'
    await expect(AssistantDatabase.getAssistants()).rejects.toBe(text)
    await expect(AssistantDatabase.addAssistant(bot())).rejects.toBe(text)
  })

  it.each([
    { enabled: 1, stored: 1 },
    { enabled: -3, stored: 1 },
    { enabled: true, stored: 1 },
    { enabled: 0, stored: 0 },
    { enabled: false, stored: 0 },
    { enabled: undefined, stored: 0 },
    { enabled: Number.NaN, stored: 0 },
    { enabled: '1', stored: 0 },
  ])('updateAssistant writes enabled $enabled as $stored', async ({ enabled, stored }) => {
    const host = sqlHost()
    AssistantDatabase.db = 'sqlite:marlune.db'
    await AssistantDatabase.updateAssistant(bot({ enabled: enabled as number }))
    expect(host.calls[0].args).toEqual({
      db: 'sqlite:marlune.db',
      query: 'UPDATE bots SET name = $1, prompt = $2, avatar = $3, enabled = $4 WHERE guid = $5',
      values: ['Poet', 'Write verse', '256-2.webp', stored, '0e7f4c1e-3b7a-4c1e-9a0e-1c2d3e4f5a6b'],
    })
  })

  it('addAssistant replaces the guid with a fresh one and always stores enabled 1', async () => {
    const host = sqlHost()
    AssistantDatabase.db = 'sqlite:marlune.db'
    const first = bot({ guid: 'old', enabled: 0 })
    const second = bot({ enabled: 0 })

    await AssistantDatabase.addAssistant(first)
    await AssistantDatabase.addAssistant(second)

    expect(first.guid).toMatch(UUID_V4)
    expect(second.guid).toMatch(UUID_V4)
    expect(first.guid).not.toBe(second.guid)
    expect(host.calls.map((c) => [c.args.query, c.args.values])).toEqual([
      [INSERT, [first.guid, 'Poet', 'Write verse', '256-2.webp', 1]],
      [INSERT, [second.guid, 'Poet', 'Write verse', '256-2.webp', 1]],
    ])
  })
})

describe('newGuid without randomUUID', () => {
  it.each([
    { byte: 0x00, want: '00000000-0000-4000-8000-000000000000' },
    { byte: 0xff, want: 'ffffffff-ffff-4fff-bfff-ffffffffffff' },
  ])('sets the version and variant bits over random bytes $byte', ({ byte, want }) => {
    vi.stubGlobal('crypto', {
      getRandomValues: (a: Uint8Array) => a.fill(byte),
    })
    expect(newGuid()).toBe(want)
  })

  it('yields lower-case v4 UUIDs from real random bytes', () => {
    const real = globalThis.crypto
    vi.stubGlobal('crypto', { getRandomValues: (a: Uint8Array) => real.getRandomValues(a) })
    const ids = Array.from({ length: 50 }, () => newGuid())
    for (const id of ids) expect(id).toMatch(UUID_V4)
    expect(new Set(ids).size).toBe(50)
  })
})
