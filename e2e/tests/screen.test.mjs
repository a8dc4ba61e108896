// The window on a small screen: cut down to the monitor's work area with its frame, and then
// free to be made smaller.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import { Desktop, makeHome, waitFor, BINARY } from '../lib/harness.mjs'
import { holdX, windowId, mapState } from '../lib/desktop-tools.mjs'

let desktop
before(async () => { desktop = await Desktop.start({ screen: '1366x768x24' }) })
after(async () => { await desktop?.stop() })

async function sizesOnThisScreen() {
  const app = await desktop.launch(makeHome(desktop.root))
  try {
    const win = windowId(desktop)
    const hints = desktop.exec('xprop', ['-id', String(win), 'WM_NORMAL_HINTS'])
    const min = /program specified minimum size: (\d+) by (\d+)/.exec(hints).slice(1).map(Number)
    const info = desktop.exec('xwininfo', ['-id', String(win)])
    const size = ['Width', 'Height'].map((k) => Number(new RegExp(`${k}:\\s+(\\d+)`).exec(info)[1]))
    return { min, size }
  } finally {
    await app.stop()
  }
}

test('1024x768 where the work area allows it; where it does not, the work area and a smaller minimum', async () => {
  // 1366x768 with nothing taken: the usual minimum fits exactly.
  assert.deepEqual(await sizesOnThisScreen(), { min: [1024, 768], size: [1024, 768] })
  // A 28-pixel panel at the top.
  const panel = await holdX(desktop, 'workarea', 0, 28, 1366, 740)
  try {
    const { min, size } = await sizesOnThisScreen()
    assert.ok(size[1] <= 740, `height ${size[1]} fits the work area`)
    // Cut down, it can be made smaller still.
    assert.ok(min[0] < 1024 && min[1] < size[1], `minimum ${min} below ${size}`)
  } finally {
    await panel.release()
  }
})

test('under a window manager, the frame with its title bar fits the screen too', async () => {
  const wm = spawn('openbox', ['--sm-disable'], { env: desktop.baseEnv, stdio: 'ignore', detached: true })
  const home = makeHome(desktop.root, 'framed')
  const app = await desktop.launch(home)
  try {
    const env = { ...desktop.baseEnv, HOME: home.HOME, XDG_DATA_HOME: home.XDG_DATA_HOME,
      XDG_CONFIG_HOME: home.XDG_CONFIG_HOME, XDG_CACHE_HOME: home.XDG_CACHE_HOME }
    assert.equal(spawnSync(BINARY, ['--show'], { env, timeout: 15000 }).status, 0)
    const win = windowId(desktop)
    await waitFor(() => mapState(desktop, win) === 'IsViewable', { message: 'the window shown' })
    // The frame is the window manager's window around ours.
    const frame = () => {
      const tree = desktop.exec('xwininfo', ['-children', '-id', String(win)])
      const parent = /Parent window id: (0x[0-9a-f]+)/.exec(tree)[1]
      const info = desktop.exec('xwininfo', ['-id', parent])
      const [x, y, w, h] = ['Absolute upper-left X', 'Absolute upper-left Y', 'Width', 'Height']
        .map((k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(info)[1]))
      return { x, y, w, h }
    }
    await waitFor(() => { const f = frame(); return f.h > 0 && f.y >= 0 && f.y + f.h <= 768 },
      { message: 'the framed window inside the screen' })
    const f = frame()
    const client = Number(/Height:\s+(\d+)/.exec(desktop.exec('xwininfo', ['-id', String(win)]))[1])
    assert.ok(f.h > client, `a title bar: frame ${f.h}, window ${client}`)
    const hints = desktop.exec('xprop', ['-id', String(win), 'WM_NORMAL_HINTS'])
    const min = /program specified minimum size: (\d+) by (\d+)/.exec(hints).slice(1).map(Number)
    assert.ok(min[1] <= client, `minimum ${min} not above the window ${client}`)
  } finally {
    await app.stop()
    try { process.kill(-wm.pid, 'SIGTERM') } catch { /* gone */ }
  }
})
