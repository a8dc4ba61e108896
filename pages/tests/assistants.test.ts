import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setHostRequest } from '@/host/bridge'
import { AssistantDatabase, SEED_ASSISTANTS, newGuid, type Assistant } from '@/stores/assistants'
import { fail, recordingHost, type HostAnswers } from './support/recordingHost'
import { sqliteHost } from './support/sqliteHost'

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/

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

/** Every row of the table, in the order stored. */
const rows = (host: ReturnType<typeof sqliteHost>) =>
  host.select('SELECT guid, name, prompt, avatar, enabled FROM bots ORDER BY rowid')

beforeEach(() => {
  AssistantDatabase.db = undefined
})
afterEach(() => {
  setHostRequest(null)
  vi.unstubAllGlobals()
})

describe('AssistantDatabase.init', () => {
  it('opens marlune.db and creates the table with every seed in order', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const host = sqliteHost()

    await AssistantDatabase.init()

    expect(AssistantDatabase.fileName).toBe('marlune.db')
    expect(AssistantDatabase.db).toBe('sqlite:marlune.db')
    expect(host.calls[0]).toEqual({ cmd: 'sql.load', args: { db: 'sqlite:marlune.db' } })
    expect(host.calls.slice(1).every((c) => c.args.db === 'sqlite:marlune.db')).toBe(true)
    expect(host.select("SELECT name, type, \"notnull\", pk FROM pragma_table_info('bots')")).toEqual([
      { name: 'guid', type: 'TEXT', notnull: 1, pk: 1 },
      { name: 'name', type: 'TEXT', notnull: 1, pk: 0 },
      { name: 'prompt', type: 'TEXT', notnull: 1, pk: 0 },
      { name: 'avatar', type: 'TEXT', notnull: 1, pk: 0 },
      { name: 'enabled', type: 'INTEGER', notnull: 1, pk: 0 },
    ])
    expect(rows(host)).toEqual(SEED_ASSISTANTS.map((seed) => ({ ...seed, enabled: 1 })))
    expect(error).not.toHaveBeenCalled()
  })

  it('on a later start puts back a deleted seed, keeps an edited one and logs each duplicate', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const host = sqliteHost()
    await AssistantDatabase.init()
    host.select("UPDATE bots SET name = 'Mine' WHERE guid = $1", [SEED_ASSISTANTS[0].guid])
    host.select('DELETE FROM bots WHERE guid = $1', [SEED_ASSISTANTS[4].guid])

    await AssistantDatabase.init()

    const names = new Map(rows(host).map((r) => [r.guid, r.name]))
    expect(names.size).toBe(9)
    expect(names.get(SEED_ASSISTANTS[0].guid)).toBe('Mine')
    expect(names.get(SEED_ASSISTANTS[4].guid)).toBe(SEED_ASSISTANTS[4].name)
    expect(error).toHaveBeenCalledTimes(8)
    expect(error).toHaveBeenCalledWith(expect.stringContaining('UNIQUE constraint failed: bots.guid'))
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

  it('list by name, find by exact GUID and delete one row', async () => {
    const host = sqliteHost()
    await AssistantDatabase.init()
    const names = SEED_ASSISTANTS.map((s) => s.name)

    expect((await AssistantDatabase.getAssistants()).map((a) => a.name)).toEqual([...names].sort())
    const chatgpt = SEED_ASSISTANTS[0].guid
    expect(await AssistantDatabase.getAssistantByGuid(chatgpt)).toEqual([{ ...SEED_ASSISTANTS[0], enabled: 1 }])
    expect(await AssistantDatabase.getAssistantByGuid(chatgpt.toUpperCase())).toEqual([])
    // A value is data, never part of the statement.
    expect(await AssistantDatabase.getAssistantByGuid("x' OR '1'='1")).toEqual([])

    await AssistantDatabase.deleteAssistant({ guid: chatgpt })
    expect(rows(host).map((r) => r.guid)).toEqual(SEED_ASSISTANTS.slice(1).map((s) => s.guid))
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
  ])('updateAssistant stores enabled $enabled as $stored', async ({ enabled, stored }) => {
    const host = sqliteHost()
    await AssistantDatabase.init()
    const target = SEED_ASSISTANTS[2]
    await AssistantDatabase.updateAssistant(bot({ guid: target.guid, enabled: enabled as number }))
    const after = rows(host)
    expect(after.find((r) => r.guid === target.guid)).toEqual({
      guid: target.guid,
      name: 'Poet',
      prompt: 'Write verse',
      avatar: '256-2.webp',
      enabled: stored,
    })
    // Every other row is untouched.
    expect(after.filter((r) => r.guid !== target.guid)).toEqual(
      SEED_ASSISTANTS.filter((s) => s.guid !== target.guid).map((s) => ({ ...s, enabled: 1 })),
    )
  })

  it('addAssistant stores a copy under a fresh guid, always enabled, text as given', async () => {
    const host = sqliteHost()
    await AssistantDatabase.init()
    const first = bot({ guid: 'old', enabled: 0 })
    const second = bot({ name: "O'Brien; DROP TABLE bots", enabled: 0 })

    await AssistantDatabase.addAssistant(first)
    await AssistantDatabase.addAssistant(second)

    expect(first.guid).toMatch(UUID_V4)
    expect(second.guid).toMatch(UUID_V4)
    expect(first.guid).not.toBe(second.guid)
    expect(rows(host).slice(SEED_ASSISTANTS.length)).toEqual([
      { guid: first.guid, name: 'Poet', prompt: 'Write verse', avatar: '256-2.webp', enabled: 1 },
      { guid: second.guid, name: "O'Brien; DROP TABLE bots", prompt: 'Write verse', avatar: '256-2.webp', enabled: 1 },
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
