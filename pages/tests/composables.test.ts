// The composables on their own, with the fakes they take in place of the database, the
// settings store, the provider client and the clipboard. The page tests cover the same
// behaviour through the views.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { loadChat, useChat, type ChatClient } from '@/composables/useChat'
import { saveAssistant, useAssistantList } from '@/composables/useAssistants'
import { useSettings } from '@/composables/useSettings'
import { setHostRequest } from '@/host/bridge'
import type { ChatMessage } from '@/lib/chat'
import { CompletionError, type ChunkStream } from '@/lib/completion'
import { setAssistant } from '@/stores/currentAssistant'
import type { Assistant, NewAssistant } from '@/stores/assistants'
import type { SettingsRecord } from '@/stores/settings'
import { bot } from './support/fixtures'
import { recordingHost } from './support/recordingHost'

beforeEach(() => {
  localStorage.clear()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  setHostRequest(null)
  vi.restoreAllMocks()
})

/** A stream that hands out `texts` as reply chunks, then ends. */
function replyOf(...texts: string[]): ChunkStream & { closed: boolean } {
  const chunks = texts.map((content) => ({ choices: [{ delta: { content } }] }))
  const stream = {
    closed: false,
    async next(): Promise<IteratorResult<unknown>> {
      const value = chunks.shift()
      return value === undefined ? { done: true, value: undefined } : { done: false, value }
    },
    close() {
      stream.closed = true
    },
    [Symbol.asyncIterator]() {
      return stream
    },
  }
  return stream
}

/** A client that answers each request with the next of `answers` (a stream, or an error to throw). */
function fakeClient(...answers: (ChunkStream | Error)[]) {
  const requests: { messages: ChatMessage[]; model: string }[] = []
  const client: ChatClient = {
    async streamChatCompletion(messages, model) {
      requests.push({ messages, model })
      const answer = answers.shift()
      if (!answer) throw new Error('no answer left')
      if (answer instanceof Error) throw answer
      return answer
    },
  }
  return { client, requests }
}

/** useChat inside a scope of its own, as a component would hold it. */
function chatWith(options: Parameters<typeof useChat>[0]) {
  const scope = effectScope()
  const chat = scope.run(() => useChat(options))!
  return { chat, scope }
}

describe('useChat', () => {
  const POET = bot('Poet', 'g-poet', { prompt: 'Answer in verse' })

  it('sends the attached pictures with the message, copies and saves them as marks, and blames the model when it refuses them', async () => {
    setAssistant(bot('Blank', 'g-blank', { prompt: '' }))
    const cat = { url: 'data:image/png;base64,Y2F0' }
    const dog = { url: 'data:image/jpeg;base64,ZG9n' }
    const refusal = new CompletionError('status', '400 Invalid content type. image_url is only supported by certain models.', { status: 400 })
    const { client, requests } = fakeClient(replyOf('A cat and a dog.'), refusal, new CompletionError('status', '400 bad', { status: 400 }))
    const clipboard: string[] = []
    const sent: unknown[] = []
    const saver = { sent: (m: unknown) => void sent.push(m), replyStarted() {}, replyGrew() {}, replyEnded() {}, replyFailed() {}, startNew() {} }
    const { chat } = chatWith({
      client,
      apiKey: 'sk-x',
      writeClipboard: async (t) => void clipboard.push(t),
      history: { saver, meta: () => ({ assistantId: 'g-blank', assistantName: 'Blank', model: 'gpt-4o' }) },
    })

    // Pictures alone are a message: nothing typed.
    chat.attachments.value = [cat, dog]
    await chat.send()
    expect(requests[0].messages).toEqual([{ role: 'user', content: '', images: [cat, dog] }])
    expect(chat.attachments.value).toEqual([])
    expect(sent).toEqual([[{ role: 'user', content: '[image]\n[image]' }]])

    chat.messageText.value = 'And this?'
    chat.attachments.value = [dog]
    await chat.send()
    expect(chat.notice.value?.text).toBe(
      '400 Invalid content type. image_url is only supported by certain models. The chosen model may not accept images: pick one that does and press Retry, or Clear to start again without them.',
    )
    await chat.copy()
    expect(clipboard).toEqual(['[image]\n[image]\nA cat and a dog.\n[image]\nAnd this?\n'])

    // A refusal that is not about the content: no hint.
    await chat.retry()
    expect(chat.notice.value?.text).toBe('400 bad')
    expect(requests[2].messages.at(-1)).toEqual({ role: 'user', content: 'And this?', images: [dog] })
  })

  it('sends the prompt and the message, and builds the reply from its chunks', async () => {
    setAssistant(POET)
    const { client, requests } = fakeClient(replyOf('Roses ', 'are red'), replyOf('Violets'))
    const events: string[] = []
    const { chat } = chatWith({
      client,
      writeClipboard: async () => {},
      onChunk: () => void events.push('chunk'),
      onRequest: () => void events.push('request'),
    })

    chat.messageText.value = 'A poem'
    await chat.send()
    expect(requests[0].messages).toEqual([
      { role: 'system', content: 'Answer in verse' },
      { role: 'user', content: 'A poem' },
    ])
    expect(chat.conversation.map(({ role, content }) => [role, content])).toEqual([
      ['system', 'Answer in verse'],
      ['user', 'A poem'],
      ['assistant', 'Roses are red'],
    ])
    // The view hears of the request before its reply's first chunk.
    expect(events).toEqual(['request', 'chunk', 'chunk'])
    expect([chat.busy.value, chat.messageText.value, chat.streamingId.value]).toEqual([false, '', null])

    // The prompt starts a conversation only once.
    chat.messageText.value = 'Another'
    await chat.send()
    expect(requests[1].messages.filter((m) => m.role === 'system')).toHaveLength(1)
  })

  it.each([
    {
      name: 'no answer, with the address named',
      error: new CompletionError('connection', 'Connection error.'),
      apiKey: 'sk-x',
      notice: {
        text: 'Connection error. Could not reach http://127.0.0.1:9/v1; check the provider address in the settings.',
        keyProblem: false,
      },
    },
    {
      name: 'a refused key',
      error: new CompletionError('status', '401 Incorrect API key', { status: 401 }),
      apiKey: 'sk-x',
      notice: { text: '401 Incorrect API key', keyProblem: true },
    },
    {
      name: 'no key set',
      error: new CompletionError('status', '500 boom', { status: 500 }),
      apiKey: '',
      notice: { text: 'No API key is set. 500 boom', keyProblem: true },
    },
    {
      name: 'no key set, but the address unreachable: the address, not the key',
      error: new CompletionError('timeout', 'The provider did not answer.'),
      apiKey: '',
      notice: {
        text: 'The provider did not answer. Could not reach http://127.0.0.1:9/v1; check the provider address in the settings.',
        keyProblem: false,
      },
    },
  ])('a failed send leaves a notice ($name), and Retry sends the same conversation', async ({ error, apiKey, notice }) => {
    setAssistant(bot('Blank', 'g-blank', { prompt: '' }))
    const { client, requests } = fakeClient(error, replyOf('Hello'))
    const { chat } = chatWith({
      client,
      apiKey,
      providerAddress: async () => 'http://127.0.0.1:9/v1',
      writeClipboard: async () => {},
    })
    chat.messageText.value = 'Hi'
    await chat.send()
    expect(chat.notice.value).toEqual(notice)
    expect(chat.conversation.map((m) => m.role)).toEqual(['user'])

    await chat.retry()
    expect(requests[1].messages).toEqual(requests[0].messages)
    expect(chat.notice.value).toBeNull()
    expect(chat.conversation.map((m) => m.content)).toEqual(['Hi', 'Hello'])
  })

  it('takes back what a page loaded again kept, and copies the conversation as text', async () => {
    const written: string[] = []
    const { chat, scope } = chatWith({
      client: fakeClient().client,
      writeClipboard: async (text) => void written.push(text),
      restored: {
        messages: [
          { role: 'user', content: 'Hi' },
          { role: 'assistant', content: 'Hello' },
        ],
        text: 'draft',
        selection: null,
        typedModel: '',
        notice: { text: 'Failed', keyProblem: false },
        scroll: null,
      },
    })
    expect(chat.messageText.value).toBe('draft')
    expect(chat.notice.value).toEqual({ text: 'Failed', keyProblem: false })
    await chat.copy()
    expect(written).toEqual(['Hi\nHello\n'])
    expect(chat.copyLabel.value).toBe('Copied')
    chat.clear()
    expect([chat.conversation.length, chat.notice.value]).toEqual([0, null])
    scope.stop()
  })
})

describe('loadChat', () => {
  it('builds the client from the key alone, with the parts its caller hands in', async () => {
    recordingHost({})
    const assistants = [bot('ChatGPT', 'b94a0b73-d193-4be9-ad1d-41e4aeeb38c2')]
    const db = {
      getAssistants: vi.fn(async () => assistants),
      getAssistantByGuid: vi.fn(async () => assistants),
    }
    const made: string[] = []
    const client = fakeClient().client
    // The current assistant is looked up in the real store, which this database stands in for.
    const { AssistantDatabase } = await import('@/stores/assistants')
    vi.spyOn(AssistantDatabase, 'getAssistants').mockImplementation(db.getAssistants)
    vi.spyOn(AssistantDatabase, 'getAssistantByGuid').mockImplementation(db.getAssistantByGuid)

    const loaded = await loadChat({
      db,
      readApiKey: async () => 'sk-only-the-key',
      makeClient: (key) => {
        made.push(key)
        return client
      },
    })
    expect(loaded).toEqual({ assistants, client, apiKey: 'sk-only-the-key' })
    expect(made).toEqual(['sk-only-the-key'])
  })

  it('fails when the key cannot be read, making no client', async () => {
    const { AssistantDatabase } = await import('@/stores/assistants')
    const rows = [bot('ChatGPT', 'b94a0b73-d193-4be9-ad1d-41e4aeeb38c2')]
    vi.spyOn(AssistantDatabase, 'getAssistants').mockResolvedValue(rows)
    vi.spyOn(AssistantDatabase, 'getAssistantByGuid').mockResolvedValue(rows)
    const makeClient = vi.fn()
    await expect(
      loadChat({ readApiKey: () => Promise.reject('The keyring is locked'), makeClient }),
    ).rejects.toBe('The keyring is locked')
    expect(makeClient).not.toHaveBeenCalled()
  })
})

describe('useSettings', () => {
  function fakeStore(stored: SettingsRecord) {
    const writes: SettingsRecord[] = []
    let failWrite = false
    return {
      writes,
      failNextWrite: () => (failWrite = true),
      store: {
        read: async () => ({ ...stored }),
        write: async (record: SettingsRecord) => {
          if (failWrite) throw 'read-only file system'
          writes.push({ ...record })
          stored = { ...record }
        },
      },
      changeOnDisk: (patch: Partial<SettingsRecord>) => (stored = { ...stored, ...patch }),
    }
  }
  const START: SettingsRecord = { apiKey: 'sk', shortcut: 'Alt+K', launchOnStart: true, theme: 'dark' }

  it('writes a change onto the record as stored now, keeping what changed meanwhile and unknown members', async () => {
    const disk = fakeStore(START)
    const { settings, load, update } = useSettings(disk.store)
    await load()
    expect(settings.value).toEqual(START)

    disk.changeOnDisk({ shortcut: 'Alt+J' })
    expect(await update({ launchOnStart: false })).toBe(true)
    expect(disk.writes).toEqual([{ ...START, shortcut: 'Alt+J', launchOnStart: false }])
    expect(settings.value.shortcut).toBe('Alt+J')
  })

  it.each([
    { name: 'a step that yields nothing', change: async () => null, written: [], shown: START },
    {
      name: 'a step that yields members',
      change: async () => ({ shortcut: 'Alt+L' }),
      written: [{ ...START, shortcut: 'Alt+L' }],
      shown: { ...START, shortcut: 'Alt+L' },
    },
  ])('runs $name after the read', async ({ change, written, shown }) => {
    const disk = fakeStore(START)
    const { settings, load, update } = useSettings(disk.store)
    await load()
    expect(await update(change)).toBe(written.length > 0)
    expect(disk.writes).toEqual(written)
    expect(settings.value).toEqual(shown)
  })

  it('shows what was asked for even when the write fails, and passes the failure on', async () => {
    const disk = fakeStore(START)
    const { settings, load, update } = useSettings(disk.store)
    await load()
    disk.failNextWrite()
    await expect(update({ apiKey: 'sk-new' })).rejects.toBe('read-only file system')
    expect(settings.value.apiKey).toBe('sk-new')
  })
})

describe('useAssistants', () => {
  function fakeDb(rows: Assistant[]) {
    const calls: string[] = []
    return {
      calls,
      db: {
        getAssistants: async () => rows.map((r) => ({ ...r })),
        addAssistant: async (a: NewAssistant) => {
          calls.push('add ' + a.name)
          a.guid = 'fresh-guid'
          return [1, 1] as [number, number]
        },
        updateAssistant: async (a: Assistant) => {
          calls.push('update ' + a.guid)
          return [1, 0] as [number, number]
        },
        deleteAssistant: async (a: Pick<Assistant, 'guid'>) => {
          calls.push('delete ' + a.guid)
          rows = rows.filter((r) => r.guid !== a.guid)
          return [1, 0] as [number, number]
        },
      },
    }
  }

  it.each([
    { name: 'with a GUID: an update under it', record: { guid: 'g-a', name: 'A' }, call: 'update g-a', guid: 'g-a' },
    { name: 'without: a new assistant under a fresh GUID', record: { name: 'B' }, call: 'add B', guid: 'fresh-guid' },
  ])('saves a record $name', async ({ record, call, guid }) => {
    const { db, calls } = fakeDb([])
    expect(await saveAssistant(record, db)).toBe(guid)
    expect(calls).toEqual([call])
  })

  it('selects by position, and after a delete and reload selects the first', async () => {
    const { db, calls } = fakeDb([bot('A', 'g-a'), bot('B', 'g-b'), bot('C', 'g-c')])
    const list = useAssistantList(db)
    await list.load()
    list.selectedIndex.value = 2
    expect(list.selected.value?.guid).toBe('g-c')

    await list.remove(list.selected.value!)
    // The list stays as it was until it is loaded again.
    expect(list.list.value).toHaveLength(3)
    await list.reload()
    expect(calls).toEqual(['delete g-c'])
    expect(list.list.value.map((a) => a.guid)).toEqual(['g-a', 'g-b'])
    expect(list.selected.value?.guid).toBe('g-a')
  })

  it('keeps the list and logs it when a reload fails', async () => {
    const { db } = fakeDb([bot('A', 'g-a'), bot('B', 'g-b')])
    const list = useAssistantList(db)
    await list.load()
    list.selectedIndex.value = 1
    db.getAssistants = () => Promise.reject('disk I/O error')
    await list.reload()
    expect(console.error).toHaveBeenCalledWith('disk I/O error')
    expect(list.list.value).toHaveLength(2)
    expect(list.selectedIndex.value).toBe(1)
  })
})
