import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { useChat, type ChatClient } from '@/composables/useChat'
import { setHostRequest } from '@/host/bridge'
import { appendHistory, dropHistoryReply, updateHistoryReply, type HistoryMeta, type NewMessage } from '@/host/history'
import type { ChunkStream } from '@/lib/completion'
import { ConversationSaver, SAVE_INTERVAL_MS, type HistoryWriter } from '@/lib/historySaver'
import { readPageState } from '@/services/pageState'
import { setAssistant } from '@/stores/currentAssistant'
import { bot } from './support/fixtures'
import { recordingHost } from './support/recordingHost'

const META: HistoryMeta = { assistantId: 'a-1', assistantName: 'ChatGPT', model: 'gpt-4' }

/** A writer that records every call and answers with growing ids, like the host. */
function recordingWriter(failWith: string | null = null) {
  const calls: string[] = []
  let nextMessage = 1
  let nextConversation = 1
  const writer: HistoryWriter = {
    append: async (conversationId: number | null, messages: NewMessage[]) => {
      if (failWith) throw failWith
      const id = conversationId ?? nextConversation++
      const ids = messages.map(() => nextMessage++)
      calls.push(`append c${conversationId ?? 'new'} ${messages.map((m) => `${m.role}:${m.content}`).join(',')} -> c${id} m${ids}`)
      return { conversationId: id, messageIds: ids }
    },
    update: async (messageId: number, content: string, complete: boolean) => {
      if (failWith) throw failWith
      calls.push(`update m${messageId} ${JSON.stringify(content)}${complete ? ' done' : ''}`)
      return null
    },
    drop: async (messageId: number) => {
      if (failWith) throw failWith
      calls.push(`drop m${messageId}`)
      return null
    },
  }
  return { writer, calls }
}

describe('ConversationSaver', () => {
  let clock = 0
  beforeEach(() => {
    vi.useFakeTimers()
    clock = 0
  })
  afterEach(() => vi.useRealTimers())

  const advance = async (ms: number) => {
    clock += ms
    await vi.advanceTimersByTimeAsync(ms)
  }

  it('saves the question at once and a streamed reply at most every 2 s and at its end', async () => {
    const { writer, calls } = recordingWriter()
    const saver = new ConversationSaver({ writer, onProblem: () => {}, now: () => clock })
    saver.sent([{ role: 'system', content: 'Be brief' }, { role: 'user', content: 'Hi' }], META)
    saver.replyStarted(META)
    let text = ''
    // A chunk every 100 ms for 4.5 s.
    for (let i = 0; i < 45; i++) {
      text += `${i} `
      saver.replyGrew(text)
      await advance(100)
    }
    saver.replyEnded(text + 'end')
    await saver.settled()
    expect(calls[0]).toBe('append cnew system:Be brief,user:Hi -> c1 m1,2')
    expect(calls[1]).toBe('append c1 assistant: -> c1 m3')
    const updates = calls.slice(2)
    // Two in-between writes (at 2 s and 4 s) and the last one.
    expect(updates.length).toBe(3)
    expect(updates.at(-1)).toBe(`update m3 ${JSON.stringify(text + 'end')} done`)
    expect(updates[0]).toMatch(/^update m3 "0 1 .* 19 "$/)
    expect(updates[1]).toMatch(/^update m3 "0 1 .* 39 "$/)
    expect(SAVE_INTERVAL_MS).toBe(2000)

    // Continuing appends to the same conversation; "Clear" starts a new one.
    saver.sent([{ role: 'user', content: 'More' }], META)
    saver.startNew()
    saver.sent([{ role: 'user', content: 'Other' }], META)
    await saver.settled()
    expect(calls.slice(-2)).toEqual(['append c1 user:More -> c1 m4', 'append cnew user:Other -> c2 m5'])
  })

  it('writes a reply cut short before its first interval, and a new reply ends the old one', async () => {
    const { writer, calls } = recordingWriter()
    const saver = new ConversationSaver({ writer, onProblem: () => {}, conversationId: 7, now: () => clock })
    saver.replyStarted(META)
    saver.replyGrew('partial')
    saver.replyStarted(META)
    saver.replyGrew('second')
    await advance(SAVE_INTERVAL_MS)
    await saver.settled()
    expect(calls).toEqual([
      'append c7 assistant: -> c7 m1',
      'update m1 "partial" done',
      'append c7 assistant: -> c7 m2',
      'update m2 "second"',
    ])
  })

  it('takes a failed reply out again, whatever of it was written, and writes nothing of it after', async () => {
    const { writer, calls } = recordingWriter()
    const saver = new ConversationSaver({ writer, onProblem: () => {}, conversationId: 3, now: () => clock })
    saver.replyStarted(META)
    saver.replyGrew('half')
    await advance(SAVE_INTERVAL_MS)
    saver.replyGrew('half a reply')
    saver.replyFailed()
    // The end of the failed send, and a pending interval: neither writes it again.
    saver.replyEnded('half a reply')
    await advance(SAVE_INTERVAL_MS * 2)
    // Failed before the host had added it: nothing to take out.
    const failing = new ConversationSaver({ writer: { ...writer, append: async () => Promise.reject('disk full') }, onProblem: () => {} })
    failing.replyStarted(META)
    failing.replyFailed()
    await Promise.all([saver.settled(), failing.settled()])
    expect(calls).toEqual(['append c3 assistant: -> c3 m1', 'update m1 "half"', 'drop m1'])
  })

  it('reports each failure once and keeps the chat going', async () => {
    const { writer } = recordingWriter('the history file /x/history.db could not be read; it was moved to /x/y.db')
    const problems: string[] = []
    const saver = new ConversationSaver({ writer, onProblem: (t) => problems.push(t), now: () => clock })
    saver.sent([{ role: 'user', content: 'Hi' }], META)
    saver.replyStarted(META)
    saver.replyGrew('x')
    saver.replyEnded()
    saver.sent([{ role: 'user', content: 'Again' }], META)
    await saver.settled()
    expect(problems).toEqual(['the history file /x/history.db could not be read; it was moved to /x/y.db'])
  })
})

describe('the chat saving through the history commands', () => {
  /** A host keeping conversations in memory the way the history commands answer. */
  function historyHost() {
    const conversations = new Map<number, { role: string; content: string; complete: boolean; id: number }[]>()
    let nextId = 1
    const host = recordingHost({
      'history.append': (a) => {
        const id = (a.conversationId as number | null) ?? conversations.size + 1
        if (!conversations.has(id)) conversations.set(id, [])
        const ids: number[] = []
        for (const m of a.messages as NewMessage[]) {
          ids.push(nextId)
          conversations.get(id)!.push({ role: m.role, content: m.content, complete: m.complete ?? true, id: nextId++ })
        }
        return { conversationId: id, messageIds: ids }
      },
      'history.update': (a) => {
        for (const list of conversations.values()) {
          const m = list.find((x) => x.id === a.messageId)
          if (m) Object.assign(m, { content: a.content, complete: a.complete })
        }
        return null
      },
      'history.dropReply': (a) => {
        for (const list of conversations.values()) {
          const at = list.findIndex((x) => x.id === a.messageId)
          if (at < 0) continue
          if (list[at].role !== 'assistant' || list[at].complete) throw 'only an unfinished reply can be dropped'
          list.splice(at, 1)
        }
        return null
      },
    })
    const shown = () => [...conversations.entries()].map(([id, list]) => [id, list.map((m) => `${m.role}:${m.content}${m.complete ? '' : '…'}`)])
    return { host, shown }
  }

  function replyOf(...texts: string[]): ChunkStream {
    const chunks = texts.map((content) => ({ choices: [{ delta: { content } }] }))
    const stream = {
      async next(): Promise<IteratorResult<unknown>> {
        const value = chunks.shift()
        return value === undefined ? { done: true, value: undefined } : { done: false, value }
      },
      close() {},
      [Symbol.asyncIterator]() {
        return stream
      },
    }
    return stream
  }

  /** A reply that breaks after its chunks. */
  function brokenReplyOf(...texts: string[]): ChunkStream {
    const stream = replyOf(...texts)
    const next = stream.next.bind(stream)
    stream.next = async () => {
      const out = await next()
      if (out.done) throw new Error('the connection broke')
      return out
    }
    return stream
  }

  const clientOf = (...answers: ChunkStream[]): ChatClient => ({
    streamChatCompletion: async () => answers.shift()!,
  })

  afterEach(() => setHostRequest(null))

  it('saves each send, its reply, continues a conversation and starts a new one at "Clear"', async () => {
    setAssistant(bot('Poet', 'g-poet', { prompt: 'Answer in verse' }))
    const { shown } = historyHost()
    const saver = new ConversationSaver({
      writer: { append: appendHistory, update: updateHistoryReply, drop: dropHistoryReply },
      onProblem: () => {},
    })
    const scope = effectScope()
    const chat = scope.run(() =>
      useChat({
        client: clientOf(replyOf('Roses ', 'are red'), replyOf('Violets'), replyOf('Blue')),
        writeClipboard: async () => {},
        history: { saver, meta: () => META },
      }),
    )!
    chat.messageText.value = 'A poem'
    await chat.send()
    chat.messageText.value = 'More'
    await chat.send()
    chat.clear()
    chat.messageText.value = 'Other'
    await chat.send()
    await saver.settled()
    expect(shown()).toEqual([
      [1, ['system:Answer in verse', 'user:A poem', 'assistant:Roses are red', 'user:More', 'assistant:Violets']],
      [2, ['system:Answer in verse', 'user:Other', 'assistant:Blue']],
    ])
    scope.stop()
  })

  it('holds what the chat shows after a reply breaks half-way and Retry asks again', async () => {
    setAssistant(bot('Poet', 'g-poet', { prompt: '' }))
    const { shown } = historyHost()
    const saver = new ConversationSaver({
      writer: { append: appendHistory, update: updateHistoryReply, drop: dropHistoryReply },
      onProblem: (t) => expect.fail(t),
    })
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const scope = effectScope()
    const chat = scope.run(() =>
      useChat({
        client: clientOf(brokenReplyOf('Roses ', 'are'), replyOf('Roses are red')),
        writeClipboard: async () => {},
        history: { saver, meta: () => META },
      }),
    )!
    chat.messageText.value = 'A poem'
    await chat.send()
    await saver.settled()
    expect(chat.notice.value).not.toBeNull()
    expect(shown()).toEqual([[1, ['user:A poem']]])
    await chat.retry()
    await saver.settled()
    expect(chat.conversation.map((m) => `${m.role}:${m.content}`)).toEqual(['user:A poem', 'assistant:Roses are red'])
    expect(shown()).toEqual([[1, ['user:A poem', 'assistant:Roses are red']]])
    scope.stop()
    error.mockRestore()
  })
})

describe('a page loaded again after the host ended it', () => {
  it.each([
    { kept: 7, back: 7 },
    { kept: -1, back: undefined },
    { kept: '7', back: undefined },
    { kept: 1.5, back: undefined },
  ])('goes on saving to the conversation it kept: $kept', ({ kept, back }) => {
    const chat = { messages: [{ role: 'user', content: 'Hi' }], text: '', selection: null, typedModel: '', notice: null, scroll: null, conversationId: kept }
    expect(readPageState({ route: '/', chat })?.chat?.conversationId).toBe(back)
  })
})
