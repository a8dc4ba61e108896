import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import HistoryPage from '@/pages/HistoryPage.vue'
import type { ConversationSummary, SearchResult } from '@/host/history'
import { takeHandedOffConversation } from '@/stores/history'
import { recordingHost } from './support/recordingHost'
import { pageProvides, suspenseHost } from './support/fixtures'

const summary = (id: number, title: string): ConversationSummary => ({
  id,
  title,
  assistantId: 'g',
  assistantName: 'ChatGPT',
  model: 'gpt-4',
  createdAt: 1_700_000_000_000 + id,
  updatedAt: 1_700_000_000_000 + id,
  messageCount: 2,
})

let conversations: ConversationSummary[]
let wrapper: VueWrapper | undefined
let router: Router
/** Search answers held back until the test lets them through, to reorder them. */
let searchGate: ((query: string) => Promise<void>) | null

function host(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  return recordingHost({
    'history.status': () => ({ exists: true, available: true, problem: null }),
    'history.list': (a) => {
      const limit = a.limit as number
      const before = a.before as { id: number } | null
      const rest = conversations.filter((c) => !before || c.id < before.id)
      const items = rest.slice(0, limit)
      const last = items.at(-1)
      return { items, next: rest.length > limit && last ? { updatedAt: last.updatedAt, id: last.id } : null }
    },
    'history.search': async (a): Promise<SearchResult[]> => {
      const query = a.query as string
      await searchGate?.(query)
      return conversations
        .filter((c) => c.title.includes(query))
        .map((c) => ({
          messageId: c.id * 10,
          conversationId: c.id,
          role: 'user',
          title: c.title,
          updatedAt: c.updatedAt,
          snippet: [
            { text: 'before <b>bold</b> ', mark: false },
            { text: query, mark: true },
          ],
        }))
    },
    'history.open': (a) => ({ ...summary(a.id as number, 'opened'), messages: [] }),
    'history.delete': (a) => {
      conversations = conversations.filter((c) => c.id !== a.id)
      return true
    },
    ...extra,
  })
}

beforeEach(() => {
  // Newest first, as the host lists them.
  conversations = Array.from({ length: 120 }, (_, i) => summary(120 - i, `question ${120 - i}`))
  searchGate = null
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.stubGlobal(
    'ResizeObserver',
    class {
      observe() {}
      unobserve() {}
      disconnect() {}
    },
  )
  Element.prototype.scrollIntoView = () => {}
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
  vi.unstubAllGlobals()
  takeHandedOffConversation()
})

async function openPage() {
  const Empty = { render: () => null }
  router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', name: 'index', component: Empty },
      { path: '/history', name: 'history', component: Empty },
    ],
  })
  await router.push('/history')
  wrapper = mount(suspenseHost(HistoryPage), { global: { plugins: [router], provide: pageProvides() }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

const titles = (w: VueWrapper) => w.findAll('[data-test=history-title]').map((t) => t.text())
const key = (k: string, init: KeyboardEventInit = {}) =>
  (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, ...init }))

describe('HistoryPage', () => {
  it('shows the newest conversations a page at a time', async () => {
    const h = host()
    const w = await openPage()
    expect(titles(w).slice(0, 2)).toEqual(['question 120', 'question 119'])
    expect(titles(w)).toHaveLength(50)
    expect(h.of('history.list')).toHaveLength(1)
    // Moving down near the end of what is loaded brings the next page.
    for (let i = 0; i < 46; i++) key('ArrowDown')
    await flushPromises()
    expect(titles(w)).toHaveLength(100)
    expect(h.of('history.list')[1].args.before).toEqual({ updatedAt: conversations[49].updatedAt, id: 71 })
  })

  it('searches as the user types, shows only the newest answer and marks matches as text', async () => {
    host()
    const gates = new Map<string, () => void>()
    searchGate = (q) => new Promise((r) => gates.set(q, r))
    const w = await openPage()
    const box = w.find('[data-test=history-search]')
    await box.setValue('question 1')
    await box.setValue('question 11')
    await flushPromises()
    gates.get('question 11')!()
    await flushPromises()
    gates.get('question 1')!() // the older answer arrives last and is dropped
    await flushPromises()
    expect(titles(w)).toEqual(['question 119', 'question 118', 'question 117', 'question 116', 'question 115',
      'question 114', 'question 113', 'question 112', 'question 111', 'question 110', 'question 11'])
    const snippet = w.find('[data-test=history-snippet]')
    expect(snippet.find('b').exists()).toBe(false)
    expect(snippet.text()).toContain('before <b>bold</b>')
    expect(snippet.find('mark').text()).toBe('question 11')

    await box.setValue('nothing like it')
    gates.get('nothing like it')!()
    await flushPromises()
    expect(w.find('[data-test=history-empty]').text()).toBe('Nothing matches.')
  })

  it('is used from the keyboard: / to search, arrows and Enter to open, Delete to delete', async () => {
    const h = host()
    const w = await openPage()
    ;(document.activeElement as HTMLElement).blur()
    key('/')
    expect(document.activeElement).toBe(w.find('[data-test=history-search]').element)

    key('ArrowDown')
    key('Delete')
    await flushPromises()
    expect(document.querySelector('[role=dialog]')?.textContent).toContain('question 119')
    const confirm = [...document.querySelectorAll<HTMLButtonElement>('[role=dialog] button')].find((b) => b.textContent?.trim() === 'Delete')
    confirm!.click()
    await flushPromises()
    expect(h.of('history.delete').map((c) => c.args.id)).toEqual([119])
    expect(titles(w).slice(0, 2)).toEqual(['question 120', 'question 118'])

    // Enter from the search box opens the row the arrows reached.
    ;(w.find('[data-test=history-search]').element as HTMLElement).focus()
    key('Enter')
    await flushPromises()
    expect(h.of('history.open').map((c) => c.args.id)).toEqual([118])
    expect(router.currentRoute.value.path).toBe('/')
    expect(takeHandedOffConversation()?.id).toBe(118)
  })

  it('names the file and what was done with it when the history cannot be read', async () => {
    const problem = 'the history file /h/history.db could not be read (file is not a database); it was moved to /h/history-damaged-1.db'
    const h = host({ 'history.status': () => ({ exists: true, available: false, problem }) })
    const w = await openPage()
    expect(w.find('[data-test=history-problem]').text()).toBe(problem)
    expect(h.of('history.list')).toHaveLength(0)
  })
})
