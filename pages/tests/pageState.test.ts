import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { dispatchCallback, setHostRequest } from '@/host/bridge'
import { createPageState, readPageState, type ChatState, type PageStateKeeper } from '@/services/pageState'
import { fail, recordingHost } from './support/recordingHost'

const CHAT: ChatState = {
  messages: [
    { role: 'user', content: 'Hi' },
    { role: 'assistant', content: 'Hello' },
  ],
  text: 'draft',
  selection: [1, 2],
  typedModel: '',
  notice: null,
  scroll: 120,
}

// Each test is a fresh page.
let currentState: PageStateKeeper['currentState']
let holdRelease: PageStateKeeper['holdRelease']
let listenForRelease: PageStateKeeper['listenForRelease']
let pageShown: PageStateKeeper['pageShown']
let provideChatState: PageStateKeeper['provideChatState']
let takeKeptState: PageStateKeeper['takeKeptState']
let takeRestoredChat: PageStateKeeper['takeRestoredChat']

beforeEach(() => {
  ;({ currentState, holdRelease, listenForRelease, pageShown, provideChatState, takeKeptState, takeRestoredChat } =
    createPageState())
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  setHostRequest(null)
  vi.restoreAllMocks()
})

describe('answering the host', () => {
  it('lets the page go only while nothing unsaved holds it and no reply is under way', () => {
    let busy = false
    const stopChat = provideChatState({ save: () => CHAT, busy: () => busy })
    expect(currentState('/')).toEqual({ releasable: true, state: { route: '/', chat: CHAT } })

    busy = true
    expect(currentState('/').releasable).toBe(false)
    busy = false

    let dirty = true
    const release = holdRelease(() => dirty)
    expect(currentState('/')).toEqual({ releasable: false, state: null })
    dirty = false
    expect(currentState('/').releasable).toBe(true)
    dirty = true
    release()
    stopChat()
    expect(currentState('/settings')).toEqual({ releasable: true, state: { route: '/settings', chat: null } })
  })

  it('registers its handler, and answers each call with the state of that moment', async () => {
    const host = recordingHost({ 'pageState.listen': () => null, 'pageState.keep': () => null })
    provideChatState({ save: () => CHAT, busy: () => false })
    await listenForRelease({ currentRoute: { value: { fullPath: '/' } } } as never)
    const handler = host.of('pageState.listen')[0].args.handler as number
    dispatchCallback(handler, null)
    await flushPromises()
    expect(host.of('pageState.keep').map((c) => c.args)).toEqual([{ releasable: true, state: { route: '/', chat: CHAT } }])
  })

  it('keeps working without the host command, logging why', async () => {
    recordingHost({})
    await expect(listenForRelease({ currentRoute: { value: { fullPath: '/' } } } as never)).resolves.toBeUndefined()
    expect(console.error).toHaveBeenCalled()
  })
})

describe('taking the state back', () => {
  it.each([
    { name: 'the chat', kept: { state: { route: '/', chat: CHAT }, toChat: false }, route: '/', chat: CHAT },
    { name: 'another route', kept: { state: { route: '/bots?selected=g', chat: null }, toChat: false }, route: '/bots?selected=g', chat: null },
    // The shortcut brings up the chat whatever was open; no conversation was kept there.
    { name: 'the shortcut from the settings', kept: { state: { route: '/settings', chat: null }, toChat: true }, route: '/', chat: null },
    { name: 'the shortcut on the chat', kept: { state: { route: '/', chat: CHAT }, toChat: true }, route: '/', chat: CHAT },
  ])('opens where the page was: $name', async ({ kept, route, chat }) => {
    recordingHost({ 'pageState.take': () => kept })
    expect(await takeKeptState()).toEqual({ route, toChat: kept.toChat })
    expect(takeRestoredChat()).toEqual(chat)
    expect(takeRestoredChat()).toBeNull()
  })

  it.each([
    ['nothing kept', () => null],
    ['a host failure', fail('API `pageState.take` is not in the allow-list')],
    ['a state this page did not write', () => ({ state: { route: 'settings' }, toChat: false })],
  ])('starts afresh after %s', async (_, answer) => {
    recordingHost({ 'pageState.take': answer })
    expect(await takeKeptState()).toBeNull()
    expect(takeRestoredChat()).toBeNull()
  })

  it('reads only what it wrote: a broken chat part is dropped, odd fields fall back', () => {
    expect(readPageState({ route: '/', chat: { ...CHAT, messages: [{ role: 'tool', content: 'x' }] } })).toEqual({
      route: '/',
      chat: null,
    })
    expect(readPageState({ route: '/', chat: { ...CHAT, text: 5 } })?.chat).toBeNull()
    expect(
      readPageState({ route: '/', chat: { ...CHAT, selection: [-1, 2], scroll: 'top', notice: { text: 1 } } })?.chat,
    ).toEqual({ ...CHAT, selection: null, scroll: null, notice: null })
    for (const bad of [null, 'x', {}, { route: 5 }, { route: 'http://elsewhere/' }]) expect(readPageState(bad)).toBeNull()
  })

  it('brings pictures back only as the data URLs of the image types the chat sends', () => {
    const png = { url: 'data:image/png;base64,iVBORw0KGgo=' }
    const withPictures = {
      ...CHAT,
      messages: [{ role: 'user' as const, content: '', images: [png] }, ...CHAT.messages],
      images: [png, png],
    }
    expect(readPageState({ route: '/', chat: withPictures })?.chat).toEqual(withPictures)
    for (const url of ['data:image/svg+xml;base64,PHN2Zz4=', 'https://example.com/a.png', 'javascript:alert(1)', 5]) {
      expect(readPageState({ route: '/', chat: { ...withPictures, images: [{ url }] } })?.chat).toBeNull()
      const messages = [{ role: 'user', content: 'x', images: [{ url }] }]
      expect(readPageState({ route: '/', chat: { ...CHAT, messages } })?.chat).toBeNull()
    }
  })

  it('tells the host once, two frames after the first paint, on a page loaded again only', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => {})
    const frames: FrameRequestCallback[] = []
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => frames.push(cb))
    const host = recordingHost({ 'pageState.take': () => ({ state: { route: '/', chat: null }, toChat: false }), 'pageState.shown': () => null })
    const runFrames = () => frames.splice(0).forEach((f) => f(0))

    pageShown() // a fresh page: nothing to tell
    runFrames()
    const again = createPageState() // a page loaded again
    await again.takeKeptState()
    again.pageShown()
    again.pageShown()
    runFrames()
    expect(host.of('pageState.shown')).toHaveLength(0)
    runFrames()
    expect(host.of('pageState.shown')).toHaveLength(1)
  })

  it('keeps each page apart: one page\'s holds and chat do not reach another', () => {
    const other = createPageState()
    holdRelease(() => true)
    provideChatState({ save: () => CHAT, busy: () => true })
    expect(currentState('/').releasable).toBe(false)
    expect(other.currentState('/')).toEqual({ releasable: true, state: { route: '/', chat: null } })
  })
})
