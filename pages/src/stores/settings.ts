// The settings record: keys.json in the application-data directory, except the API key,
// which lives in the credential store. Every read goes to both.
import {
  createDirectory,
  loadApiKey,
  pathExists,
  readFileText,
  storeApiKey,
  writeFileContents,
} from '@/host'
import { ref } from 'vue'
import { errorText, failWithText } from '@/lib/errorText'

/**
 * Why the key store could not be read at the last read, in the host's words; '' when it
 * answered. Only the key depends on it: the rest of the settings work without it.
 */
export const keyStoreProblem = ref('')

// A read record carries (hidden, never written to the file) what the key store held when it
// was read: null when it could not be read. Writing such a record back with the key as it
// was does not touch the store, so an unreachable keyring does not stop the other settings
// from being saved.
const KEY_AS_READ = Symbol('key as read')
type ReadRecord = SettingsRecord & { [KEY_AS_READ]?: string | null }

/** The stored key, or null with the reason kept in keyStoreProblem when it cannot be read. */
async function loadKeyOrNone(): Promise<string | null> {
  try {
    const key = (await loadApiKey()) ?? ''
    keyStoreProblem.value = ''
    return key
  } catch (e) {
    console.error('Could not read the API key: ' + errorText(e))
    keyStoreProblem.value = errorText(e)
    return null
  }
}

/**
 * The settings as the pages use them. The known members are checked when the file is read;
 * any other member of the file is kept as it stood, in file order, and written back.
 */
export interface SettingsRecord {
  apiKey: string
  /** The global shortcut's accelerator text; blank for none. */
  shortcut: string
  /** The "Ask about selection" shortcut's accelerator text; absent or blank for none. */
  askShortcut?: string
  launchOnStart: boolean
  /** The provider address the host sends requests on to; absent or '' for its default. */
  baseUrl?: string
  /** Whether conversations are kept in the history; absent means off. */
  keepHistory?: boolean
  [member: string]: unknown
}

export const SETTINGS_FILE = 'keys.json'
export const DEFAULT_SHORTCUT = 'Shift+Control+Backspace'

const KNOWN_FILE_KEYS = ['shortcut', 'launchOnStart']

function defaults(): SettingsRecord {
  return { apiKey: '', shortcut: DEFAULT_SHORTCUT, launchOnStart: true }
}

// defineProperty rather than assignment so that a member named "__proto__" stays an
// ordinary member (and is written back) instead of replacing the record's prototype.
function setMember(record: SettingsRecord, key: string, value: unknown): void {
  Object.defineProperty(record, key, { value, enumerable: true, writable: true, configurable: true })
}

/**
 * The compact JSON text of the file: shortcut, launchOnStart, then the other members in
 * the record's order; never apiKey. Built member by member so the known keys always
 * come first.
 */
export function settingsFileText(record: SettingsRecord): string {
  const keys = [
    ...KNOWN_FILE_KEYS,
    ...Object.keys(record).filter((k) => k !== 'apiKey' && !KNOWN_FILE_KEYS.includes(k)),
  ]
  const members: string[] = []
  for (const key of keys) {
    const value = JSON.stringify(record[key])
    if (value !== undefined) members.push(JSON.stringify(key) + ':' + value)
  }
  return '{' + members.join(',') + '}'
}

function fileBytes(record: SettingsRecord): Uint8Array {
  return new TextEncoder().encode(settingsFileText(record))
}

/**
 * Checks the known members the file set. A launch setting of another type counts by its
 * truthiness, as it always has; text members of another type have no sensible reading, so
 * the file is refused (and left as it is) with a message naming the member.
 */
function checkKnownMembers(record: SettingsRecord): void {
  if (typeof record.shortcut !== 'string') {
    throw 'The shortcut setting is not text: ' + JSON.stringify(record.shortcut)
  }
  if (record.askShortcut !== undefined && typeof record.askShortcut !== 'string') {
    throw 'The "Ask about selection" shortcut setting is not text: ' + JSON.stringify(record.askShortcut)
  }
  if (record.baseUrl !== undefined && typeof record.baseUrl !== 'string') {
    throw 'The provider address setting is not text: ' + JSON.stringify(record.baseUrl)
  }
  record.launchOnStart = Boolean(record.launchOnStart)
  // Only a stored true keeps history: anything else leaves it off, as it starts.
  if (record.keepHistory !== undefined) record.keepHistory = record.keepHistory === true
}

/**
 * The settings file and the API key from the credential store. `withKey: false` leaves the
 * store alone (a call that can take a while) and the key out, for a reader that needs only
 * the rest and comes after a read that has already moved any key left in the file.
 */
function read({ withKey = true } = {}): Promise<SettingsRecord> {
  return failWithText(async () => {
    await createDirectory('', true)
    const record = defaults()
    if (!(await pathExists(SETTINGS_FILE))) {
      // First start: nobody needs to wait for the defaults to reach the disk.
      writeFileContents(SETTINGS_FILE, fileBytes(record)).catch((e: unknown) => {
        console.error('Could not write ' + SETTINGS_FILE + ': ' + errorText(e))
      })
    } else {
      const parsed: unknown = JSON.parse(await readFileText(SETTINGS_FILE))
      if (parsed !== null) {
        // A bare number, text or array carries no settings; refusing it keeps the file
        // as it is instead of overwriting it with defaults on the next save.
        if (typeof parsed !== 'object' || Array.isArray(parsed)) {
          throw SETTINGS_FILE + ' does not hold a JSON object'
        }
        for (const [key, value] of Object.entries(parsed)) setMember(record, key, value)
        checkKnownMembers(record)
      }
    }

    if (!withKey) {
      // Written back, such a record leaves the stored key as it is (see write).
      record.apiKey = ''
      Object.defineProperty(record, KEY_AS_READ, { value: null })
      return record
    }
    const keyAsRead = await loadKeyOrNone()
    let key = keyAsRead ?? ''
    // Older files kept the key in the clear; it may be anything there until it is moved.
    const fileKey: unknown = record.apiKey
    if (typeof fileKey === 'string' && fileKey !== '') {
      // Older files kept the key in the clear. Move it to the credential store first and
      // rewrite the file only once the key is safe there.
      // An unreadable store keeps the file as it is, key and all, for a later start.
      if (keyAsRead === null) {
        record.apiKey = fileKey
        return record
      }
      if (key === '') {
        await storeApiKey(fileKey)
        key = fileKey
      }
      await writeFileContents(SETTINGS_FILE, fileBytes(record))
    }
    record.apiKey = key
    Object.defineProperty(record, KEY_AS_READ, { value: keyAsRead === null ? null : key })
    return record
  })
}

function write(record: SettingsRecord): Promise<void> {
  return failWithText(async () => {
    const key = record.apiKey ?? ''
    const asRead = (record as ReadRecord)[KEY_AS_READ]
    const unchanged = asRead !== undefined && key === (asRead ?? '')
    if (!unchanged) await storeApiKey(key)
    await writeFileContents(SETTINGS_FILE, fileBytes(record))
  })
}

/**
 * The API key alone, for a view that needs nothing else (the chat). The start-up read has
 * already moved any key left in the file to the credential store.
 */
async function readApiKey(): Promise<string> {
  return (await loadKeyOrNone()) ?? ''
}

export const SettingsStore = { read, write, readApiKey }
