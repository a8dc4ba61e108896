// When the window has been hidden for a long while, the host ends this page's web process to
// give its memory back, and loads the page again on the next summon while it shows a picture
// of the last frame. Before it ends the page it asks for the state to bring back: the route
// and, on the chat, the conversation, the message text and the model being typed. The page
// loaded again takes it back before its first paint. The host keeps it in memory only.
// Pictures go with it: the chat bounds what they weigh, so they always fit what the host keeps.
import { inject, type InjectionKey } from 'vue'
import type { Router } from 'vue-router'
import { keepPageState, listenForPageState, pageStateShown, takePageState } from '@/host'
import { isImageDataUrl } from '@/lib/attachments'
import type { ChatMessage, ImageAttachment, SendNotice } from '@/lib/chat'

export interface ChatState {
  messages: ChatMessage[]
  /** The message box's text and its selection (the caret when both ends are equal). */
  text: string
  /** Pictures attached to the message being typed. */
  images?: ImageAttachment[]
  selection: [number, number] | null
  typedModel: string
  notice: SendNotice | null
  /** The message list's scroll offset; null when it was at the bottom. */
  scroll: number | null
  /** The conversation's id in the history, when it is kept there. */
  conversationId?: number | null
}

export interface PageState {
  route: string
  chat: ChatState | null
}

// The chat view while it is shown: its state, and whether a reply is under way.
interface ChatSource {
  save: () => ChatState
  busy: () => boolean
}

const isString = (v: unknown): v is string => typeof v === 'string'
const ROLES = ['system', 'user', 'assistant']

/** Pictures as this page wrote them (data URLs of our image types), or null. */
function readImages(v: unknown): ImageAttachment[] | null {
  if (!Array.isArray(v)) return null
  const images = v.map((i: { url?: unknown } | null) => (i && isImageDataUrl(i.url) ? { url: i.url } : null))
  return images.every((i) => i !== null) ? (images as ImageAttachment[]) : null
}

function readChat(v: unknown): ChatState | null {
  if (!v || typeof v !== 'object') return null
  const c = v as Record<string, unknown>
  if (!Array.isArray(c.messages) || !isString(c.text) || !isString(c.typedModel)) return null
  const messages = c.messages.filter(
    (m): m is ChatMessage =>
      !!m && ROLES.includes(m.role) && isString(m.content) && (m.images === undefined || readImages(m.images) !== null),
  )
  if (messages.length !== c.messages.length) return null
  const images = c.images === undefined ? [] : readImages(c.images)
  if (images === null) return null
  const sel = c.selection
  const selection =
    Array.isArray(sel) && sel.length === 2 && sel.every((n) => Number.isInteger(n) && n >= 0)
      ? ([sel[0], sel[1]] as [number, number])
      : null
  const n = c.notice as Record<string, unknown> | null | undefined
  const notice = n && isString(n.text) ? { text: n.text, keyProblem: n.keyProblem === true } : null
  const scroll = typeof c.scroll === 'number' && c.scroll >= 0 ? c.scroll : null
  const chat: ChatState = {
    messages: messages.map(({ role, content, images: pictures }) => ({
      role,
      content,
      ...(pictures?.length ? { images: readImages(pictures)! } : {}),
    })),
    text: c.text,
    selection,
    typedModel: c.typedModel,
    notice,
    scroll,
  }
  if (images.length > 0) chat.images = images
  // Kept only when the page that wrote it was saving to the history.
  if (Number.isSafeInteger(c.conversationId) && (c.conversationId as number) > 0) chat.conversationId = c.conversationId as number
  return chat
}

/** The kept state as the host gives it back, or null when it is not one this page wrote. */
export function readPageState(v: unknown): PageState | null {
  if (!v || typeof v !== 'object') return null
  const s = v as Record<string, unknown>
  if (!isString(s.route) || !s.route.startsWith('/')) return null
  return { route: s.route, chat: s.chat == null ? null : readChat(s.chat) }
}

/**
 * The page's side of being ended while hidden and loaded again: one per page, created where
 * the app is (main.ts) and provided to the views; a test makes a fresh one.
 */
export function createPageState() {
  let chat: ChatSource | null = null
  const holds = new Set<() => boolean>()
  let restoredChat: ChatState | null = null
  let restoredPage = false
  let announced = false
  let painted = false
  const afterShown: (() => void)[] = []

  /** The chat view offers its state while it is shown; call the result when it goes. */
  function provideChatState(source: ChatSource): () => void {
    chat = source
    return () => {
      if (chat === source) chat = null
    }
  }

  /**
   * A part of the page whose state cannot be brought back (unsaved input in a form, an open
   * dialog) keeps the page from being ended while `pending()` is true; call the result when
   * the part goes.
   */
  function holdRelease(pending: () => boolean): () => void {
    holds.add(pending)
    return () => holds.delete(pending)
  }

  /** What the page answers the host: whether it may go now, and what to bring back. */
  function currentState(route: string): { releasable: boolean; state: PageState | null } {
    if ([...holds].some((pending) => pending()) || chat?.busy()) return { releasable: false, state: null }
    return { releasable: true, state: { route, chat: chat?.save() ?? null } }
  }

  /**
   * Takes back the state the host kept, if this page is one loaded again. Resolves with the
   * route to open (the chat when the user summoned it with the shortcut) and whether the
   * message box should get the focus; null when the page starts afresh. The chat view then
   * takes its part with takeRestoredChat(). Never rejects: without its state the page just
   * starts afresh.
   */
  async function takeKeptState(): Promise<{ route: string; toChat: boolean } | null> {
    let kept: Awaited<ReturnType<typeof takePageState>>
    try {
      kept = await takePageState()
    } catch (e) {
      console.error('The state of the page could not be taken back:', e)
      return null
    }
    const state = readPageState(kept?.state)
    if (!kept || !state) return null
    restoredPage = true
    const toChat = kept.toChat === true
    // The conversation lives in the chat view only: it comes back when the chat does.
    const chatRoute = state.route === '/'
    restoredChat = chatRoute || toChat ? state.chat : null
    return { route: toChat ? '/' : state.route, toChat }
  }

  /** The chat's part of the kept state, once; null on a page that started afresh. */
  function takeRestoredChat(): ChatState | null {
    const c = restoredChat
    restoredChat = null
    return c
  }

  /** Answers the host's "your state?" from now on. Never rejects. */
  async function listenForRelease(router: Pick<Router, 'currentRoute'>): Promise<void> {
    try {
      await listenForPageState(() => {
        const { releasable, state } = currentState(router.currentRoute.value.fullPath)
        keepPageState(releasable, state).catch((e: unknown) => console.error(e))
      })
    } catch (e) {
      console.error('The page cannot be ended while hidden:', e)
    }
  }

  /**
   * The page has painted what it shows first: a page loaded again tells the host, which
   * drops the picture it showed meanwhile. Once per page; later calls do nothing.
   */
  function pageShown(): void {
    if (announced) return
    announced = true
    if (!restoredPage) return
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        // Read by the benchmarks: the page loaded again is painted and takes typing.
        console.info('marlune:restored')
        pageStateShown().catch((e: unknown) => console.error(e))
        painted = true
        for (const run of afterShown.splice(0)) run()
      }),
    )
  }

  /** Runs `work` once a page loaded again has been painted (see pageShown). */
  function whenShown(work: () => void): void {
    if (painted) work()
    else afterShown.push(work)
  }

  return {
    provideChatState,
    holdRelease,
    currentState,
    takeKeptState,
    whenShown,
    takeRestoredChat,
    listenForRelease,
    pageShown,
  }
}

export type PageStateKeeper = ReturnType<typeof createPageState>

export const PAGE_STATE: InjectionKey<PageStateKeeper> = Symbol('pageState')

/** The page's state keeper, as main.ts (or a test) provided it. */
export function usePageState(): PageStateKeeper {
  const keeper = inject(PAGE_STATE)
  if (!keeper) throw new Error('No page state was provided')
  return keeper
}
