import { afterEach, expect, it } from 'vitest'
import { stylesLoaded } from '@/lib/bootFrame'

afterEach(() => {
  document.head.replaceChildren()
})

function pendingSheet(): HTMLLinkElement {
  const link = document.createElement('link')
  link.rel = 'stylesheet'
  link.href = '/assets/index.css'
  document.head.append(link)
  return link
}

const settled = async (p: Promise<void>) => {
  let done = false
  void p.then(() => (done = true))
  await new Promise((r) => setTimeout(r, 0))
  return done
}

it('resolves at once when nothing is linked', async () => {
  expect(await settled(stylesLoaded())).toBe(true)
})

it.each([
  ['the sheet loads', (link: HTMLLinkElement) => link.dispatchEvent(new Event('load'))],
  ['the sheet fails', (link: HTMLLinkElement) => link.dispatchEvent(new Event('error'))],
  // It failed before anyone listened: only the page's load event is left.
  ['the page has loaded', () => window.dispatchEvent(new Event('load'))],
])('waits for a sheet still loading until %s', async (_, finish) => {
  const link = pendingSheet()
  const loaded = stylesLoaded()
  expect(await settled(loaded)).toBe(false)
  finish(link)
  expect(await settled(loaded)).toBe(true)
})
