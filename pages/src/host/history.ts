// Typed operations of the conversation history the host keeps (the host owns the file;
// the pages never send it SQL). Every function rejects with the host's plain error text.
import { invoke } from './bridge'

export type Role = 'system' | 'user' | 'assistant'

/** The assistant and model in force when a message is written. */
export interface HistoryMeta {
  assistantId: string
  assistantName: string
  model: string
}

export interface NewMessage {
  role: Role
  content: string
  complete?: boolean
}

export interface ConversationSummary {
  id: number
  title: string
  assistantId: string
  assistantName: string
  model: string
  createdAt: number
  updatedAt: number
  messageCount: number
}

export interface Cursor {
  updatedAt: number
  id: number
}

export interface HistoryPage {
  items: ConversationSummary[]
  next: Cursor | null
}

/** A piece of a search result's text; `mark` is true for the words that matched. */
export interface SnippetPart {
  text: string
  mark: boolean
}

export interface SearchResult {
  messageId: number
  conversationId: number
  role: Role
  title: string
  updatedAt: number
  snippet: SnippetPart[]
}

export interface StoredMessage {
  id: number
  role: Role
  content: string
  assistantId: string
  assistantName: string
  model: string
  complete: boolean
  createdAt: number
  updatedAt: number
}

export interface Conversation extends Omit<ConversationSummary, 'messageCount'> {
  messages: StoredMessage[]
}

export interface HistoryStatus {
  exists: boolean
  available: boolean
  problem: string | null
}

export const historyStatus = () => invoke<HistoryStatus>('history.status')

export const appendHistory = (conversationId: number | null, messages: NewMessage[], meta: HistoryMeta) =>
  invoke<{ conversationId: number; messageIds: number[] }>('history.append', {
    conversationId,
    messages,
    ...meta,
  })

export const updateHistoryReply = (messageId: number, content: string, complete: boolean) =>
  invoke<null>('history.update', { messageId, content, complete })

/** Takes out a reply that failed before it ended (never a finished one). */
export const dropHistoryReply = (messageId: number) => invoke<null>('history.dropReply', { messageId })

export const listHistory = (limit: number, before: Cursor | null = null) =>
  invoke<HistoryPage>('history.list', { limit, before })

export const searchHistory = (query: string, limit = 50) =>
  invoke<SearchResult[]>('history.search', { query, limit })

export const openConversation = (id: number) => invoke<Conversation>('history.open', { id })

export const deleteConversation = (id: number) => invoke<boolean>('history.delete', { id })

export const deleteAllHistory = () => invoke<null>('history.deleteAll')

/** The host asks the user for a file; `saved` is false when they cancelled. */
export const exportConversation = (id: number) => invoke<{ saved: boolean }>('history.export', { id })

/** The host asks the user for a folder and writes one Markdown file per conversation. */
export const exportAllHistory = () => invoke<{ saved: number; cancelled?: boolean }>('history.exportAll')
