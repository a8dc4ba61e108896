import { afterEach, describe, expect, it, vi } from 'vitest'
import { setHostRequest } from '@/host/bridge'
import { SettingsStore, type SettingsRecord } from '@/stores/settings'
import { fail, recordingHost, writtenText, type HostAnswers } from './support/recordingHost'

const FIRST_START = '{"shortcut":"Shift+Control+Backspace","launchOnStart":true}'

/** A host whose keys.json holds `file` (or is missing when undefined). */
function hostWithFile(file: string | undefined, storedKey = '', extra: HostAnswers = {}) {
  return recordingHost({
    createDirectory: () => null,
    pathExists: () => file !== undefined,
    readFileText: () => file,
    writeFileContents: () => null,
    loadApiKey: () => storedKey,
    storeApiKey: () => null,
    ...extra,
  })
}

afterEach(() => setHostRequest(null))

describe('SettingsStore.read', () => {
  it('on first start creates the directory and writes the defaults without waiting for the write', async () => {
    const host = hostWithFile(undefined, '', {
      // The write never completes; read must not depend on it.
      writeFileContents: () => new Promise(() => {}),
    })
    const record = await SettingsStore.read()

    expect(record).toEqual({ apiKey: '', shortcut: 'Shift+Control+Backspace', launchOnStart: true })
    expect(host.cmds()).toEqual(['createDirectory', 'pathExists', 'writeFileContents', 'loadApiKey'])
    expect(host.calls[0].args).toEqual({ path: '', baseDir: 'AppData', recursive: true })
    expect(host.calls[1].args).toMatchObject({ path: 'keys.json' })
    const write = host.calls[2]
    expect(write.args.path).toBe('keys.json')
    expect(write.args.contents).toEqual(Array.from(new TextEncoder().encode(FIRST_START)))
  })

  it('logs a failed first-start write and still yields the defaults', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    hostWithFile(undefined, '', { writeFileContents: fail('disk full') })
    const record = await SettingsStore.read()
    await Promise.resolve()

    expect(record.shortcut).toBe('Shift+Control+Backspace')
    expect(error).toHaveBeenCalledWith(expect.stringContaining('disk full'))
  })

  it.each([
    {
      name: 'only launchOnStart',
      file: '{"launchOnStart":false}',
      want: { shortcut: 'Shift+Control+Backspace', launchOnStart: false },
    },
    { name: 'null', file: 'null', want: { shortcut: 'Shift+Control+Backspace', launchOnStart: true } },
    // The launch setting has always counted by its truthiness.
    { name: 'a launch setting that is text', file: '{"launchOnStart":"yes"}', want: { shortcut: 'Shift+Control+Backspace', launchOnStart: true } },
    { name: 'a launch setting of 0', file: '{"launchOnStart":0}', want: { shortcut: 'Shift+Control+Backspace', launchOnStart: false } },
    { name: 'a blank shortcut (none)', file: '{"shortcut":""}', want: { shortcut: '', launchOnStart: true } },
    {
      name: 'a provider address',
      file: '{"baseUrl":"http://127.0.0.1:1/v1"}',
      want: { shortcut: 'Shift+Control+Backspace', launchOnStart: true, baseUrl: 'http://127.0.0.1:1/v1' },
    },
    {
      name: 'an untrimmed shortcut',
      file: '{"shortcut":" A ","launchOnStart":true}',
      want: { shortcut: ' A ', launchOnStart: true },
    },
  ])('takes the file as it stands: $name, without rewriting it', async ({ file, want }) => {
    const host = hostWithFile(file, 'sk-stored')
    const record = await SettingsStore.read()

    expect(record).toEqual({ ...want, apiKey: 'sk-stored' })
    expect(host.of('writeFileContents')).toEqual([])
    expect(host.of('storeApiKey')).toEqual([])
  })

  it('keeps extra members after the known keys and writes them back in file order', async () => {
    const file = '{"zeta":1,"launchOnStart":false,"alpha":{"b":[1,"é"]},"shortcut":"Alt+Ä","__proto__":7}'
    const host = hostWithFile(file)
    const record = await SettingsStore.read()
    expect(Object.keys(record).filter((k) => k !== 'apiKey')).toEqual([
      'shortcut',
      'launchOnStart',
      'zeta',
      'alpha',
      '__proto__',
    ])

    await SettingsStore.write(record)
    const written = host.of('writeFileContents')
    expect(written).toHaveLength(1)
    expect(writtenText(written[0])).toBe(
      '{"shortcut":"Alt+Ä","launchOnStart":false,"zeta":1,"alpha":{"b":[1,"é"]},"__proto__":7}',
    )
    // Non-ASCII goes out as UTF-8, not as escapes.
    expect(written[0].args.contents).toEqual(
      Array.from(new TextEncoder().encode(writtenText(written[0]))),
    )
  })

  it.each([
    { name: 'not JSON', file: '{"shortcut": ', error: expect.stringMatching(/JSON|Unexpected|end/i) },
    { name: 'an array', file: '[1,2]', error: 'keys.json does not hold a JSON object' },
    { name: 'a number', file: '42', error: 'keys.json does not hold a JSON object' },
    { name: 'a shortcut of null', file: '{"shortcut":null}', error: 'The shortcut setting is not text: null' },
    { name: 'a shortcut list', file: '{"shortcut":["A"]}', error: 'The shortcut setting is not text: ["A"]' },
    { name: 'a numeric address', file: '{"baseUrl":42}', error: 'The provider address setting is not text: 42' },
  ])('fails on a file that is $name and writes nothing', async ({ file, error }) => {
    const host = hostWithFile(file)
    await expect(SettingsStore.read()).rejects.toEqual(error)
    expect(host.of('writeFileContents')).toEqual([])
    expect(host.of('storeApiKey')).toEqual([])
  })

  it.each([
    { step: 'createDirectory', cmds: ['createDirectory'] },
    { step: 'pathExists', cmds: ['createDirectory', 'pathExists'] },
    { step: 'readFileText', cmds: ['createDirectory', 'pathExists', 'readFileText'] },
    { step: 'loadApiKey', cmds: ['createDirectory', 'pathExists', 'readFileText', 'loadApiKey'] },
  ])('fails with the host text when $step fails', async ({ step, cmds }) => {
    const host = hostWithFile('{}', '', { [step]: fail('host says no') })
    await expect(SettingsStore.read()).rejects.toBe('host says no')
    expect(host.cmds()).toEqual(cmds)
  })

  it.each([
    { name: 'store empty: the file key moves in', stored: '', stores: ['sk-file'], yields: 'sk-file' },
    { name: 'store holds a key: it wins', stored: 'sk-store', stores: [], yields: 'sk-store' },
  ])('migrates a key from the file ($name)', async ({ stored, stores, yields }) => {
    const host = hostWithFile(
      '{"apiKey":"sk-file","shortcut":"A","launchOnStart":false,"extra":1}',
      stored,
    )
    const record = await SettingsStore.read()

    expect(record.apiKey).toBe(yields)
    expect(host.of('storeApiKey').map((c) => c.args.key)).toEqual(stores)
    const writes = host.of('writeFileContents')
    expect(writes).toHaveLength(1)
    expect(writtenText(writes[0])).toBe('{"shortcut":"A","launchOnStart":false,"extra":1}')
    // The key reaches the credential store before it leaves the file.
    if (stores.length) {
      expect(host.cmds().indexOf('storeApiKey')).toBeLessThan(host.cmds().indexOf('writeFileContents'))
    }
  })

  it('keeps the key in the file when the credential store refuses it', async () => {
    const host = hostWithFile('{"apiKey":"sk-file"}', '', { storeApiKey: fail('locked') })
    await expect(SettingsStore.read()).rejects.toBe('locked')
    expect(host.of('writeFileContents')).toEqual([])
  })

  it.each(['""', '5', 'null'])('leaves a file apiKey of %s alone', async (value) => {
    const host = hostWithFile(`{"apiKey":${value}}`, 'sk-store')
    expect((await SettingsStore.read()).apiKey).toBe('sk-store')
    expect(host.of('storeApiKey')).toEqual([])
    expect(host.of('writeFileContents')).toEqual([])
  })
})

describe('SettingsStore.write', () => {
  // Null and undefined stand for a record whose key a caller left out.
  const record = (apiKey: string | null | undefined): SettingsRecord => ({
    apiKey: apiKey as string,
    shortcut: 'Shift+A',
    launchOnStart: true,
    extra: 'x',
  })

  it.each([
    { apiKey: 'sk-new', key: 'sk-new' },
    { apiKey: '', key: '' },
    { apiKey: undefined, key: '' },
    { apiKey: null, key: '' },
  ])('stores the key $apiKey first, then the whole file without it', async ({ apiKey, key }) => {
    const host = hostWithFile('{}')
    await SettingsStore.write(record(apiKey))

    expect(host.cmds()).toEqual(['storeApiKey', 'writeFileContents'])
    expect(host.calls[0].args).toEqual({ key })
    expect(writtenText(host.calls[1])).toBe('{"shortcut":"Shift+A","launchOnStart":true,"extra":"x"}')
  })

  it('leaves the file untouched when the key cannot be stored', async () => {
    const host = hostWithFile('{}', '', { storeApiKey: fail('keyring locked') })
    await expect(SettingsStore.write(record('sk'))).rejects.toBe('keyring locked')
    expect(host.of('writeFileContents')).toEqual([])
  })

  it('fails with the host text when the file cannot be written', async () => {
    hostWithFile('{}', '', { writeFileContents: fail('read-only file system') })
    await expect(SettingsStore.write(record('sk'))).rejects.toBe('read-only file system')
  })
})
