// The web process, which renders text from the provider, runs inside WebKit's sandbox.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readlinkSync, writeFileSync, existsSync } from 'node:fs'
import { join } from 'node:path'
import { Desktop, makeHome, waitFor } from '../lib/harness.mjs'
import { ancestry, processTable } from '../lib/processes.mjs'

let desktop, home, app

before(async () => {
  desktop = await Desktop.start()
  home = makeHome(desktop.root)
  app = await desktop.launch(home)
  await app.browser.url('marlune://localhost/')
  await waitFor(() => app.browser.$('nav').isExisting(), { message: 'the frame' })
})

after(async () => {
  await app?.stop()
  await desktop?.stop()
})


test('the web process runs in its own mount namespace and cannot see the home folder', async () => {
  const secret = join(home.HOME, 'outside-the-sandbox.txt')
  writeFileSync(secret, 'private')
  const all = processTable()
  const appPid = app.pid()
  // Only this program's processes: other programs may run on the machine.
  const mine = (p) => ancestry(p.pid, all).some((a) => a.pid === appPid)
  const web = all.filter((p) => p.comm.startsWith('WebKitWebProces') && mine(p))
  assert.equal(web.length, 1, `one web process under the program: ${JSON.stringify(all.filter(mine))}`)
  const chain = ancestry(web[0].pid, all).map((a) => a.comm)
  assert.ok(chain.includes('bwrap'), `started through bubblewrap: ${chain}`)
  assert.notEqual(readlinkSync(`/proc/${web[0].pid}/ns/mnt`), readlinkSync(`/proc/${appPid}/ns/mnt`))
  assert.ok(existsSync(secret))
  assert.ok(!existsSync(`/proc/${web[0].pid}/root${secret}`), 'the home folder is not in the sandbox')
  // The pages still work inside it: local storage and the bridge.
  assert.equal(await app.browser.execute(() => { localStorage.setItem('probe', 'x'); return localStorage.getItem('probe') }), 'x')
  const v = await app.invoke('appVersion')
  assert.ok(v.ok, JSON.stringify(v))
})
