// The tray's D-Bus errors reach the log as one escaped line, whatever text the other side of
// the bus puts in them.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { Desktop, makeHome, waitFor } from '../lib/harness.mjs'
import { startWatcher } from '../lib/desktop-tools.mjs'

test('a watcher that refuses the icon with line breaks in its message is logged on one line', async () => {
  const desktop = await Desktop.start()
  const watcher = await startWatcher(desktop, { refuse: 'no room\nforged: line\u001b[2J' })
  try {
    const app = await desktop.launch(makeHome(desktop.root, 'tray-errors'))
    try {
      await waitFor(() => app.output.includes('refused the icon'), { message: 'the refusal in the log', timeout: 20000 })
      const lines = app.output.split('\n')
      const line = lines.find((l) => l.includes('refused the icon'))
      assert.match(line, /no room\\nforged: line\\x1b\[2J/)
      assert.ok(!lines.some((l) => l.startsWith('forged: line')), app.output)
      assert.ok(!app.output.includes('\u001b[2J'))
    } finally { await app.stop() }
  } finally {
    await watcher.stop()
    await desktop.stop()
  }
})
