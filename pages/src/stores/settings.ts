// The settings record: keys.json in the application-data directory, except the API key,
// which lives in the credential store. Nothing is cached; every read goes to both.
import {
  createDirectory,
  loadApiKey,
  pathExists,
  readFileText,
  storeApiKey,
  writeFileContents,
} from '@/host'
import { errorText, failWithText } from '@/lib/errorText'

export interface SettingsRecord {
  apiKey: unknown
  shortcut: unknown
  launchOnStart: unknown
  [key: string]: unknown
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

function read(): Promise<SettingsRecord> {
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
      }
    }

    let key = (await loadApiKey()) ?? ''
    const fileKey = record.apiKey
    if (typeof fileKey === 'string' && fileKey !== '') {
      // Older files kept the key in the clear. Move it to the credential store first and
      // rewrite the file only once the key is safe there.
      if (key === '') {
        await storeApiKey(fileKey)
        key = fileKey
      }
      await writeFileContents(SETTINGS_FILE, fileBytes(record))
    }
    record.apiKey = key
    return record
  })
}

function write(record: SettingsRecord): Promise<void> {
  return failWithText(async () => {
    const key = record.apiKey ?? ''
    if (typeof key !== 'string') throw 'The API key is not text'
    await storeApiKey(key)
    await writeFileContents(SETTINGS_FILE, fileBytes(record))
  })
}

export const SettingsStore = { read, write }
