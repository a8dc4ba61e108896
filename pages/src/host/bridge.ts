// The only module that knows how requests reach the host.
//
// The host's message handler lives in an isolated script world that only the top
// frame of our own origin gets; a relay there listens for `marlune:invoke` DOM events
// and answers with `marlune:reply`. Payloads cross the world boundary as JSON text.
// Host-to-page calls (a shortcut press) arrive as `marlune:event`.

export type HostRequest = (cmd: string, args: Record<string, unknown>) => Promise<unknown>

interface Pending {
  resolve: (value: unknown) => void
  reject: (reason: string) => void
}

const pending = new Map<number, Pending>()
const callbacks = new Map<number, { fn: (payload: unknown) => void; once: boolean }>()
let listening = false
let override: HostRequest | null = null

/** A 32-bit identifier from the web view's cryptographic random source. */
export function randomId(): number {
  const buf = new Uint32Array(1)
  let id = 0
  do {
    crypto.getRandomValues(buf)
    id = buf[0]
  } while (id === 0 || pending.has(id) || callbacks.has(id))
  return id
}

function detailOf(e: Event): unknown {
  const d = (e as CustomEvent).detail
  try {
    return typeof d === 'string' ? JSON.parse(d) : null
  } catch {
    return null
  }
}

function listen(): void {
  if (listening) return
  listening = true
  document.addEventListener('marlune:reply', (e) => {
    const msg = detailOf(e) as { id?: number; ok?: boolean; value?: unknown; error?: unknown } | null
    if (!msg || typeof msg.id !== 'number') return
    const p = pending.get(msg.id)
    if (!p) return // the page was reloaded or the answer came twice
    pending.delete(msg.id)
    if (msg.ok) p.resolve(msg.value ?? null)
    else p.reject(typeof msg.error === 'string' ? msg.error : String(msg.error))
  })
  document.addEventListener('marlune:event', (e) => {
    const msg = detailOf(e) as { callback?: number; payload?: unknown } | null
    if (!msg || typeof msg.callback !== 'number') return
    dispatchCallback(msg.callback, msg.payload)
  })
}

/** Sends one request to the host. Rejects with the host's error text, unchanged. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  if (override) return override(cmd, args) as Promise<T>
  listen()
  return new Promise<T>((resolve, reject) => {
    const id = randomId()
    let detail: string
    try {
      // The id goes first: the relay reads it from the text even when it cannot read the rest.
      detail = JSON.stringify({ id, cmd, args })
    } catch (e) {
      reject(`malformed bridge request: ${e instanceof Error ? e.message : String(e)}`)
      return
    }
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject })
    document.dispatchEvent(new CustomEvent('marlune:invoke', { detail }))
  })
}

/**
 * Registers a page function the host may call (many times unless `once`).
 * Returns its identifier, which is passed to the host as an argument.
 */
export function registerCallback(fn: (payload: unknown) => void, once = false): number {
  listen()
  const id = randomId()
  callbacks.set(id, { fn, once })
  return id
}

export function unregisterCallback(id: number): void {
  callbacks.delete(id)
}

/** Delivers a host call to the registered page function (used by the event relay and tests). */
export function dispatchCallback(id: number, payload: unknown): void {
  const cb = callbacks.get(id)
  if (!cb) return
  if (cb.once) callbacks.delete(id)
  cb.fn(payload)
}

/** Label of the window this page runs in, as the host's start-up script told it. */
export function windowLabel(): string {
  return window.__MARLUNE_WINDOW_LABEL__ ?? 'main'
}

/** Tests replace the transport with a fake host; `null` restores the real one. */
export function setHostRequest(fn: HostRequest | null): void {
  override = fn
}
