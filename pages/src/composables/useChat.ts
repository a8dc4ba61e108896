// The conversation of the chat view: the messages, the message being typed and the
// exchange with the provider. Collaborators come in as arguments so that a test can hand
// in a fake client and clipboard.
import { markRaw, onScopeDispose, reactive, ref } from 'vue'
import { providerBaseUrl, providerTransport } from '@/host'
import { plainText, type ChatMessage, type ImageAttachment, type SendNotice } from '@/lib/chat'
import { CompletionClient, CompletionError, type ChunkStream } from '@/lib/completion'
import { errorText } from '@/lib/errorText'
import type { ConversationSaver } from '@/lib/historySaver'
import { readReply } from '@/lib/reply'
import type { HistoryMeta } from '@/host/history'
import type { ChatState } from '@/services/pageState'
import { AssistantDatabase, type Assistant } from '@/stores/assistants'
import { currentAssistant, init as initCurrentAssistant } from '@/stores/currentAssistant'
import { keyStoreProblem, SettingsStore } from '@/stores/settings'

/** A message as shown: the id keeps each box (and its rendered Markdown) stable. */
export interface ShownMessage extends ChatMessage {
  id: number
  /**
   * While the reply streams: its text in the pieces it arrives in, so the view can take in
   * what is new without reading the whole text at every chunk. Not reactive.
   */
  pieces?: string[]
}

export const COPIED_MS = 250

export type ChatClient = Pick<CompletionClient, 'streamChatCompletion'>

/** Where loadChat takes its parts from; a test hands in fakes. */
export interface ChatSources {
  db?: Pick<typeof AssistantDatabase, 'getAssistants'>
  readApiKey?: () => Promise<string>
  /** Makes the client for the key; by default one whose requests go through the host. */
  makeClient?: (apiKey: string) => ChatClient
}

// The host sends the requests on to the provider it is configured for.
const hostClient = (apiKey: string): ChatClient => new CompletionClient(apiKey, providerTransport)

/** What the chat view needs before it can show anything; fails when any part fails. */
export async function loadChat({
  db = AssistantDatabase,
  readApiKey = SettingsStore.readApiKey,
  makeClient = hostClient,
}: ChatSources = {}): Promise<{ assistants: Assistant[]; client: ChatClient; apiKey: string }> {
  // The credential store may take a while to answer: asked alongside the database.
  const [assistants, apiKey] = await Promise.all([
    initCurrentAssistant().then(() => db.getAssistants()),
    readApiKey(),
  ])
  return { assistants, client: makeClient(apiKey), apiKey }
}

/** The words a provider uses when it refuses a request for what its content holds. */
const CONTENT_REFUSAL = /image|vision|content|multimodal|modalit/i

/** The hint under a refusal of a request that carried pictures. */
export const IMAGE_REFUSAL_HINT =
  ' The chosen model may not accept images: pick one that does and press Retry, or Clear to start again without them.'

/**
 * The notice for a failed send. `address` names the provider for failures without an answer:
 * those are the address's, not the key's, whatever the key. `withImages`: the request carried
 * pictures, which a model without vision refuses.
 */
export async function noticeFor(
  e: unknown,
  apiKey: string,
  address: () => Promise<string>,
  withImages = false,
): Promise<SendNotice> {
  let text = errorText(e)
  if (
    withImages &&
    e instanceof CompletionError &&
    e.kind === 'status' &&
    e.status !== undefined &&
    e.status >= 400 &&
    e.status < 500 &&
    ![401, 403, 408, 429].includes(e.status) &&
    CONTENT_REFUSAL.test(text)
  ) {
    return { text: text + IMAGE_REFUSAL_HINT, keyProblem: false }
  }
  if (e instanceof CompletionError && (e.kind === 'connection' || e.kind === 'timeout')) {
    try {
      text += ` Could not reach ${await address()}; check the provider address in the settings.`
    } catch (cause) {
      console.error(cause)
    }
    return { text, keyProblem: false }
  }
  if (apiKey === '') {
    const why = keyStoreProblem.value !== '' ? keyStoreProblem.value : text
    return { text: 'No API key is set. ' + why, keyProblem: true }
  }
  const refused = e instanceof CompletionError && e.status === 401
  return { text, keyProblem: refused }
}

/** Stores a new key (the rest of the settings kept) and yields it as the store now has it. */
async function storeKey(key: string): Promise<void> {
  const record = await SettingsStore.read()
  record.apiKey = key
  await SettingsStore.write(record)
}

const isAbort = (e: unknown) => e instanceof DOMException && e.name === 'AbortError'

export interface ChatOptions {
  client: ChatClient
  /** The key the client sends; an empty one makes a failed send point to the settings. */
  apiKey?: string
  /** The provider address in force, for naming it when it cannot be reached. */
  providerAddress?: () => Promise<string>
  writeClipboard: (text: string) => Promise<unknown>
  /** Runs after each chunk has been added (the view scrolls to the bottom). */
  onChunk?: () => void | Promise<void>
  /** Runs when a reply has been asked for, while the provider prepares it. */
  onRequest?: () => void
  /** What a page loaded again brings back: the conversation, the message text, the notice. */
  restored?: ChatState | null
  /** Stores a key typed into the notice; by default into the settings. */
  saveKey?: (key: string) => Promise<void>
  /** Makes the client for a key typed into the notice. */
  makeClient?: (apiKey: string) => ChatClient
  /** While the user keeps history: where the conversation is saved as it happens. */
  history?: ChatHistory | null
}

export interface ChatHistory {
  saver: Pick<ConversationSaver, 'sent' | 'replyStarted' | 'replyGrew' | 'replyEnded' | 'replyFailed' | 'startNew'>
  /** The assistant and model in force, written with each message. */
  meta: () => HistoryMeta
}

export function useChat({
  client: firstClient,
  apiKey: firstKey = '',
  providerAddress = providerBaseUrl,
  writeClipboard,
  onChunk,
  onRequest,
  restored = null,
  saveKey = storeKey,
  makeClient = hostClient,
  history = null,
}: ChatOptions) {
  let client = firstClient
  let apiKey = firstKey
  const conversation = reactive<ShownMessage[]>([])
  const messageText = ref(restored?.text ?? '')
  /** Pictures attached to the message being typed. */
  const attachments = ref<ImageAttachment[]>(restored?.images ? [...restored.images] : [])
  const busy = ref(false)
  const stopRequested = ref(false)
  const copyLabel = ref('Copy')
  const notice = ref<SendNotice | null>(null)
  /** Gives up the request of the send under way while it still waits for its answer. */
  let waiting: AbortController | null = null
  /** The message receiving chunks, if any. */
  const streamingId = ref<number | null>(null)
  let nextId = 0
  let copiedTimer: ReturnType<typeof setTimeout> | undefined

  function addMessage(role: ChatMessage['role'], content: string, images?: ImageAttachment[]): ShownMessage {
    conversation.push({ id: nextId++, role, content, ...(images?.length ? { images: markRaw([...images]) } : {}) })
    return conversation[conversation.length - 1]
  }
  for (const m of restored?.messages ?? []) addMessage(m.role, m.content, m.images)
  if (restored?.notice) notice.value = { ...restored.notice }

  async function send() {
    if (busy.value) return
    // Nothing the user wrote or attached: no request to a provider that may charge for it.
    if (messageText.value.trim() === '' && attachments.value.length === 0) return
    busy.value = true
    const prompt = currentAssistant.assistant?.prompt ?? ''
    const added: ChatMessage[] = []
    if (conversation.length === 0 && prompt !== '') added.push(addMessage('system', prompt))
    added.push(addMessage('user', messageText.value, attachments.value))
    messageText.value = ''
    attachments.value = []
    // The history keeps the text and a mark where each picture was, never the picture.
    history?.saver.sent(
      added.map((m) => ({ role: m.role, content: plainText(m) })),
      history.meta(),
    )
    await exchange()
  }

  /**
   * Sends the conversation again as it stood when the failed send started (its failed reply
   * was taken out when it failed); adds no message.
   */
  async function retry() {
    if (busy.value || conversation.length === 0) return
    busy.value = true
    await exchange()
  }

  /** The key typed into a key notice: stored, then the failed send tried again with it. */
  async function saveKeyAndRetry(key: string) {
    if (busy.value) return
    const kept = notice.value
    try {
      await saveKey(key.trim())
    } catch (e) {
      console.error(e)
      notice.value = { text: 'Could not save the API key: ' + errorText(e), keyProblem: true }
      return
    }
    apiKey = key.trim()
    client = makeClient(apiKey)
    if (kept) await retry()
  }

  /** Asks for and reads one reply to the whole conversation; `busy` is already set. */
  async function exchange() {
    notice.value = null
    let stream: ChunkStream | undefined
    let reply: ShownMessage | undefined
    let withImages = false
    const controller = new AbortController()
    waiting = controller
    try {
      // A snapshot: retries must send the same request even if "Clear" empties the list.
      const request = conversation.map(({ role, content, images }) => ({ role, content, ...(images ? { images } : {}) }))
      withImages = request.some((m) => m.images?.length)
      const asked = client.streamChatCompletion(request, currentAssistant.gptModel, {
        signal: controller.signal,
      })
      onRequest?.()
      stream = await asked
      waiting = null
      reply = addMessage('assistant', '')
      const pieces = markRaw<string[]>([])
      reply.pieces = pieces
      streamingId.value = reply.id
      history?.saver.replyStarted(history.meta())
      await readReply(stream, {
        // Emptied by "Clear": this reply is no longer wanted.
        wanted: () => conversation.length > 0,
        append: async (text) => {
          pieces.push(text)
          const last = conversation[conversation.length - 1]
          last.content += text
          if (last === reply) history?.saver.replyGrew(last.content)
          await onChunk?.()
        },
        stopped: () => stopRequested.value,
      })
    } catch (e) {
      // Cancels the exchange if the failure was ours rather than the stream's.
      stream?.close()
      // Given up with "Stop": what the user asked for, not a failure.
      if (!(controller.signal.aborted && isAbort(e))) {
        console.error(e)
        // The reply that failed is dropped, whole or partial: what a retry sends is the
        // conversation as it stood when this send started, and the view shows just that.
        const failed = conversation.findIndex((m) => m.id === streamingId.value)
        if (failed >= 0) conversation.splice(failed, 1)
        // The history drops it as well, so it holds what the chat shows.
        if (reply) history?.saver.replyFailed()
        const shown = await noticeFor(e, apiKey, providerAddress, withImages)
        // "Clear" while the notice was being worded: nothing is left to retry.
        if (conversation.length > 0) notice.value = shown
      }
    } finally {
      // Finished, stopped or cut by "Clear": saved as far as it came (a failed one is gone).
      if (reply) history?.saver.replyEnded(reply.content)
      waiting = null
      stopRequested.value = false
      busy.value = false
      streamingId.value = null
      // The pieces are the text over again; the view reads the whole text once at the end.
      if (reply) delete reply.pieces
    }
  }

  function stop() {
    stopRequested.value = true
    // Still waiting for the answer: give the request up now rather than at its first chunk,
    // which a provider that never answers would never send.
    waiting?.abort()
  }

  async function copy() {
    copyLabel.value = 'Copy'
    const text = conversation.map((m) => plainText(m) + '\n').join('')
    try {
      await writeClipboard(text)
    } catch (e) {
      console.error(e)
      return
    }
    copyLabel.value = 'Copied'
    copiedTimer = setTimeout(() => {
      copyLabel.value = 'Copy'
    }, COPIED_MS)
  }

  function clear() {
    conversation.splice(0)
    notice.value = null
    history?.saver.startNew()
  }

  onScopeDispose(() => clearTimeout(copiedTimer))

  return {
    conversation,
    messageText,
    attachments,
    busy,
    streamingId,
    copyLabel,
    notice,
    send,
    retry,
    saveKeyAndRetry,
    stop,
    copy,
    clear,
  }
}
