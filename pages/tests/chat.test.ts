import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { flushPromises, mount, RouterLinkStub, type VueWrapper } from '@vue/test-utils'
import { CompletionError } from '@/lib/completion'
import { setHostRequest } from '@/host/bridge'
import { providerTransport } from '@/host'
import type { Assistant } from '@/stores/assistants'
import { messageFocus, setMessageFocus } from '@/stores/ui'
import { createPageState, PAGE_STATE, type PageStateKeeper } from '@/services/pageState'
import AssistantSelect from '@/components/chat/AssistantSelect.vue'
import CustomSelect from '@/components/chat/CustomSelect.vue'
import Chat from '@/components/chat/Chat.vue'
import { bot, settle, suspenseHost } from './support/fixtures'
import { fail, recordingHost, type HostAnswers } from './support/recordingHost'

// A completion client whose requests and streams the tests drive by hand.
const fake = vi.hoisted(() => {
  type Item = { value?: unknown; done?: boolean; error?: unknown }

  class FakeStream {
    private items: Item[] = []
    private waiting: { resolve: (r: IteratorResult<unknown>) => void; reject: (e: unknown) => void } | null =
      null
    reads = 0
    close = vi.fn()

    next(): Promise<IteratorResult<unknown>> {
      this.reads++
      return new Promise((resolve, reject) => {
        this.waiting = { resolve, reject }
        this.deliver()
      })
    }

    chunk(content: unknown) {
      this.push({ value: { id: 'c', choices: [{ index: 0, delta: { content } }] } })
    }
    raw(value: unknown) {
      this.push({ value })
    }
    end() {
      this.push({ done: true })
    }
    fail(error: unknown) {
      this.push({ error })
    }

    private push(item: Item) {
      this.items.push(item)
      this.deliver()
    }
    private deliver() {
      if (!this.waiting || this.items.length === 0) return
      const { resolve, reject } = this.waiting
      this.waiting = null
      const item = this.items.shift()!
      if ('error' in item) reject(item.error)
      else resolve({ value: item.value, done: item.done ?? false })
    }
  }

  interface Request {
    messages: { role: string; content: string }[]
    model: string
    stream: FakeStream
    answer: () => FakeStream
    refuse: (e: unknown) => void
  }

  const state = {
    clients: [] as { apiKey: string; options: unknown }[],
    requests: [] as Request[],
  }

  class CompletionClient {
    constructor(apiKey: string, options: unknown) {
      state.clients.push({ apiKey, options })
    }
    streamChatCompletion(messages: Request['messages'], model: string, { signal }: { signal?: AbortSignal } = {}) {
      return new Promise((resolve, reject) => {
        // Like the real client: giving up while the answer is awaited rejects at once.
        signal?.addEventListener('abort', () => reject(new DOMException('The request was cancelled.', 'AbortError')))
        const stream = new FakeStream()
        state.requests.push({
          messages: JSON.parse(JSON.stringify(messages)),
          model,
          stream,
          answer: () => {
            resolve(stream)
            return stream
          },
          refuse: reject,
        })
      })
    }
  }

  return { state, CompletionClient }
})
vi.mock('@/lib/completion', async (importOriginal) => ({
  ...(await importOriginal<typeof import('@/lib/completion')>()),
  CompletionClient: fake.CompletionClient,
}))

const listing = vi.hoisted(() => ({ providerModels: vi.fn() }))
vi.mock('@/stores/providerModels', async (importOriginal) => ({
  ...(await importOriginal<typeof import('@/stores/providerModels')>()),
  providerModels: listing.providerModels,
}))

// Records every render, so a test can tell which messages were drawn again.
const renders = vi.hoisted(() => [] as string[])
const lastPieces = vi.hoisted(() => ({ value: undefined as readonly string[] | undefined }))
vi.mock('@/components/chat/MessageContent.vue', async () => {
  const { defineComponent, h } = await import('vue')
  return {
    default: defineComponent({
      props: { content: { type: String, required: true }, streaming: Boolean, pieces: { type: Array, default: undefined } },
      setup(props) {
        return () => {
          renders.push(props.content)
          lastPieces.value = props.pieces as readonly string[] | undefined
          return h('div', { 'data-test': 'content', 'data-streaming': String(props.streaming) }, props.content)
        }
      },
    }),
  }
})

const db = vi.hoisted(() => ({ getAssistants: vi.fn(), getAssistantByGuid: vi.fn() }))
vi.mock('@/stores/assistants', () => ({ AssistantDatabase: db, DEFAULT_ASSISTANT_GUID: 'b94a0b73-d193-4be9-ad1d-41e4aeeb38c2' }))

const settings = vi.hoisted(() => ({ readApiKey: vi.fn(), read: vi.fn(), write: vi.fn() }))
vi.mock('@/stores/settings', async () => {
  const { ref } = await import('vue')
  return { SettingsStore: settings, keyStoreProblem: ref('') }
})

const CHATGPT = 'b94a0b73-d193-4be9-ad1d-41e4aeeb38c2'
const BOTS: Assistant[] = [
  bot('Blank', 'g-blank', { prompt: '', avatar: '256-7.webp' }),
  bot('ChatGPT', CHATGPT, { prompt: 'You are a helpful assistant', avatar: '256-3.webp' }),
  bot('Poet', 'g-poet', { prompt: 'Answer in verse', avatar: '256-9.webp' }),
]

let wrapper: VueWrapper | undefined
// The page the chat view is shown in; a test that ends it makes another.
let page: PageStateKeeper
let host: ReturnType<typeof recordingHost>

function useHost(extra: HostAnswers = {}) {
  host = recordingHost({
    writeClipboardText: () => null,
    providerBaseUrl: () => 'http://127.0.0.1:9/v1',
    ...extra,
  })
}

beforeEach(() => {
  localStorage.clear()
  fake.state.clients.length = 0
  fake.state.requests.length = 0
  renders.length = 0
  setMessageFocus(false)
  db.getAssistants.mockImplementation(async () => BOTS.map((b) => ({ ...b })))
  db.getAssistantByGuid.mockImplementation(async (guid: string) =>
    BOTS.filter((b) => b.guid === guid).map((b) => ({ ...b })),
  )
  settings.readApiKey.mockResolvedValue('sk-test')
  vi.spyOn(console, 'error').mockImplementation(() => {})
  // A still clock: the reply loop's once-a-frame pause (tested in reply.test.ts) would
  // otherwise come between the chunks a test hands in whenever the machine is slow.
  vi.spyOn(performance, 'now').mockReturnValue(0)
  listing.providerModels.mockResolvedValue([])
  useHost()
  page = createPageState()
})

afterEach(() => {
  vi.useRealTimers()
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
  setHostRequest(null)
})

const Frame = suspenseHost(Chat)

async function openChat() {
  wrapper = mount(Frame, {
    attachTo: document.body,
    global: { stubs: { RouterLink: RouterLinkStub }, provide: { [PAGE_STATE as symbol]: page } },
  })
  await flushPromises()
  return wrapper
}

const textarea = (w: VueWrapper) => w.get('textarea')
const messages = (w: VueWrapper) =>
  w.findAll('[data-test=message]').map((m) => [m.attributes('data-role'), m.text()])
const isBusy = (w: VueWrapper) => w.find('[data-test=stop]').exists()
const lastRequest = () => fake.state.requests[fake.state.requests.length - 1]

async function type(w: VueWrapper, text: string) {
  await textarea(w).setValue(text)
}

async function sendByButton(w: VueWrapper, text: string) {
  await type(w, text)
  await w.get('[data-test=send]').trigger('click')
  await flushPromises()
}

/** Sends, answers the request and returns its stream. */
async function startReply(w: VueWrapper, text: string) {
  await sendByButton(w, text)
  const stream = lastRequest().answer()
  await flushPromises()
  return stream
}

describe('opening the chat view', () => {
  it('creates the client from the settings and the host, shows the selection and focuses the box', async () => {
    setMessageFocus(true)
    const w = await openChat()
    expect(fake.state.clients).toEqual([{ apiKey: 'sk-test', options: providerTransport }])
    expect(host.cmds()).toEqual([])
    expect(w.get('[data-test=avatar]').attributes('src')).toBe('/avatars/256-3.webp')
    expect(w.findComponent(AssistantSelect).text()).toBe('ChatGPT')
    expect(w.findComponent(CustomSelect).text()).toBe('gpt-3.5-turbo')
    expect(textarea(w).attributes('placeholder')).toBe('Send a message')
    expect(document.activeElement).toBe(textarea(w).element)
    expect(messageFocus.value).toBe(false)
  })

  it.each([
    [
      'there is no assistant',
      () => {
        db.getAssistantByGuid.mockResolvedValue([])
        db.getAssistants.mockResolvedValue([])
      },
      'There is no assistant to chat with',
    ],
    ['the key cannot be read', () => settings.readApiKey.mockRejectedValue('The keyring is locked'), 'The keyring is locked'],
  ])('logs the failure and shows nothing when %s', async (_, arrange, message) => {
    arrange()
    const w = await openChat()
    expect(console.error).toHaveBeenCalledWith(message)
    expect(w.get('main').text()).toBe('')
    expect(w.find('textarea').exists()).toBe(false)
    expect(fake.state.clients).toEqual([])
  })

  it('focuses the message box whenever the shortcut asks for it', async () => {
    const w = await openChat()
    ;(document.activeElement as HTMLElement).blur()
    setMessageFocus(true)
    await nextTick()
    expect(document.activeElement).toBe(textarea(w).element)
    expect(messageFocus.value).toBe(false)
  })
})

describe('sending', () => {
  it.each([
    { assistant: CHATGPT, first: ['system', 'user'] },
    { assistant: 'g-blank', first: ['user'] },
  ])('starts the conversation with the prompt only when there is one ($assistant)', async ({ assistant, first }) => {
    localStorage.setItem('selectedAssistant', assistant)
    const w = await openChat()

    const stream = await startReply(w, 'Hello')
    expect(lastRequest().messages.map((m) => m.role)).toEqual(first)
    expect(lastRequest().messages.at(-1)).toEqual({ role: 'user', content: 'Hello' })
    expect(lastRequest().model).toBe('gpt-3.5-turbo')
    stream.chunk('Hi')
    stream.end()
    await flushPromises()

    await sendByButton(w, 'Again')
    expect(lastRequest().messages.map((m) => m.role)).toEqual([...first, 'assistant', 'user'])
    expect(lastRequest().messages[first.length]).toEqual({ role: 'assistant', content: 'Hi' })
  })

  it('adds the reply only once the head arrives, appends chunks to it and redraws only it', async () => {
    const w = await openChat()
    await sendByButton(w, 'Tell me')
    expect(textarea(w).element.value).toBe('')
    expect(isBusy(w)).toBe(true)
    expect(messages(w)).toEqual([
      ['system', 'You are a helpful assistant'],
      ['user', 'Tell me'],
    ])

    const stream = lastRequest().answer()
    await flushPromises()
    expect(messages(w).at(-1)).toEqual(['assistant', ''])
    expect(w.findAll('[data-test=content]').map((c) => c.attributes('data-streaming'))).toEqual([
      'false',
      'false',
      'true',
    ])

    renders.length = 0
    stream.chunk('Once')
    await flushPromises()
    stream.raw({ choices: [] }) // no delta: nothing to add
    stream.raw({ choices: [{ delta: { content: null } }] })
    stream.chunk(' upon')
    await flushPromises()
    expect(messages(w).at(-1)).toEqual(['assistant', 'Once upon'])
    expect(renders).toEqual(['Once', 'Once upon'])
    // The view also gets the reply in the pieces it came in, while it streams.
    expect(lastPieces.value?.join('')).toBe('Once upon')

    stream.end()
    await flushPromises()
    expect(lastPieces.value).toBeUndefined()
    expect(isBusy(w)).toBe(false)
    expect(w.find('[data-test=send]').exists()).toBe(true)
    expect(w.find('[data-streaming=true]').exists()).toBe(false)
    expect(stream.close).not.toHaveBeenCalled()
  })

  it('stopped while the answer is awaited, gives the request up at once and keeps the message', async () => {
    const w = await openChat()
    await sendByButton(w, 'Hi')
    const waiting = lastRequest()
    await w.get('[data-test=stop]').trigger('click')
    await flushPromises()
    expect(isBusy(w)).toBe(false)
    expect(messages(w)).toEqual([
      ['system', 'You are a helpful assistant'],
      ['user', 'Hi'],
    ])
    // What the user asked for: neither a failure in the log nor a notice.
    expect(console.error).not.toHaveBeenCalled()
    expect(w.find('[data-test=notice]').exists()).toBe(false)
    // An answer that still comes is not read.
    const late = waiting.answer()
    late.chunk('Late')
    await flushPromises()
    expect(late.reads).toBe(0)
    expect(messages(w)).toHaveLength(2)
  })

  it('stopped after the head but before the first chunk, lets that chunk in and then closes the stream', async () => {
    const w = await openChat()
    await sendByButton(w, 'Hi')
    const stream = lastRequest().answer()
    await flushPromises()
    await w.get('[data-test=stop]').trigger('click')
    expect(isBusy(w)).toBe(true)

    stream.chunk('First')
    stream.chunk('Second')
    await flushPromises()
    expect(messages(w).at(-1)).toEqual(['assistant', 'First'])
    expect(stream.close).toHaveBeenCalledTimes(1)
    expect(stream.reads).toBe(1)
    expect(isBusy(w)).toBe(false)

    // The stop request belonged to that send alone.
    const next = await startReply(w, 'More')
    next.chunk('a')
    next.chunk('b')
    await flushPromises()
    expect(messages(w).at(-1)).toEqual(['assistant', 'ab'])
    expect(next.close).not.toHaveBeenCalled()
  })

  it('drops the chunks that follow "Clear" and closes the stream', async () => {
    const w = await openChat()
    const stream = await startReply(w, 'Hi')
    stream.chunk('Part')
    await flushPromises()

    await w.get('[data-test=clear]').trigger('click')
    expect(messages(w)).toEqual([])
    stream.chunk(' more')
    await flushPromises()
    expect(messages(w)).toEqual([])
    expect(stream.close).toHaveBeenCalledTimes(1)
    expect(isBusy(w)).toBe(false)
    expect(console.error).not.toHaveBeenCalled()
  })

  it('after "Clear" before the head, streams the reply into the emptied list and adds no prompt next time', async () => {
    const w = await openChat()
    await sendByButton(w, 'Hi')
    await w.get('[data-test=clear]').trigger('click')
    const stream = lastRequest().answer()
    stream.chunk('Reply')
    stream.end()
    await flushPromises()
    expect(messages(w)).toEqual([['assistant', 'Reply']])

    await sendByButton(w, 'Next')
    expect(lastRequest().messages).toEqual([
      { role: 'assistant', content: 'Reply' },
      { role: 'user', content: 'Next' },
    ])
  })

  it('logs a failed send and keeps the user message, idle', async () => {
    const w = await openChat()
    await sendByButton(w, 'Hi')
    lastRequest().refuse('Connection error.')
    await flushPromises()
    expect(console.error).toHaveBeenCalledWith('Connection error.')
    expect(messages(w).map((m) => m[0])).toEqual(['system', 'user'])
    expect(isBusy(w)).toBe(false)

    // A stream that breaks half-way drops the part that arrived, so a retry sends the
    // conversation as it was before this send, not the broken reply.
    const stream = await startReply(w, 'Again')
    stream.chunk('Half')
    stream.fail('401 Incorrect API key provided')
    await flushPromises()
    expect(console.error).toHaveBeenCalledWith('401 Incorrect API key provided')
    expect(messages(w).map((m) => m[0])).toEqual(['system', 'user', 'user'])
    expect(isBusy(w)).toBe(false)
    await w.get('[data-test=retry]').trigger('click')
    await flushPromises()
    expect(lastRequest().messages).toEqual([
      { role: 'system', content: 'You are a helpful assistant' },
      { role: 'user', content: 'Hi' },
      { role: 'user', content: 'Again' },
    ])
  })

  it.each([
    [
      'an unreachable server, naming the address',
      () => new CompletionError('connection', 'Connection error.'),
      'Connection error. Could not reach http://127.0.0.1:9/v1; check the provider address in the settings.',
      false,
    ],
    [
      'a refused key, pointing to the settings',
      () => new CompletionError('status', '401 Incorrect API key provided', { status: 401 }),
      '401 Incorrect API key provided',
      true,
    ],
    [
      'a server error',
      () => new CompletionError('status', '500 boom', { status: 500 }),
      '500 boom',
      false,
    ],
  ])('shows %s under the conversation, never sent or copied', async (_, error, text, keyLink) => {
    const w = await openChat()
    await sendByButton(w, 'Hi')
    const e = error()
    lastRequest().refuse(e)
    await flushPromises()
    expect(console.error).toHaveBeenCalledWith(e)
    expect(w.get('[data-test=notice-text]').text()).toBe(text)
    expect(w.find('[data-test=notice-settings]').exists()).toBe(keyLink)
    if (keyLink) expect(w.getComponent(RouterLinkStub).props('to')).toBe('/settings')
    expect(messages(w).map((m) => m[0])).toEqual(['system', 'user'])

    await w.get('[data-test=copy]').trigger('click')
    await flushPromises()
    expect(host.of('writeClipboardText').at(-1)?.args).toEqual({ text: 'You are a helpful assistant\nHi\n' })
  })

  it('points an empty key to the settings whatever the failure', async () => {
    settings.readApiKey.mockResolvedValue('')
    const w = await openChat()
    await sendByButton(w, 'Hi')
    lastRequest().refuse(new CompletionError('status', '403 no', { status: 403 }))
    await flushPromises()
    expect(w.get('[data-test=notice-text]').text()).toBe('No API key is set. 403 no')
    expect(w.find('[data-test=notice-settings]').exists()).toBe(true)
  })

  it('takes the key in the notice: stores it with the other settings and retries the same conversation with it', async () => {
    settings.readApiKey.mockResolvedValue('')
    const stored = { apiKey: '', shortcut: 'A', launchOnStart: true, extra: 1 }
    settings.read.mockImplementation(async () => ({ ...stored }))
    settings.write.mockResolvedValueOnce(undefined).mockRejectedValueOnce('The API key was not saved: the keyring is locked.')
    const w = await openChat()
    await sendByButton(w, 'Hi')
    lastRequest().refuse(new CompletionError('status', '401 Missing bearer', { status: 401 }))
    await flushPromises()
    expect(w.get('[data-test=notice-text]').text()).toBe('No API key is set. 401 Missing bearer')
    const failed = lastRequest().messages

    await w.get('[data-test=notice-key-input]').setValue('  sk-fixed ')
    await w.get('[data-test=notice-key]').trigger('submit')
    await flushPromises()
    expect(settings.write).toHaveBeenCalledWith({ ...stored, apiKey: 'sk-fixed' })
    expect(fake.state.clients.at(-1)?.apiKey).toBe('sk-fixed')
    expect(fake.state.requests).toHaveLength(2)
    expect(lastRequest().messages).toEqual(failed)
    expect(messages(w).map((m) => m[0])).toEqual(['system', 'user'])
    expect(w.find('[data-test=notice]').exists()).toBe(false)

    // Refused again; this time the key cannot be stored: said so, nothing sent, the
    // conversation still there to retry.
    lastRequest().refuse(new CompletionError('status', '401 Incorrect API key', { status: 401 }))
    await flushPromises()
    await w.get('[data-test=notice-key-input]').setValue('sk-other')
    await w.get('[data-test=notice-key]').trigger('submit')
    await flushPromises()
    expect(w.get('[data-test=notice-text]').text()).toBe(
      'Could not save the API key: The API key was not saved: the keyring is locked.',
    )
    expect(fake.state.requests).toHaveLength(2)
    expect(messages(w).map((m) => m[0])).toEqual(['system', 'user'])
  })

  it('retries with the conversation as it stands, and the notice goes with the next send or "Clear"', async () => {
    const w = await openChat()
    await sendByButton(w, 'Hi')
    lastRequest().refuse(new CompletionError('status', '500 boom', { status: 500 }))
    await flushPromises()

    await w.get('[data-test=retry]').trigger('click')
    await flushPromises()
    expect(w.find('[data-test=notice]').exists()).toBe(false)
    expect(isBusy(w)).toBe(true)
    expect(fake.state.requests).toHaveLength(2)
    expect(lastRequest().messages).toEqual([
      { role: 'system', content: 'You are a helpful assistant' },
      { role: 'user', content: 'Hi' },
    ])
    const stream = lastRequest().answer()
    stream.chunk('Hello')
    stream.end()
    await flushPromises()
    expect(messages(w).map((m) => m[0])).toEqual(['system', 'user', 'assistant'])

    // A later failure, then a new send: the notice goes at once.
    await sendByButton(w, 'More')
    lastRequest().refuse(new CompletionError('connection', 'Connection error.'))
    await flushPromises()
    expect(w.find('[data-test=notice]').exists()).toBe(true)
    await sendByButton(w, 'Again')
    expect(w.find('[data-test=notice]').exists()).toBe(false)
    lastRequest().refuse('broken')
    await flushPromises()
    expect(w.get('[data-test=notice-text]').text()).toBe('broken')
    await w.get('[data-test=clear]').trigger('click')
    expect(w.find('[data-test=notice]').exists()).toBe(false)
  })

  it('does nothing for the send button with an empty box', async () => {
    const w = await openChat()
    await sendByButton(w, '')
    expect(fake.state.requests).toEqual([])
    expect(isBusy(w)).toBe(false)
    expect(messages(w)).toEqual([])
  })
})

describe('Enter in the message box', () => {
  it.each([
    { held: {}, sends: true },
    { held: { shiftKey: true }, sends: false },
    { held: { ctrlKey: true }, sends: false },
    { held: { altKey: true }, sends: false },
    { held: { metaKey: true }, sends: false },
  ])('on key-up with $held sends: $sends', async ({ held, sends }) => {
    const w = await openChat()
    // The key-down has already put the line break into the text.
    await type(w, 'Hello\n')
    await textarea(w).trigger('keyup', { key: 'Enter', ...held })
    await flushPromises()
    if (sends) {
      expect(lastRequest().messages.at(-1)).toEqual({ role: 'user', content: 'Hello\n' })
      expect(textarea(w).element.value).toBe('')
    } else {
      expect(fake.state.requests).toEqual([])
      expect(textarea(w).element.value).toBe('Hello\n')
    }
  })

  it.each([
    ['empty', ''],
    ['white space only', ' \t\n '],
  ])('sends nothing from a box that is %s, on Enter or the button, and Enter types no line break there', async (_, text) => {
    const w = await openChat()
    await type(w, text)
    const down = new KeyboardEvent('keydown', { key: 'Enter', cancelable: true })
    textarea(w).element.dispatchEvent(down)
    expect(down.defaultPrevented).toBe(true)
    await textarea(w).trigger('keyup', { key: 'Enter' })
    await w.get('[data-test=send]').trigger('click')
    await flushPromises()
    expect(fake.state.requests).toEqual([])
    expect(messages(w)).toEqual([])
    // With text in the box, Enter's key-down types its line break as before.
    await type(w, 'Hi')
    const withText = new KeyboardEvent('keydown', { key: 'Enter', cancelable: true })
    textarea(w).element.dispatchEvent(withText)
    expect(withText.defaultPrevented).toBe(false)
  })

  it('while busy Enter only keeps the text', async () => {
    const w = await openChat()
    await type(w, 'First\n')
    await textarea(w).trigger('keyup', { key: 'Enter' })
    await flushPromises()
    expect(lastRequest().messages.at(-1)).toEqual({ role: 'user', content: 'First\n' })

    await type(w, 'Later\n')
    await textarea(w).trigger('keyup', { key: 'Enter' })
    await flushPromises()
    expect(fake.state.requests).toHaveLength(1)
    expect(textarea(w).element.value).toBe('Later\n')
  })
})

describe('copy', () => {
  it('puts every message followed by LF on the clipboard and shows "Copied" for 250 ms', async () => {
    const w = await openChat()
    const stream = await startReply(w, 'Question')
    stream.chunk('Answer')
    stream.end()
    await flushPromises()

    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const copy = w.get('[data-test=copy]')
    await copy.trigger('click')
    await flushPromises()
    expect(host.of('writeClipboardText').map((c) => c.args.text)).toEqual([
      'You are a helpful assistant\nQuestion\nAnswer\n',
    ])
    expect(copy.text()).toBe('Copied')
    vi.advanceTimersByTime(249)
    await nextTick()
    expect(copy.text()).toBe('Copied')
    vi.advanceTimersByTime(1)
    await nextTick()
    expect(copy.text()).toBe('Copy')
  })

  it('copies formulas as their source, whatever the view made of them', async () => {
    const w = await openChat()
    const stream = await startReply(w, 'Area of a circle, $r$ given?')
    const reply = ['It is $\\pi r', '^2$, and \\(e^{i\\pi}=-1\\):\n\n$$\n\\int_0^1 x\\,dx', '\n$$\n\\[a\\] $5 \\$x']
    for (const piece of reply) stream.chunk(piece)
    stream.end()
    await flushPromises()
    await w.get('[data-test=copy]').trigger('click')
    await flushPromises()
    expect(host.of('writeClipboardText').map((c) => c.args.text)).toEqual([
      `You are a helpful assistant\nArea of a circle, $r$ given?\n${reply.join('')}\n`,
    ])
  })

  it('copies an empty text for an empty conversation', async () => {
    const w = await openChat()
    await w.get('[data-test=copy]').trigger('click')
    await flushPromises()
    expect(host.of('writeClipboardText').map((c) => c.args.text)).toEqual([''])
    expect(w.get('[data-test=copy]').text()).toBe('Copied')
  })

  it('logs a failed clipboard write and keeps the label', async () => {
    useHost({ writeClipboardText: fail('no clipboard') })
    const w = await openChat()
    await w.get('[data-test=copy]').trigger('click')
    await flushPromises()
    expect(console.error).toHaveBeenCalledWith('no clipboard')
    expect(w.get('[data-test=copy]').text()).toBe('Copy')
  })
})

describe('models', () => {
  it("offers ours, then the provider's, and takes a typed name as the pick", async () => {
    let list!: (models: string[]) => void
    listing.providerModels.mockReturnValue(new Promise((resolve) => (list = resolve)))
    const w = await openChat()
    expect(listing.providerModels).toHaveBeenCalledWith('sk-test')
    expect(w.findComponent(CustomSelect).props('options')).toEqual(['gpt-3.5-turbo', 'gpt-4'])
    list(['gpt-4', 'llama3', 'mistral'])
    await flushPromises()
    expect(w.findComponent(CustomSelect).props('options')).toEqual(['gpt-3.5-turbo', 'gpt-4', 'llama3', 'mistral'])

    const input = w.get('[data-test=model-input]')
    await input.setValue('  my-local-model ')
    await input.trigger('keydown', { key: 'Enter' })
    expect(localStorage.getItem('selectedModel')).toBe('my-local-model')
    expect(w.findComponent(CustomSelect).text()).toBe('my-local-model')
    expect((input.element as HTMLInputElement).value).toBe('')
    await sendByButton(w, 'Hi')
    expect(lastRequest().model).toBe('my-local-model')
  })
})

describe('picking', () => {
  it('stores the picks at once, keeps the conversation and uses the model from the next send', async () => {
    const w = await openChat()
    const stream = await startReply(w, 'Hi')
    stream.end()
    await flushPromises()

    w.findComponent(AssistantSelect).vm.$emit('update:modelValue', BOTS[2])
    w.findComponent(CustomSelect).vm.$emit('update:modelValue', 'gpt-4')
    await nextTick()
    expect(w.get('[data-test=avatar]').attributes('src')).toBe('/avatars/256-9.webp')
    expect({ ...localStorage }).toEqual({ selectedAssistant: 'g-poet', selectedModel: 'gpt-4' })

    await sendByButton(w, 'Next')
    expect(lastRequest().model).toBe('gpt-4')
    expect(lastRequest().messages[0]).toEqual({ role: 'system', content: 'You are a helpful assistant' })
  })
})

describe('pictures and files', () => {
  // A PNG header is all the view reads of a picture this small: it is sent as it is.
  const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 2, 0, 0, 0, 1, 8, 6, 0, 0, 0])
  const PNG_URL = 'data:image/png;base64,' + Buffer.from(PNG).toString('base64')

  /** A paste or drop carrying `files`, as the engine hands it to the page. */
  function transfer(type: 'paste' | 'drop', files: File[], target: EventTarget) {
    const event = new Event(type, { bubbles: true, cancelable: true })
    const items = files.map((f) => ({ kind: 'file', type: f.type, getAsFile: () => f }))
    const data = { items, files, types: files.length ? ['Files'] : ['text/plain'] }
    Object.defineProperty(event, type === 'paste' ? 'clipboardData' : 'dataTransfer', { value: data })
    target.dispatchEvent(event)
    return event
  }

  const thumbnails = (w: VueWrapper) => w.findAll('[data-test=attachment] img').map((i) => i.attributes('src'))

  it('attaches a pasted picture, removes it on request, and sends the rest with the message as thumbnails', async () => {
    const w = await openChat()
    const pasted = transfer('paste', [new File([PNG], 'image.png', { type: 'image/png' })], textarea(w).element)
    expect(pasted.defaultPrevented).toBe(true)
    await settle(() => thumbnails(w).length === 1)
    transfer('paste', [new File([PNG], 'second.png')], document.body)
    await settle(() => thumbnails(w).length === 2)
    expect(thumbnails(w)).toEqual([PNG_URL, PNG_URL])
    await w.get('[aria-label="Remove image 2"]').trigger('click')
    expect(thumbnails(w)).toEqual([PNG_URL])

    // Pictures alone can be sent, with the button or Enter.
    await textarea(w).trigger('keydown', { key: 'Enter' })
    await textarea(w).trigger('keyup', { key: 'Enter' })
    await flushPromises()
    expect(lastRequest().messages.at(-1)).toEqual({ role: 'user', content: '', images: [{ url: PNG_URL }] })
    expect(thumbnails(w)).toEqual([])
    expect(w.findAll('[data-test=message-image]').map((i) => i.attributes('src'))).toEqual([PNG_URL])
  })

  it('asks the host for the clipboard picture when a paste brings neither files nor text', async () => {
    useHost({ readClipboardImage: () => ({ type: 'image/png', base64: Buffer.from(PNG).toString('base64') }) })
    const w = await openChat()
    const text = new Event('paste', { bubbles: true, cancelable: true })
    Object.defineProperty(text, 'clipboardData', { value: { items: [], files: [], types: ['text/plain'] } })
    textarea(w).element.dispatchEvent(text)
    expect(text.defaultPrevented).toBe(false)
    expect(host.of('readClipboardImage')).toHaveLength(0)

    expect(transfer('paste', [], textarea(w).element).defaultPrevented).toBe(false)
    const bare = new Event('paste', { bubbles: true, cancelable: true })
    Object.defineProperty(bare, 'clipboardData', { value: { items: [], files: [], types: [] } })
    textarea(w).element.dispatchEvent(bare)
    expect(bare.defaultPrevented).toBe(true)
    await settle(() => thumbnails(w).length === 1)
    expect(thumbnails(w)).toEqual([PNG_URL])
    expect(host.of('readClipboardImage')).toHaveLength(1)
  })

  it('quotes a dropped text file in the box and names what it cannot take, changing nothing else', async () => {
    const w = await openChat()
    await type(w, 'Why does this fail?')
    const dropped = transfer('drop', [new File(['fn main() {}\n'], 'main.rs')], w.get('[data-test=chat]').element)
    expect(dropped.defaultPrevented).toBe(true)
    await settle(() => textarea(w).element.value.includes('main.rs'))
    expect(textarea(w).element.value).toBe('Why does this fail?\n\n`main.rs`\n\n```rs\nfn main() {}\n```\n')
    expect(w.find('[data-test=attach-problem]').exists()).toBe(false)

    transfer('drop', [new File([new Uint8Array([0, 1, 2, 0xff])], 'data.bin')], w.get('#messages').element)
    await settle(() => w.find('[data-test=attach-problem]').exists())
    expect(w.get('[data-test=attach-problem-text]').text()).toBe('data.bin is not UTF-8 text; only images and text files can be dropped here.')
    expect(textarea(w).element.value).toBe('Why does this fail?\n\n`main.rs`\n\n```rs\nfn main() {}\n```\n')
    expect(thumbnails(w)).toEqual([])
    await w.get('[data-test=attach-problem-dismiss]').trigger('click')
    expect(w.find('[data-test=attach-problem]').exists()).toBe(false)

    // Text dragged about is the box's own business.
    expect(transfer('drop', [], textarea(w).element).defaultPrevented).toBe(false)
  })

  it('keeps the pictures, sent and attached, across the end of the page', async () => {
    const w = await openChat()
    transfer('paste', [new File([PNG], 'a.png')], document.body)
    await settle(() => thumbnails(w).length === 1)
    await sendByButton(w, 'What is it?')
    lastRequest().answer().end()
    await flushPromises()
    transfer('paste', [new File([PNG], 'b.png')], document.body)
    await settle(() => thumbnails(w).length === 1)

    const { state } = page.currentState('/')
    expect(state?.chat?.messages[1]).toEqual({ role: 'user', content: 'What is it?', images: [{ url: PNG_URL }] })
    expect(state?.chat?.images).toEqual([{ url: PNG_URL }])
    w.unmount()
    wrapper = undefined

    useHost({ 'pageState.take': () => ({ state: JSON.parse(JSON.stringify(state)), toChat: false }) })
    page = createPageState()
    await page.takeKeptState()
    const again = await openChat()
    expect(again.findAll('[data-test=message-image]')).toHaveLength(1)
    expect(thumbnails(again)).toEqual([PNG_URL])
    await sendByButton(again, 'And this?')
    expect(lastRequest().messages.filter((m) => m.role === 'user')).toEqual([
      { role: 'user', content: 'What is it?', images: [{ url: PNG_URL }] },
      { role: 'user', content: 'And this?', images: [{ url: PNG_URL }] },
    ])
  })
})

describe('the state the host keeps while it ends the page', () => {
  it('is refused while a reply streams, then carries the conversation, the drafts and the caret back into a new page', async () => {
    const w = await openChat()
    const stream = await startReply(w, 'Hello')
    expect(page.currentState('/')).toEqual({ releasable: false, state: null })
    stream.chunk('Hi **there**')
    stream.end()
    await flushPromises()
    await w.get('[data-test=model-input]').setValue('gpt-4o-mini')
    await type(w, 'half a thought')
    textarea(w).element.setSelectionRange(4, 6)

    const { releasable, state } = page.currentState('/')
    expect(releasable).toBe(true)
    expect(state).toEqual({
      route: '/',
      chat: {
        messages: [
          { role: 'system', content: 'You are a helpful assistant' },
          { role: 'user', content: 'Hello' },
          { role: 'assistant', content: 'Hi **there**' },
        ],
        text: 'half a thought',
        selection: [4, 6],
        typedModel: 'gpt-4o-mini',
        notice: null,
        scroll: null,
      },
    })
    w.unmount()
    wrapper = undefined
    expect(page.currentState('/').state?.chat).toBeNull()

    // The page loaded again takes it back before its chat view sets itself up.
    useHost({ 'pageState.take': () => ({ state: JSON.parse(JSON.stringify(state)), toChat: false }) })
    page = createPageState()
    expect(await page.takeKeptState()).toEqual({ route: '/', toChat: false })
    const again = await openChat()
    expect(messages(again)).toEqual([
      ['system', 'You are a helpful assistant'],
      ['user', 'Hello'],
      ['assistant', 'Hi **there**'],
    ])
    expect(textarea(again).element.value).toBe('half a thought')
    expect(document.activeElement).toBe(textarea(again).element)
    expect([textarea(again).element.selectionStart, textarea(again).element.selectionEnd]).toEqual([4, 6])
    expect((again.get('[data-test=model-input]').element as HTMLInputElement).value).toBe('gpt-4o-mini')

    // It goes on where it was: the next send carries the whole conversation.
    await sendByButton(again, 'half a thought more')
    expect(lastRequest().messages.map((m) => m.content)).toEqual([
      'You are a helpful assistant',
      'Hello',
      'Hi **there**',
      'half a thought more',
    ])
  })

  it('brings a failure notice back with its Retry', async () => {
    const notice = { text: 'Could not reach the provider.', keyProblem: false }
    const chat = { messages: [{ role: 'user', content: 'Hi' }], text: '', selection: null, typedModel: '', notice, scroll: null }
    useHost({ 'pageState.take': () => ({ state: { route: '/', chat }, toChat: true }) })
    await page.takeKeptState()
    const w = await openChat()
    expect(w.get('[data-test=notice-text]').text()).toBe('Could not reach the provider.')
    await w.get('[data-test=retry]').trigger('click')
    await flushPromises()
    expect(lastRequest().messages).toEqual([{ role: 'user', content: 'Hi' }])
  })
})
