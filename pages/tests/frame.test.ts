/* eslint-disable vue/one-component-per-file -- small page stubs for the router */
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, type Component } from 'vue'
import { createMemoryHistory, createRouter, type RouteRecordRaw, type Router } from 'vue-router'
import App from '@/App.vue'
import { setHostRequest } from '@/host/bridge'
import { NOT_FOUND, routes } from '@/router'
import { clearError, showError, showToast } from '@/stores/ui'
import { fail, recordingHost } from './support/recordingHost'
import { pageProvides } from './support/fixtures'

// Each routed page is replaced by a stub that counts how often it is built.
let built: string[] = []
const stub = (name: string): Component =>
  defineComponent({
    name: 'Stub',
    setup() {
      built.push(name)
      return () => h('p', { class: 'stub-page' }, name)
    },
  })

function testRouter(): Router {
  const table = routes.map((r) =>
    r.name === NOT_FOUND ? r : ({ ...r, component: stub(String(r.name)) } as RouteRecordRaw),
  )
  table.push({
    path: '/broken',
    name: 'broken',
    component: defineComponent({
      async setup() {
        throw new Error('database not open')
      },
    }),
  })
  table.push({
    path: '/slow',
    name: 'slow',
    component: defineComponent({
      async setup() {
        built.push('slow')
        await new Promise(() => {}) // a set-up that has not finished yet
      },
    }),
  })
  return createRouter({ history: createMemoryHistory(), routes: table })
}

let wrapper: VueWrapper | undefined

/** The routed page's text, without the notice of a start-up that stopped. */
const pageText = (app: VueWrapper) =>
  Array.from(app.find('main').element.children)
    .filter((c) => c.getAttribute('role') !== 'alert')
    .map((c) => c.textContent ?? '')
    .join('')
    .trim()

// By default the start-up sequence stops at its first request; the frame must appear anyway.
async function mountFrame(createDirectory: () => unknown = fail('no data directory')) {
  built = []
  const error = vi.spyOn(console, 'error').mockImplementation(() => {})
  const fatal = vi.fn()
  recordingHost({ createDirectory })
  // index.html's picture of the frame.
  const boot = document.createElement('div')
  boot.id = 'boot'
  document.body.append(boot)
  const router = testRouter()
  await router.push('/')
  await router.isReady()
  wrapper = mount(App, {
    global: { plugins: [router], config: { errorHandler: fatal }, provide: pageProvides() },
    attachTo: document.body,
  })
  await flushPromises()
  return { router, error, fatal, app: wrapper }
}

afterEach(() => {
  document.getElementById('boot')?.remove()
  clearError()
  wrapper?.unmount()
  wrapper = undefined
  setHostRequest(null)
})

const activeLabels = (app: VueWrapper) =>
  app.findAll('aside a[aria-current="page"]').map((a) => a.text())

describe('the frame', () => {
  it('shows nothing and builds no page while the start-up sequence runs; index.html\'s frame stays', async () => {
    const { app } = await mountFrame(() => new Promise(() => {}))
    expect(app.html()).not.toContain('aside')
    expect(built).toEqual([])
    expect(document.getElementById('boot')).not.toBeNull()
  })

  it('is shown once the start-up sequence has ended, even when it failed, in place of index.html\'s frame', async () => {
    const { app, error } = await mountFrame()
    expect(error).toHaveBeenCalledWith(expect.anything(), 'no data directory')
    expect(document.getElementById('boot')).toBeNull()
    expect(app.findAll('aside a').map((a) => [a.text(), a.attributes('href')])).toEqual([
      ['Chat', '/'],
      ['Bots', '/bots'],
      ['History', '/history'],
      ['Settings', '/settings'],
    ])
    expect(pageText(app)).toBe('index')
    // Why start-up stopped is shown, not only logged.
    expect(app.find('main [role="alert"]').text()).toContain('reading the settings: no data directory')
  })

  it.each([
    { path: '/', active: ['Chat'] },
    { path: '/bots', active: ['Bots'] },
    { path: '/history', active: ['History'] },
    { path: '/settings', active: ['Settings'] },
    { path: '/assistants/new', active: [] },
    { path: '/assistants/0e7f4c1e-3b7a-4c1e-9a0e-1c2d3e4f5a6b/edit', active: [] },
  ])('on $path marks $active as active', async ({ path, active }) => {
    const { router, app } = await mountFrame()
    await router.push(path)
    await flushPromises()
    expect(activeLabels(app)).toEqual(active)
    for (const link of app.findAll('aside a')) {
      expect(link.classes().includes('bg-gray-800')).toBe(active.includes(link.text()))
    }
  })

  it('builds a page afresh on each entry, but not when the shown route is asked again', async () => {
    const { router } = await mountFrame()
    await router.push('/bots')
    await router.push('/')
    await router.push('/')
    await flushPromises()
    expect(built).toEqual(['index', 'bots', 'index'])
  })

  it('builds a fresh page when the user returns before the page in between finished its set-up', async () => {
    const { router, app } = await mountFrame()
    await router.push('/slow')
    await flushPromises()
    await router.push('/')
    await flushPromises()
    expect(built).toEqual(['index', 'slow', 'index'])
    expect(pageText(app)).toBe('index')
  })

  it('leaves the main area empty when a page fails to set up, and recovers on the next route', async () => {
    const { router, app, error, fatal } = await mountFrame()
    await router.push('/broken')
    await flushPromises()

    expect(pageText(app)).toBe('')
    expect(app.find('aside').exists()).toBe(true)
    expect(error).toHaveBeenCalledWith(new Error('database not open'))
    expect(fatal).not.toHaveBeenCalled()

    await app.find('aside a[href="/bots"]').trigger('click')
    await flushPromises()
    expect(pageText(app)).toBe('bots')
  })
})

describe('the error page', () => {
  it.each(['/no/such/page?x=1', '/assistants/a/b/edit'])(
    'replaces the frame for %s and "Go back home" brings the chat back',
    async (path) => {
      const { router, app } = await mountFrame()
      await router.push(path)
      await flushPromises()

      expect(app.find('aside').exists()).toBe(false)
      expect(app.find('h1').text()).toBe('404')
      expect(app.text()).toContain('Page not found: ' + path)
      const home = app.find('a[href="/"]')
      expect(home.text()).toBe('Go back home')

      await home.trigger('click')
      await flushPromises()
      expect(router.currentRoute.value.path).toBe('/')
      expect(app.find('aside').exists()).toBe(true)
      expect(pageText(app)).toBe('index')
    },
  )

  it('shows an error that stops the application as 500 without a link', async () => {
    const { app } = await mountFrame()
    showError(new Error('frame broke'))
    await flushPromises()
    expect(app.find('h1').text()).toBe('500')
    expect(app.text()).toContain('frame broke')
    expect(app.find('a').exists()).toBe(false)
  })
})

describe('the toast', () => {
  it.each([
    { isError: undefined, icon: 'text-green-400' },
    { isError: true, icon: 'text-red-400' },
  ])('shows the message with the $icon icon', async ({ isError, icon }) => {
    vi.spyOn(console, 'log').mockImplementation(() => {})
    await mountFrame()
    showToast('Saved shortcut', isError)
    await flushPromises()

    const box = document.body.querySelector('[role="status"]')
    expect(box?.textContent).toContain('Saved shortcut')
    expect(box?.querySelector('svg')?.classList.contains(icon)).toBe(true)
  })
})
