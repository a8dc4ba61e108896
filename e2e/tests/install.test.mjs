// `make install` / `make uninstall`: a staged package install and a user install, the
// desktop entry and the AppStream metainfo checked by the desktop's own validators.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { BINARY } from '../lib/harness.mjs'

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..')

const make = (...args) => execFileSync('make', ['-s', '-C', ROOT, `PROGRAM=${BINARY}`, ...args], { encoding: 'utf8', timeout: 60000 })

function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name)
    return e.isDirectory() ? filesUnder(p) : [p]
  })
}

test('install and uninstall, staged under DESTDIR and for one user under PREFIX', () => {
  const tmp = mkdtempSync(join(tmpdir(), 'marlune-install-'))
  try {
    for (const { name, args, prefix, root } of [
      { name: 'staged', args: [`DESTDIR=${tmp}/stage`, 'PREFIX=/usr'], prefix: '/usr', root: `${tmp}/stage` },
      { name: 'user', args: [`PREFIX=${tmp}/home/.local`], prefix: `${tmp}/home/.local`, root: '' },
    ]) {
      make('install', ...args)
      const share = `${root}${prefix}/share`
      const bin = `${root}${prefix}/bin/marlune`
      assert.equal(statSync(bin).mode & 0o777, 0o755, name)
      assert.equal(execFileSync(bin, ['--version'], { encoding: 'utf8' }).trim(), 'Marlune 0.3.0')

      const entry = `${share}/applications/com.marlune.app.desktop`
      execFileSync('desktop-file-validate', [entry]) // throws on a complaint
      const text = readFileSync(entry, 'utf8')
      // Started from the menu, the window comes up (a plain start stays in the tray).
      assert.match(text, new RegExp(`^Exec=${prefix}/bin/marlune --show$`, 'm'), name)
      assert.match(text, /^Icon=com\.marlune\.app$/m)
      execFileSync('appstreamcli', ['validate', '--no-net', `${share}/metainfo/com.marlune.app.metainfo.xml`])

      const icons = filesUnder(`${share}/icons/hicolor`).map((p) => p.slice(`${share}/icons/hicolor/`.length)).sort()
      for (const want of ['scalable/apps/com.marlune.app.svg', '16x16/apps/com.marlune.app.png', '48x48/apps/com.marlune.app.png',
        '256x256/apps/com.marlune.app.png', '512x512/apps/com.marlune.app.png']) {
        assert.ok(icons.includes(want), `${name}: ${want} in ${icons}`)
      }
      // A 48x48 PNG really is 48 pixels square.
      const png = readFileSync(`${share}/icons/hicolor/48x48/apps/com.marlune.app.png`)
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [48, 48])

      make('uninstall', ...args)
      const left = filesUnder(`${root}${prefix}`).filter((p) => !p.endsWith('icon-theme.cache') && !p.endsWith('mimeinfo.cache'))
      assert.deepEqual(left, [], `${name}: everything removed`)
    }
  } finally {
    rmSync(tmp, { recursive: true, force: true })
  }
})

test('make install builds the program alone, not the test programs', () => {
  const tmp = mkdtempSync(join(tmpdir(), 'marlune-install-plan-'))
  try {
    // A dry run from an empty build folder: the commands it would run, sub-makes included.
    const plan = execFileSync('make', ['-n', '-C', ROOT, `BUILD_DIR=${tmp}/build`, `PREFIX=${tmp}/usr`, 'install'],
      { encoding: 'utf8', timeout: 60000 })
    const builds = plan.split('\n').filter((l) => /cmake --build/.test(l))
    assert.ok(builds.length > 0, plan)
    for (const line of builds) assert.match(line, /--target marlune$/, line)
  } finally {
    rmSync(tmp, { recursive: true, force: true })
  }
})
