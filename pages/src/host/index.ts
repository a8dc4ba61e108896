// Typed host operations. Every function is asynchronous and rejects with the host's
// plain error text.
import { invoke, registerCallback, unregisterCallback, windowLabel } from './bridge'

export { setHostRequest, registerCallback, dispatchCallback, windowLabel } from './bridge'

/** Base directory for every file operation: the per-user application-data folder. */
const APP_DATA = 'AppData'

export const createDirectory = (path: string, recursive: boolean) =>
  invoke<null>('createDirectory', { path, baseDir: APP_DATA, recursive })

export const pathExists = (path: string) => invoke<boolean>('pathExists', { path, baseDir: APP_DATA })

export const readFileText = (path: string) =>
  invoke<string>('readFileText', { path, baseDir: APP_DATA })

export const writeFileContents = (path: string, contents: Uint8Array) =>
  invoke<null>('writeFileContents', { path, contents: Array.from(contents), baseDir: APP_DATA })

export const showWindow = (label: string = windowLabel()) => invoke<null>('showWindow', { label })

export const hideWindow = (label: string = windowLabel()) => invoke<null>('hideWindow', { label })

export const focusWindow = (label: string = windowLabel()) => invoke<null>('focusWindow', { label })

export const appVersion = () => invoke<string>('appVersion')

export const writeClipboardText = (text: string) => invoke<null>('writeClipboardText', { text })

/**
 * The picture on the system clipboard (PNG, JPEG, WebP or GIF, checked by the host), or null
 * when there is none: the engine's paste event carries no picture.
 */
export const readClipboardImage = () => invoke<{ type: string; base64: string } | null>('readClipboardImage')

export const openLink = (url: string) => invoke<null>('openLink', { url })

export const loadApiKey = () => invoke<string>('loadApiKey')

export const storeApiKey = (key: string) => invoke<null>('storeApiKey', { key })

/**
 * The provider's API root in force: keys.json's "baseUrl", else OPENAI_BASE_URL, else
 * OpenAI's. For showing; requests go through the host (providerTransport).
 */
export const providerBaseUrl = () => invoke<string>('providerBaseUrl')

/** How the shortcut works on this desktop; see the settings page. */
export interface ShortcutWay {
  mode: 'x11' | 'portal' | 'none'
  toggleCommand: string
  /** The same for "Ask about selection". */
  askCommand: string
}
export const globalShortcutWay = () => invoke<ShortcutWay>('globalShortcutWay')

/** The provider's API root when keys.json names none: OPENAI_BASE_URL, else OpenAI's. */
export const providerDefaultBaseUrl = () => invoke<string>('providerDefaultBaseUrl')

/** Path of our own origin under which the host sends requests on to the provider. */
export const PROVIDER_BASE = '/_provider'
/** The host's mark on an answer that had no body at all. */
const NO_BODY_HEADER = 'x-marlune-no-body'

/** The host's name for a streamed reply, for reporting how much of it the page has taken. */
const STREAM_HEADER = 'x-marlune-stream'
/**
 * How often the page reports what it has taken. The host reads a few MB ahead of the last
 * report, so reports come well before it waits for one; a chat reply of a few KB sends none.
 */
const TAKEN_REPORT_BYTES = 256 * 1024

/**
 * The reply's body as the caller reads it, reporting to the host how much has been taken.
 * Pulled only when the caller reads, so what the caller leaves unread stays upstream.
 */
function reportingTaken(body: ReadableStream<Uint8Array>, stream: number): ReadableStream<Uint8Array> {
  const reader = body.getReader()
  let taken = 0
  let reported = 0
  return new ReadableStream<Uint8Array>(
    {
      async pull(controller) {
        const { done, value } = await reader.read()
        if (done) {
          controller.close()
          return
        }
        taken += value.byteLength
        if (taken - reported >= TAKEN_REPORT_BYTES) {
          reported = taken
          invoke<null>('providerReply.taken', { stream, bytes: taken }).catch((e) => console.error(e))
        }
        controller.enqueue(value)
      },
      cancel: (reason) => reader.cancel(reason),
    },
    { highWaterMark: 0 },
  )
}

/**
 * fetch for provider requests made through the host. The web view gives every answer of
 * ours a body stream, even an empty one; an answer the host marks as body-less comes back
 * here as a Response with no body, as it was on the wire. A streamed reply's body reports
 * what the caller has read, so the host never buffers more than a few MB of it.
 */
export async function providerFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const response = await fetch(input, init)
  const headers = new Headers(response.headers)
  const init2 = (body: ReadableStream<Uint8Array> | null) =>
    new Response(body, { status: response.status, statusText: response.statusText, headers })
  if (response.headers.has(NO_BODY_HEADER)) {
    headers.delete(NO_BODY_HEADER)
    response.body?.cancel().catch(() => {})
    return init2(null)
  }
  const stream = Number(response.headers.get(STREAM_HEADER))
  if (!response.body || !Number.isSafeInteger(stream) || stream <= 0) return response
  headers.delete(STREAM_HEADER)
  return init2(reportingTaken(response.body, stream))
}

/**
 * After the user clicked a remote image: the host fetches it (image types only) and serves
 * it from our own origin. Answers the path to put in the image's src.
 */
export const allowClickedImage = (url: string) => invoke<string>('clickedImage.allow', { url })

/** Options for a CompletionClient whose requests go through the host. */
export const providerTransport = { baseURL: PROVIDER_BASE, fetch: providerFetch }

// Global shortcut service.
// Page functions handed to the host for shortcut presses; dropped once the host has
// forgotten every shortcut, so re-registering does not pile them up.
const shortcutCallbacks = new Set<number>()

export const registerGlobalShortcut = async (
  shortcut: string,
  handler: (shortcut: string) => void,
): Promise<null> => {
  const id = registerCallback((payload) => handler(String(payload)))
  shortcutCallbacks.add(id)
  try {
    return await invoke<null>('registerGlobalShortcut', { shortcut, handler: id })
  } catch (e) {
    shortcutCallbacks.delete(id)
    unregisterCallback(id)
    throw e
  }
}

export const isGlobalShortcutRegistered = (shortcut: string) =>
  invoke<boolean>('isGlobalShortcutRegistered', { shortcut })

export const unregisterAllGlobalShortcuts = async (): Promise<null> => {
  await invoke<null>('unregisterAllGlobalShortcuts')
  for (const id of shortcutCallbacks) unregisterCallback(id)
  shortcutCallbacks.clear()
  return null
}

// "Ask about selection" (services/ask.ts). The host answers its shortcut itself.
/** Makes `shortcut` the ask shortcut; blank removes it. On failure the old one stays. */
export const setAskShortcut = (shortcut: string) => invoke<null>('askShortcut.set', { shortcut })
/** Registers the page function the host calls with each ask (null: take it with takeAsk). */
export const listenForAsks = (handler: (ask: unknown) => void) =>
  invoke<null>('ask.listen', { handler: registerCallback((ask) => handler(ask)) })
/** What the user asked about, once per ask: the text ("" for none), as the host read it. */
export interface Ask {
  text: string
  /** The selection was longer than `limit` bytes; `text` is its beginning. */
  cut: boolean
  limit: number
  /** When the host showed the window for it (wall-clock milliseconds). */
  shownAt: number
  /** How long the host held the window back while it read the selection (milliseconds). */
  heldBack: number
}
export const takeAsk = () => invoke<Ask | null>('ask.take')

// The page's state across the end of its web process while the window is hidden
// (services/pageState.ts).
/** Registers the page function the host calls to ask for the state before it ends the page. */
export const listenForPageState = (handler: () => void) =>
  invoke<null>('pageState.listen', { handler: registerCallback(() => handler()) })
/** The answer: `releasable` false keeps the page as it is for now; `state` comes back later. */
export const keepPageState = (releasable: boolean, state: unknown) =>
  invoke<null>('pageState.keep', { releasable, state })
/** For the page loaded again: the kept state once, else null. */
export const takePageState = () => invoke<{ state: unknown; toChat: boolean } | null>('pageState.take')
/** The page loaded again has painted its state: the host drops the picture it showed. */
export const pageStateShown = () => invoke<null>('pageState.shown')

// Launch-at-login service.
export const isLaunchAtLoginEnabled = () => invoke<boolean>('isLaunchAtLoginEnabled')
export const enableLaunchAtLogin = () => invoke<null>('enableLaunchAtLogin')
export const disableLaunchAtLogin = () => invoke<null>('disableLaunchAtLogin')

// SQL access layer.
export type SqlValue = null | string | number | boolean | unknown[] | Record<string, unknown>
export type SqlRow = Record<string, unknown>

export const sqlLoad = (db: string) => invoke<string>('sql.load', { db })
export const sqlExecute = (db: string, query: string, values: SqlValue[] = []) =>
  invoke<[number, number]>('sql.execute', { db, query, values })
export const sqlSelect = <T = SqlRow>(db: string, query: string, values: SqlValue[] = []) =>
  invoke<T[]>('sql.select', { db, query, values })
export const sqlClose = (db?: string) => invoke<boolean>('sql.close', db ? { db } : {})
