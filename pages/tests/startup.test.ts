import { afterEach, beforeEach, expect, it, vi } from 'vitest'
import type { Router } from 'vue-router'
import { setHostRequest } from '@/host/bridge'
import { AssistantDatabase } from '@/stores/assistants'
import { createPageState } from '@/services/pageState'
import { runStartup } from '@/startup'
import { fail, recordingHost, writtenText, type HostAnswers } from './support/recordingHost'
import { sqliteHost } from './support/sqliteHost'
import { setStartupFailure, startupFailure } from '@/stores/ui'

// A first start: no settings file, no launch registration, no shortcut, an empty database.
const firstStart: HostAnswers = {
  createDirectory: () => null,
  pathExists: () => false,
  writeFileContents: () => null,
  loadApiKey: () => '',
  isLaunchAtLoginEnabled: () => false,
  enableLaunchAtLogin: () => null,
  isGlobalShortcutRegistered: () => false,
  unregisterAllGlobalShortcuts: () => null,
  registerGlobalShortcut: () => null,
  'sql.load': (args) => args.db,
  'sql.execute': () => [1, 1],
  'pageState.take': () => null,
}

function fakeRouter() {
  const push = vi.fn(async () => undefined)
  return { router: { push } as unknown as Router, push }
}

beforeEach(() => {
  AssistantDatabase.db = undefined
  setStartupFailure('')
})
afterEach(() => setHostRequest(null))

it('on first start applies the defaults, seeds the database and goes to the chat', async () => {
  // Everything but the SQL layer, which is a real database here.
  const system = Object.fromEntries(Object.entries(firstStart).filter(([cmd]) => !cmd.startsWith('sql.')))
  const host = sqliteHost(system)
  const { router, push } = fakeRouter()
  await runStartup(router, createPageState())

  expect(startupFailure.value).toBe('')
  expect(host.of('writeFileContents').map(writtenText)).toEqual([
    '{"shortcut":"Shift+Control+Backspace","launchOnStart":true}',
  ])
  expect(host.cmds()).toContain('enableLaunchAtLogin')
  expect(host.of('registerGlobalShortcut').map((c) => c.args.shortcut)).toEqual(['Shift+Control+Backspace'])
  expect(host.select('SELECT name FROM bots')).toHaveLength(9)
  expect(push).toHaveBeenCalledWith('/')
})

it.each([
  { step: 'reading the settings', failing: 'pathExists', last: 'pathExists', shown: 'reading the settings' },
  { step: 'launch at login', failing: 'enableLaunchAtLogin', last: 'enableLaunchAtLogin', shown: 'bringing launch at login in line' },
  { step: 'the shortcut', failing: 'registerGlobalShortcut', last: 'registerGlobalShortcut', shown: 'registering the global shortcut' },
  { step: 'opening the database', failing: 'sql.load', last: 'sql.load', shown: 'opening the assistant database' },
  { step: 'creating the table', failing: 'sql.execute', last: 'sql.execute', shown: 'opening the assistant database' },
])('stops at $step, logs the error, shows it and goes nowhere', async ({ failing, last, shown }) => {
  const error = vi.spyOn(console, 'error').mockImplementation(() => {})
  const host = recordingHost({ ...firstStart, [failing]: fail('step failed') })
  const { router, push } = fakeRouter()

  await expect(runStartup(router, createPageState())).resolves.toBeUndefined()

  expect(host.cmds().at(-1)).toBe(last)
  expect(error).toHaveBeenCalledWith(expect.anything(), 'step failed')
  expect(push).not.toHaveBeenCalled()
  expect(startupFailure.value).toBe(`Start-up stopped while ${shown}: step failed`)
})

it.each([
  { name: 'not JSON', file: '{oops' },
  { name: 'holds a shortcut that is not text', file: '{"shortcut":7,"launchOnStart":true}' },
])('stops at a settings file that $name before anything is registered', async ({ file }) => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
  const host = recordingHost({ ...firstStart, pathExists: () => true, readFileText: () => file })
  await runStartup(fakeRouter().router, createPageState())
  expect(host.cmds()).toEqual(['pageState.take', 'createDirectory', 'pathExists', 'readFileText'])
  expect(AssistantDatabase.db).toBeUndefined()
  expect(startupFailure.value).toMatch(/^Start-up stopped while reading the settings: /)
})

it('in a page loaded again, goes back where its predecessor was', async () => {
  const system = Object.fromEntries(Object.entries(firstStart).filter(([cmd]) => !cmd.startsWith('sql.')))
  sqliteHost({ ...system, 'pageState.take': () => ({ state: { route: '/settings', chat: null }, toChat: false }) })
  const { router, push } = fakeRouter()
  await runStartup(router, createPageState())
  expect(push).toHaveBeenCalledWith('/settings')
})

it('in a page loaded again, shows first and brings the host in line after it has been shown', async () => {
  const host = recordingHost({ ...firstStart, 'pageState.take': () => ({ state: { route: '/', chat: null }, toChat: true }) })
  const { router, push } = fakeRouter()
  const shown: (() => void)[] = []
  const pageState = { ...createPageState(), whenShown: (work: () => void) => void shown.push(work) }

  await runStartup(router, pageState)
  expect(push).toHaveBeenCalledWith('/')
  const before = host.cmds()
  expect(before).toContain('sql.load')
  expect(before).not.toContain('loadApiKey') // the chat view reads the key itself
  for (const later of ['isLaunchAtLoginEnabled', 'registerGlobalShortcut', 'sql.execute:INSERT']) {
    expect(before.map((c, i) => (c === 'sql.execute' ? `${c}:${String(host.calls[i].args.query).split(' ')[0]}` : c))).not.toContain(later)
  }

  expect(shown).toHaveLength(1)
  shown[0]()
  await vi.waitFor(() => expect(host.of('sql.execute').filter((c) => String(c.args.query).startsWith('INSERT'))).toHaveLength(9))
  expect(host.cmds()).toContain('isLaunchAtLoginEnabled')
  expect(host.of('registerGlobalShortcut').map((c) => c.args.shortcut)).toEqual(['Shift+Control+Backspace'])
  expect(startupFailure.value).toBe('')
})

it.each([
  { failing: 'pathExists', shown: 'reading the settings' },
  { failing: 'sql.load', shown: 'opening the assistant database' },
])('in a page loaded again, the settings and the database are read together; a failing $failing is told as its step', async ({ failing, shown }) => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
  recordingHost({ ...firstStart, 'pageState.take': () => ({ state: { route: '/', chat: null }, toChat: true }), [failing]: fail('step failed') })
  const { router, push } = fakeRouter()
  await runStartup(router, createPageState())
  expect(push).not.toHaveBeenCalled()
  expect(startupFailure.value).toBe(`Start-up stopped while ${shown}: step failed`)
})

it('logs a failed navigation without throwing', async () => {
  const error = vi.spyOn(console, 'error').mockImplementation(() => {})
  recordingHost(firstStart)
  const push = vi.fn(async () => {
    throw new Error('chunk failed')
  })
  await runStartup({ push } as unknown as Router, createPageState())
  expect(error).toHaveBeenCalledWith(expect.anything(), expect.any(Error))
})

it('registers the stored ask shortcut; one that cannot be had does not stop the start', async () => {
  const { askShortcutProblem } = await import('@/stores/ask')
  const error = vi.spyOn(console, 'error').mockImplementation(() => {})
  const file = '{"shortcut":"Shift+Control+Backspace","launchOnStart":false,"askShortcut":"Control+Alt+A"}'
  const stored: HostAnswers = { ...firstStart, pathExists: () => true, readFileText: () => file, isLaunchAtLoginEnabled: () => false }
  let host = recordingHost({ ...stored, 'askShortcut.set': () => null })
  await runStartup(fakeRouter().router, createPageState())
  expect(host.of('askShortcut.set').map((c) => c.args)).toEqual([{ shortcut: 'Control+Alt+A' }])
  expect(askShortcutProblem.value).toBe('')

  AssistantDatabase.db = undefined
  host = recordingHost({ ...stored, 'askShortcut.set': fail('Shortcut Control+Alt+A is already taken by another program') })
  const { router, push } = fakeRouter()
  await runStartup(router, createPageState())
  expect(startupFailure.value).toBe('')
  expect(push).toHaveBeenCalledWith('/')
  expect(askShortcutProblem.value).toBe('Shortcut Control+Alt+A is already taken by another program')
  expect(error).toHaveBeenCalledWith('The ask shortcut could not be registered:', askShortcutProblem.value)
})
