// The window on a small screen: its minimum size is cut down to the monitor's work area.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { Desktop, makeHome } from '../lib/harness.mjs'
import { holdX, windowId } from '../lib/desktop-tools.mjs'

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

test('1024x768 where the work area allows it, the work area where it does not', async () => {
  // 1366x768 with nothing taken: the usual minimum fits exactly.
  assert.deepEqual(await sizesOnThisScreen(), { min: [1024, 768], size: [1024, 768] })
  // A 28-pixel panel at the top.
  const panel = await holdX(desktop, 'workarea', 0, 28, 1366, 740)
  try {
    const { min, size } = await sizesOnThisScreen()
    assert.deepEqual(min, [1024, 740])
    assert.ok(size[1] <= 740, `height ${size[1]} fits the work area`)
  } finally {
    await panel.release()
  }
})
