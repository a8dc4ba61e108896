// The conversation of the chat view: the messages, the message being typed and the
// exchange with the provider. Collaborators come in as arguments so that a test can hand
// in a fake client and clipboard.
import { onScopeDispose, reactive, ref } from 'vue'
import { providerTransport } from '@/host'
import { CompletionClient, type ChatMessage, type ChunkStream } from '@/lib/completion'
import { readReply } from '@/lib/reply'
import { AssistantDatabase, type Assistant } from '@/stores/assistants'
import { currentAssistant, init as initCurrentAssistant } from '@/stores/currentAssistant'
import { SettingsStore } from '@/stores/settings'

/** A message as shown: the id keeps each box (and its rendered Markdown) stable. */
export interface ShownMessage extends ChatMessage {
  id: number
}

const COPIED_MS = 250

/** What the chat view needs before it can show anything; fails when any part fails. */
export async function loadChat(): Promise<{ assistants: Assistant[]; client: CompletionClient }> {
  await initCurrentAssistant()
  const assistants = await AssistantDatabase.getAssistants()
  const settings = await SettingsStore.read()
  const apiKey = typeof settings.apiKey === 'string' ? settings.apiKey : ''
  // The host sends the requests on to the provider it is configured for.
  return { assistants, client: new CompletionClient(apiKey, providerTransport) }
}

export interface ChatOptions {
  client: Pick<CompletionClient, 'streamChatCompletion'>
  writeClipboard: (text: string) => Promise<unknown>
  /** Runs after each chunk has been added (the view scrolls to the bottom). */
  onChunk?: () => void | Promise<void>
}

export function useChat({ client, writeClipboard, onChunk }: ChatOptions) {
  const conversation = reactive<ShownMessage[]>([])
  const messageText = ref('')
  const busy = ref(false)
  const stopRequested = ref(false)
  const copyLabel = ref('Copy')
  /** The message receiving chunks, if any. */
  const streamingId = ref<number | null>(null)
  let nextId = 0
  let copiedTimer: ReturnType<typeof setTimeout> | undefined

  function addMessage(role: ChatMessage['role'], content: string): ShownMessage {
    conversation.push({ id: nextId++, role, content })
    return conversation[conversation.length - 1]
  }

  async function send() {
    if (busy.value) return
    // Length only: a lone line break from Enter is a message too.
    if (messageText.value.length === 0) return
    busy.value = true
    let stream: ChunkStream | undefined
    try {
      const prompt = currentAssistant.assistant?.prompt ?? ''
      if (conversation.length === 0 && prompt !== '') addMessage('system', prompt)
      addMessage('user', messageText.value)
      messageText.value = ''

      // A snapshot: retries must send the same request even if "Clear" empties the list.
      const request = conversation.map(({ role, content }) => ({ role, content }))
      stream = await client.streamChatCompletion(request, currentAssistant.gptModel)
      streamingId.value = addMessage('assistant', '').id
      await readReply(stream, {
        // Emptied by "Clear": this reply is no longer wanted.
        wanted: () => conversation.length > 0,
        append: async (text) => {
          conversation[conversation.length - 1].content += text
          await onChunk?.()
        },
        stopped: () => stopRequested.value,
      })
    } catch (e) {
      console.error(e)
      // Cancels the exchange if the failure was ours rather than the stream's.
      stream?.close()
    } finally {
      stopRequested.value = false
      busy.value = false
      streamingId.value = null
    }
  }

  function stop() {
    stopRequested.value = true
  }

  async function copy() {
    copyLabel.value = 'Copy'
    const text = conversation.map((m) => m.content + '\n').join('')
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
  }

  onScopeDispose(() => clearTimeout(copiedTimer))

  return { conversation, messageText, busy, streamingId, copyLabel, send, stop, copy, clear }
}
