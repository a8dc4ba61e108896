// Pictures and text files that reach the message box: recognised by their bytes, sized from
// their headers, scaled and weighed; text files as fenced blocks that nothing inside breaks.
import { describe, expect, it, vi } from 'vitest'
import { nextTick, ref } from 'vue'
import {
  MAX_CONVERSATION_IMAGE_CHARS,
  MAX_IMAGE_BYTES,
  MAX_IMAGES_PER_MESSAGE,
  imageSize,
  insertBlock,
  isImageDataUrl,
  scaledSize,
  sniffImageType,
  textFileBlock,
  type ImageType,
  type Rescale,
} from '@/lib/attachments'
import { useAttachments } from '@/composables/useAttachments'
import { plainText, type ChatMessage, type ImageAttachment } from '@/lib/chat'
import { renderMessage } from '@/lib/render'

const bytes = (...parts: (number[] | string)[]): Uint8Array<ArrayBuffer> =>
  new Uint8Array(parts.flatMap((p) => (typeof p === 'string' ? [...p].map((c) => c.charCodeAt(0)) : p)))
const be32 = (n: number) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]
const le16 = (n: number) => [n & 255, (n >>> 8) & 255]
const le24 = (n: number) => [n & 255, (n >>> 8) & 255, (n >>> 16) & 255]
const le32 = (n: number) => [n & 255, (n >>> 8) & 255, (n >>> 16) & 255, (n >>> 24) & 255]

const png = (w: number, h: number) => bytes([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], be32(13), 'IHDR', be32(w), be32(h), [8, 6, 0, 0, 0])
const gif = (w: number, h: number) => bytes('GIF89a', le16(w), le16(h), [0, 0, 0])
const webp = (chunk: string, payload: number[]) => bytes('RIFF', le32(4 + 8 + payload.length), 'WEBP', chunk, le32(payload.length), payload)
const webpLossy = (w: number, h: number) => webp('VP8 ', [0, 0, 0, 0x9d, 0x01, 0x2a, ...le16(w), ...le16(h)])
const webpLossless = (w: number, h: number) => webp('VP8L', [0x2f, ...le32((w - 1) | ((h - 1) << 14))])
const webpExtended = (w: number, h: number) => webp('VP8X', [0, 0, 0, 0, ...le24(w - 1), ...le24(h - 1)])
// APP0 before the frame header: the size is found by walking the segments.
const jpeg = (w: number, h: number) =>
  bytes([0xff, 0xd8, 0xff, 0xe0], be32(16 << 16).slice(0, 2), 'JFIF', [0, 1, 1, 0, 0, 1, 0, 1, 0, 0], [0xff, 0xc2, 0, 17, 8], [h >> 8, h & 255, w >> 8, w & 255], [3])

describe('recognising pictures by their bytes', () => {
  it.each([
    { name: 'PNG', b: png(640, 480), type: 'image/png', size: [640, 480] },
    { name: 'JPEG (progressive, after APP0)', b: jpeg(4032, 3024), type: 'image/jpeg', size: [4032, 3024] },
    { name: 'GIF', b: gif(300, 20), type: 'image/gif', size: [300, 20] },
    { name: 'WebP lossy', b: webpLossy(1000, 700), type: 'image/webp', size: [1000, 700] },
    { name: 'WebP lossless', b: webpLossless(5000, 9), type: 'image/webp', size: [5000, 9] },
    { name: 'WebP extended', b: webpExtended(16383, 1), type: 'image/webp', size: [16383, 1] },
    { name: 'text named .png', b: bytes('hello, world\n'), type: null, size: null },
    { name: 'PDF', b: bytes('%PDF-1.7\n'), type: null, size: null },
    { name: 'RIFF that is no WebP (WAV)', b: bytes('RIFF', le32(4), 'WAVEfmt '), type: null, size: null },
    { name: 'PNG cut before its size', b: png(10, 10).slice(0, 18), type: 'image/png', size: null },
    { name: 'PNG of width 0', b: png(0, 10), type: 'image/png', size: null },
    { name: 'JPEG without a frame', b: bytes([0xff, 0xd8, 0xff, 0xe0, 0, 4, 0, 0, 0xff, 0xd9, 0, 0, 0, 0]), type: 'image/jpeg', size: null },
  ])('$name', ({ b, type, size }) => {
    expect(sniffImageType(b)).toBe(type)
    if (type) expect(imageSize(b, type as ImageType)).toEqual(size && { width: size[0], height: size[1] })
  })

  it.each([
    [2048, 1000, 2048, 1000, false],
    [4096, 1000, 2048, 500, true],
    [1000, 3000, 683, 2048, true],
    [20000, 1, 2048, 1, true],
  ])('%i×%i is sent at %i×%i (scaled: %s)', (w, h, tw, th, scaled) => {
    expect(scaledSize(w, h)).toEqual({ width: tw, height: th, scaled })
  })

  it.each([
    ['data:image/png;base64,iVBORw0KGgo=', true],
    ['data:image/gif;base64,R0lGODlh', true],
    ['data:image/svg+xml;base64,PHN2Zz4=', false],
    ['data:text/html;base64,PGI+', false],
    ['https://example.com/cat.png', false],
    ['data:image/png;base64,iVBO"><script>', false],
  ])('%s is a picture we send: %s', (url, ok) => {
    expect(isImageDataUrl(url)).toBe(ok)
  })
})

describe('text files as fenced blocks', () => {
  it.each([
    { name: 'notes.md', text: 'plain\n' },
    { name: 'fences.md', text: 'a\n```js\nx\n```\nand ````four```` too\n' },
    { name: 'no-newline.txt', text: 'last line' },
    { name: '*bold* _x_ [a](b) <b>&amp; `c` $x$ \\(y\\) a@b.io.txt', text: 'x' },
    { name: '`ticks``.txt', text: 'x' },
    { name: 'line\nbreak.txt', text: 'x' },
  ])('$name: the name heads it as written and the text comes back whole', ({ name, text }) => {
    const block = textFileBlock(name, text)
    const t = document.createElement('template')
    t.innerHTML = renderMessage(block)
    const [head, pre] = [...t.content.children]
    expect(head.textContent).toBe(name.replace(/\n/g, '\uFFFD'))
    expect([...head.querySelectorAll('*')].map((e) => e.localName)).toEqual(['code'])
    expect(pre.localName).toBe('pre')
    expect(pre.textContent).toBe(text.endsWith('\n') ? text : text + '\n')
    expect(t.content.children).toHaveLength(2)
  })

  it('takes the extension as the language only when it is a plain word', () => {
    expect(textFileBlock('a.py', 'x')).toContain('```py\n')
    expect(textFileBlock('Makefile', 'x')).toContain('\n```\nx')
  })

  it.each([
    { text: '', caret: 0, out: 'B\n', at: 2 },
    { text: 'see:', caret: 4, out: 'see:\n\nB\n', at: 8 },
    { text: 'see:\n', caret: 5, out: 'see:\n\nB\n', at: 8 },
    { text: 'ab', caret: 1, out: 'a\n\nB\n\nb', at: 6 },
    { text: 'a\n\nb', caret: 3, out: 'a\n\nB\n\nb', at: 6 },
  ])('inserted into $text at $caret', ({ text, caret, out, at }) => {
    expect(insertBlock(text, caret, 'B\n')).toEqual({ text: out, caret: at })
  })
})

const file = (name: string, content: Uint8Array<ArrayBuffer> | string, type = '') => new File([content], name, { type })

function setup({ text = '', caret = text.length, conversation = [] as ChatMessage[], rescale }: { text?: string; caret?: number; conversation?: ChatMessage[]; rescale?: Rescale } = {}) {
  const messageText = ref(text)
  const attachments = ref<ImageAttachment[]>([])
  let at = caret
  const setCaret = vi.fn((n: number) => {
    at = n
  })
  const scaler = vi.fn<Rescale>(rescale ?? (async (_b, size) => ({ bytes: png(size.width, size.height), type: 'image/png' })))
  const a = useAttachments({ messageText, attachments, conversation, caret: () => at, setCaret, rescale: scaler })
  return { ...a, messageText, attachments, setCaret, scaler }
}

describe('taking pasted and dropped files', () => {
  it('attaches pictures by their bytes, scaling only those too large, and names what it refuses', async () => {
    const s = setup()
    await s.take(
      [
        { file: file('small.png', png(800, 600)) },
        // The name and type lie: the bytes decide.
        { file: file('photo.txt', jpeg(4000, 3000), 'text/plain') },
        { file: file('report.pdf', bytes('%PDF-1.7\n'), 'image/png') },
      ],
      { dropped: false },
    )
    expect(s.attachments.value.map((i) => i.url.slice(0, 22))).toEqual(['data:image/png;base64,', 'data:image/png;base64,'])
    expect(s.scaler).toHaveBeenCalledTimes(1)
    expect(s.scaler.mock.calls[0].slice(1)).toEqual([{ width: 2048, height: 1536, scaled: true }, 'image/jpeg'])
    expect(s.problem.value).toBe('report.pdf is not a PNG, JPEG, WebP or GIF image.')
    expect(s.messageText.value).toBe('')
  })

  it(`refuses an image heavier than the cap, the ${MAX_IMAGES_PER_MESSAGE + 1}th image and one the conversation has no room for`, async () => {
    const heavy = new Uint8Array(MAX_IMAGE_BYTES + 1)
    heavy.set(png(2000, 2000))
    const s = setup()
    await s.take([{ file: file('noise.png', heavy) }], { dropped: true })
    expect(s.problem.value).toBe('noise.png is 5.0 MB; an image may be at most 5.0 MB.')
    expect(s.attachments.value).toEqual([])

    const scaledHeavy = setup({ rescale: async () => ({ bytes: heavy, type: 'image/jpeg' }) })
    await scaledHeavy.take([{ file: file('huge.jpg', jpeg(9000, 9000)) }], { dropped: true })
    expect(scaledHeavy.problem.value).toMatch(/^huge\.jpg is 5\.0 MB after scaling down; an image may be at most 5\.0 MB\.$/)

    const bomb = setup()
    await bomb.take([{ file: file('bomb.png', png(60000, 60000)) }], { dropped: true })
    expect(bomb.problem.value).toBe('bomb.png is too large to attach (60000×60000 pixels).')
    expect(bomb.scaler).not.toHaveBeenCalled()

    const many = setup()
    const five = Array.from({ length: MAX_IMAGES_PER_MESSAGE + 1 }, (_, i) => ({ file: file(`${i}.gif`, gif(10, 10)) }))
    await many.take(five, { dropped: false })
    expect(many.attachments.value).toHaveLength(MAX_IMAGES_PER_MESSAGE)
    expect(many.problem.value).toBe(`${MAX_IMAGES_PER_MESSAGE}.gif was not attached: a message can carry at most ${MAX_IMAGES_PER_MESSAGE} images.`)

    const full = setup({ conversation: [{ role: 'user', content: '', images: [{ url: 'x'.repeat(MAX_CONVERSATION_IMAGE_CHARS - 10) }] }] })
    await full.take([{ file: file('one.gif', gif(10, 10)) }], { dropped: false })
    expect(full.attachments.value).toEqual([])
    expect(full.problem.value).toMatch(/^one\.gif was not attached: .* Clear it to send more\.$/)
  })

  it('puts a dropped text file into the box at the caret; a pasted one, a folder, binary or a large file change nothing', async () => {
    const s = setup({ text: 'Look at this:', caret: 13 })
    await s.take([{ file: file('a.ts', 'const x = 1\n') }], { dropped: true })
    expect(s.messageText.value).toBe('Look at this:\n\n`a.ts`\n\n```ts\nconst x = 1\n```\n')
    expect(s.setCaret).toHaveBeenCalledWith(s.messageText.value.length)
    expect(s.problem.value).toBeNull()

    const before = s.messageText.value
    await s.take(
      [
        { file: file('b.txt', 'pasted') },
        { file: file('photos', ''), folder: true },
        { file: file('prog', bytes([0x7f, 0x45, 0x4c, 0x46, 0, 0, 0])) },
        { file: file('latin1.txt', bytes([0x63, 0x61, 0x66, 0xe9])) },
        { file: file('big.log', 'x'.repeat(200 * 1024 + 1)) },
      ],
      { dropped: true },
    )
    expect(s.problem.value?.split('\n')).toEqual([
      'photos is a folder; only images and text files can be dropped here.',
      'prog is not a text file; only images and text files can be dropped here.',
      'latin1.txt is not UTF-8 text; only images and text files can be dropped here.',
      'big.log is 201 KB; a text file may be at most 200 KB.',
    ])
    // b.txt was dropped too: it is the only one taken.
    expect(s.messageText.value).toBe(before + '\n`b.txt`\n\n```txt\npasted\n```\n')

    const pasted = setup()
    await pasted.take([{ file: file('c.txt', 'pasted') }], { dropped: false })
    expect(pasted.messageText.value).toBe('')
    expect(pasted.problem.value).toBe('c.txt is not a PNG, JPEG, WebP or GIF image.')
  })

  it('takes the picture the host reads from the clipboard, if any, and names a failed read', async () => {
    const s = setup()
    await s.takeClipboardImage(async () => null)
    expect([s.attachments.value, s.problem.value]).toEqual([[], null])
    await s.takeClipboardImage(async () => ({ type: 'image/gif', base64: btoa(String.fromCharCode(...gif(3, 3))) }))
    expect(s.attachments.value.map((i) => i.url.slice(0, 22))).toEqual(['data:image/gif;base64,'])
    await s.takeClipboardImage(() => Promise.reject('The picture on the clipboard is larger than 40 MB.'))
    expect(s.problem.value).toBe('The picture on the clipboard could not be read: The picture on the clipboard is larger than 40 MB.')
    expect(s.attachments.value).toHaveLength(1)
  })

  it('removes the picture asked for, and a new take clears the old problem', async () => {
    const s = setup()
    await s.take([1, 2, 3].map((n) => ({ file: file(`${n}.png`, png(n, n)) })), { dropped: false })
    const [first, , third] = s.attachments.value
    s.remove(1)
    expect(s.attachments.value).toEqual([first, third])
    await s.take([{ file: file('x.bin', bytes([0])) }], { dropped: false })
    expect(s.problem.value).not.toBeNull()
    await s.take([{ file: file('4.png', png(4, 4)) }], { dropped: false })
    await nextTick()
    expect(s.problem.value).toBeNull()
  })
})

describe('pictures in plain text', () => {
  it.each([
    { m: { role: 'user', content: 'hi' }, out: 'hi' },
    { m: { role: 'user', content: 'what?', images: [{ url: 'u' }, { url: 'v' }] }, out: '[image]\n[image]\nwhat?' },
    { m: { role: 'user', content: '', images: [{ url: 'u' }] }, out: '[image]' },
  ] as { m: ChatMessage; out: string }[])('$out', ({ m, out }) => {
    expect(plainText(m)).toBe(out)
  })
})
