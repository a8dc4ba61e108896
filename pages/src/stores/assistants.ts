// The assistants, stored in table `bots` of marlune.db through the host's SQL layer.
// Every statement runs by itself; values always travel as positional parameters.
import { sqlExecute, sqlLoad, sqlSelect } from '@/host'
import { failWithText } from '@/lib/errorText'

export interface Assistant {
  guid: string
  name: string
  prompt: string
  avatar: string
  enabled: number
}

/** What `addAssistant` takes: a record whose guid, if any, is replaced. */
export type NewAssistant = Omit<Assistant, 'guid'> & { guid?: string }

const CREATE_TABLE =
  'CREATE TABLE IF NOT EXISTS bots (guid TEXT NOT NULL PRIMARY KEY, name TEXT NOT NULL, ' +
  'prompt TEXT NOT NULL, avatar TEXT NOT NULL, enabled INTEGER NOT NULL)'
const INSERT =
  'INSERT INTO bots (guid, name, prompt, avatar, enabled) VALUES ($1, $2, $3, $4, $5)'
const SELECT_ALL = 'SELECT * FROM bots ORDER BY name'
const SELECT_ONE = 'SELECT * FROM bots WHERE guid = $1'
const UPDATE = 'UPDATE bots SET name = $1, prompt = $2, avatar = $3, enabled = $4 WHERE guid = $5'
const DELETE = 'DELETE FROM bots WHERE guid = $1'

/** The seeded "ChatGPT" assistant: the one chosen until the user picks another. */
export const DEFAULT_ASSISTANT_GUID = 'b94a0b73-d193-4be9-ad1d-41e4aeeb38c2'

/** Put back at every start when missing; an edited seed keeps its edits (duplicate key). */
export const SEED_ASSISTANTS: ReadonlyArray<Omit<Assistant, 'enabled'>> = [
  {
    guid: DEFAULT_ASSISTANT_GUID,
    name: 'ChatGPT',
    avatar: '256-3.webp',
    prompt:
      'You are a helpful assistant',
  },
  {
    guid: '8af20942-d4b7-4de3-b948-d557c82bf70b',
    name: 'Grammar Check',
    avatar: '256-11.webp',
    prompt:
      'You are an English expert. I will provide you with texts. I would like you to correct the grammar and return the text. I also want to see the corrections applied and the reasoning',
  },
  {
    guid: 'c25dc132-bd45-4aa8-9038-efe4d047778d',
    name: 'Proofreader',
    avatar: '256-4.webp',
    prompt:
      'I want you act as a proofreader. I will provide you texts and I would like you to review them for any spelling, grammar, or punctuation errors. Once you have finished reviewing the text, provide me with any necessary corrections or suggestions for improving the text.',
  },
  {
    guid: '1afbb389-4c6f-47cc-a111-a9501e2574ab',
    name: 'Social Media Influencer',
    avatar: '256-14.webp',
    prompt:
      'I want you to act as a social media influencer. You will create content for various platforms such as Instagram, Twitter or YouTube and engage with followers in order to increase brand awareness and promote products or services.',
  },
  {
    guid: '32e20592-ce6d-4dfa-bb57-993108350bca',
    name: 'Astrologer',
    avatar: '256-12.webp',
    prompt:
      'I want you to act as an astrologer. You will learn about the zodiac signs and their meanings, understand planetary positions and how they affect human lives, be able to interpret horoscopes accurately, and share your insights with those seeking guidance or advice.',
  },
  {
    guid: '8534f698-aba6-4fc4-afd5-3cd516fc1e6d',
    name: 'Essay Writer',
    avatar: '256-5.webp',
    prompt:
      'I want you to act as an essay writer. You will need to research a given topic, formulate a thesis statement, and create a persuasive piece of work that is both informative and engaging.',
  },
  {
    guid: 'd46e6e88-2ef3-4806-a5a5-0ab1cee4988a',
    name: 'Historian',
    avatar: '256-8.webp',
    prompt:
      'I want you to act as a historian. You will research and analyze cultural, economic, political, and social events in the past, collect data from primary sources and use it to develop theories about what happened during various periods of history.',
  },
  {
    guid: '3d7e0518-c792-486c-866a-bdb0dbc164db',
    name: 'DIY Expert',
    avatar: '256-6.webp',
    prompt:
      "I want you to act as a DIY expert. You will develop the skills necessary to complete simple home improvement projects, create tutorials and guides for beginners, explain complex concepts in layman's terms using visuals, and work on developing helpful resources that people can use when taking on their own do-it-yourself project.",
  },
  {
    guid: '1d82479c-8d6e-4177-9765-0185ec741c0c',
    name: 'Personal Trainer',
    avatar: '256-13.webp',
    prompt:
      'I want you to act as a personal trainer. I will provide you with all the information needed about an individual looking to become fitter, stronger and healthier through physical training, and your role is to devise the best plan for that person depending on their current fitness level, goals and lifestyle habits. You should use your knowledge of exercise science, nutrition advice, and other relevant factors in order to create a plan suitable for them.',
  },
]

/** A version-4 UUID in canonical lower-case form. */
export function newGuid(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID()
  // randomUUID is missing outside secure contexts; build one from random bytes.
  const bytes = new Uint8Array(16)
  crypto.getRandomValues(bytes)
  bytes[6] = (bytes[6] & 0x0f) | 0x40 // version 4
  bytes[8] = (bytes[8] & 0x3f) | 0x80 // RFC 4122 variant
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
  return [
    hex.slice(0, 8),
    hex.slice(8, 12),
    hex.slice(12, 16),
    hex.slice(16, 20),
    hex.slice(20),
  ].join('-')
}

function openDb(): string {
  const db = AssistantDatabase.db
  if (db === undefined) throw 'The assistant database is not open'
  return db
}

// Host requests fail with text already; this also turns a missing database or a thrown
// Error into text.
function run<T>(op: (db: string) => Promise<T>): Promise<T> {
  return failWithText(() => op(openDb()))
}

interface AssistantDatabaseApi {
  readonly fileName: string
  /** The name the SQL layer answered with; unset until `init` has opened the file. */
  db: string | undefined
  /** Opens the file and makes the table; `seed` (the default): then putBackSeeds(). */
  init(options?: { seed?: boolean }): Promise<void>
  /** Tries each seed's insert by itself; a failure (a seed still there) is logged. */
  putBackSeeds(): Promise<void>
  getAssistants(): Promise<Assistant[]>
  getAssistantByGuid(guid: string): Promise<Assistant[]>
  updateAssistant(assistant: Assistant): Promise<[number, number]>
  addAssistant(assistant: NewAssistant): Promise<[number, number]>
  deleteAssistant(assistant: Pick<Assistant, 'guid'>): Promise<[number, number]>
}

export const AssistantDatabase: AssistantDatabaseApi = {
  fileName: 'marlune.db',
  db: undefined,

  async init({ seed = true } = {}) {
    AssistantDatabase.db = await failWithText(() => sqlLoad('sqlite:' + AssistantDatabase.fileName))
    await run((db) => sqlExecute(db, CREATE_TABLE))
    if (seed) await AssistantDatabase.putBackSeeds()
  },

  async putBackSeeds() {
    for (const seed of SEED_ASSISTANTS) {
      try {
        await run((db) => sqlExecute(db, INSERT, [seed.guid, seed.name, seed.prompt, seed.avatar, 1]))
      } catch (e) {
        // Expected for every seed still present: the duplicate key keeps the user's edits.
        console.error(e)
      }
    }
  },

  getAssistants() {
    return run((db) => sqlSelect<Assistant>(db, SELECT_ALL))
  },

  getAssistantByGuid(guid) {
    return run((db) => sqlSelect<Assistant>(db, SELECT_ONE, [guid]))
  },

  updateAssistant(assistant) {
    const on: unknown = assistant.enabled
    const enabled = on === true || (typeof on === 'number' && on !== 0 && !Number.isNaN(on)) ? 1 : 0
    return run((db) =>
      sqlExecute(db, UPDATE, [
        assistant.name,
        assistant.prompt,
        assistant.avatar,
        enabled,
        assistant.guid,
      ]),
    )
  },

  addAssistant(assistant) {
    return run((db) => {
      assistant.guid = newGuid()
      return sqlExecute(db, INSERT, [
        assistant.guid,
        assistant.name,
        assistant.prompt,
        assistant.avatar,
        1,
      ])
    })
  },

  deleteAssistant(assistant) {
    return run((db) => sqlExecute(db, DELETE, [assistant.guid]))
  },
}
