// What the user can add to a message besides typing: images (pasted or dropped) that go to
// the provider as image parts, and dropped text files that go into the message box as a
// fenced block. The checks here look at the bytes, never only at a name or a MIME type.
import type { ImageAttachment } from './chat'

/** Longer than this on the long side: scaled down before it is attached. */
export const MAX_IMAGE_SIDE = 2048
/** What one image may weigh once scaled (and what an image not scaled may weigh). */
export const MAX_IMAGE_BYTES = 5 * 1024 * 1024
/** Images one message may carry. */
export const MAX_IMAGES_PER_MESSAGE = 4
/**
 * What the images of the whole conversation may weigh as data URLs: every request sends
 * them all again, and the host refuses a request body over 64 MB.
 */
export const MAX_CONVERSATION_IMAGE_CHARS = 48 * 1024 * 1024
/** A file this large is not even read: no picture worth sending needs more. */
export const MAX_IMAGE_FILE_BYTES = 40 * 1024 * 1024
/** More pixels than this are not decoded (a small file can hold a huge, empty picture). */
export const MAX_IMAGE_PIXELS = 100_000_000
/** A dropped text file larger than this is refused. */
export const MAX_TEXT_FILE_BYTES = 200 * 1024

export type ImageType = 'image/png' | 'image/jpeg' | 'image/webp' | 'image/gif'

const startsWith = (b: Uint8Array, sig: number[], at = 0) =>
  b.length >= at + sig.length && sig.every((v, i) => b[at + i] === v)
const ascii = (s: string) => [...s].map((c) => c.charCodeAt(0))

/** The image type the bytes are, by their signature; null for anything else. */
export function sniffImageType(b: Uint8Array): ImageType | null {
  if (startsWith(b, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) return 'image/png'
  if (startsWith(b, [0xff, 0xd8, 0xff])) return 'image/jpeg'
  if (startsWith(b, ascii('GIF87a')) || startsWith(b, ascii('GIF89a'))) return 'image/gif'
  if (startsWith(b, ascii('RIFF')) && startsWith(b, ascii('WEBP'), 8)) return 'image/webp'
  return null
}

const u16be = (b: Uint8Array, i: number) => (b[i] << 8) | b[i + 1]
const u16le = (b: Uint8Array, i: number) => b[i] | (b[i + 1] << 8)
const u24le = (b: Uint8Array, i: number) => b[i] | (b[i + 1] << 8) | (b[i + 2] << 16)
const u32be = (b: Uint8Array, i: number) => ((b[i] << 24) >>> 0) + ((b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3])

/**
 * The picture's size as its header states it, read before anything decodes it; null when
 * the header is cut short or makes no sense.
 */
export function imageSize(b: Uint8Array, type: ImageType): { width: number; height: number } | null {
  let size: { width: number; height: number } | null = null
  if (type === 'image/png') {
    if (b.length >= 24 && startsWith(b, ascii('IHDR'), 12)) size = { width: u32be(b, 16), height: u32be(b, 20) }
  } else if (type === 'image/gif') {
    if (b.length >= 10) size = { width: u16le(b, 6), height: u16le(b, 8) }
  } else if (type === 'image/webp') {
    if (startsWith(b, ascii('VP8 '), 12) && b.length >= 30) {
      size = { width: u16le(b, 26) & 0x3fff, height: u16le(b, 28) & 0x3fff }
    } else if (startsWith(b, ascii('VP8L'), 12) && b.length >= 25) {
      const bits = b[21] | (b[22] << 8) | (b[23] << 16) | (b[24] << 24)
      size = { width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 }
    } else if (startsWith(b, ascii('VP8X'), 12) && b.length >= 30) {
      size = { width: u24le(b, 24) + 1, height: u24le(b, 27) + 1 }
    }
  } else {
    // JPEG: walk the segments to the first start-of-frame.
    let i = 2
    while (i + 9 < b.length) {
      if (b[i] !== 0xff) return null
      const marker = b[i + 1]
      if (marker === 0xff) {
        i++
        continue
      }
      const isFrame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc
      if (isFrame) {
        size = { width: u16be(b, i + 7), height: u16be(b, i + 5) }
        break
      }
      if (marker === 0xd8 || (marker >= 0xd0 && marker <= 0xd7)) {
        i += 2
        continue
      }
      i += 2 + u16be(b, i + 2)
    }
  }
  return size && size.width > 0 && size.height > 0 ? size : null
}

/** The size a picture is sent at: as it is, or scaled so its long side is MAX_IMAGE_SIDE. */
export function scaledSize(width: number, height: number): { width: number; height: number; scaled: boolean } {
  const long = Math.max(width, height)
  if (long <= MAX_IMAGE_SIDE) return { width, height, scaled: false }
  const f = MAX_IMAGE_SIDE / long
  return {
    width: Math.max(1, Math.round(width * f)),
    height: Math.max(1, Math.round(height * f)),
    scaled: true,
  }
}

const mb = (bytes: number) => `${(bytes / (1024 * 1024)).toFixed(1)} MB`

/** Refused with a text the user reads. */
export class AttachError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'AttachError'
  }
}

function toBase64(bytes: Uint8Array): string {
  let s = ''
  const step = 0x8000
  for (let i = 0; i < bytes.length; i += step) s += String.fromCharCode(...bytes.subarray(i, i + step))
  return btoa(s)
}

export const dataUrl = (type: string, bytes: Uint8Array) => `data:${type};base64,${toBase64(bytes)}`

/** A data URL of one of the image types we send, and nothing else. */
export function isImageDataUrl(url: unknown): url is string {
  return typeof url === 'string' && /^data:image\/(png|jpeg|webp|gif);base64,[A-Za-z0-9+/]+={0,2}$/.test(url)
}

/** Draws the picture at its new size; returns the encoded bytes and their type. */
export type Rescale = (
  blob: Blob,
  size: { width: number; height: number },
  type: ImageType,
) => Promise<{ bytes: Uint8Array; type: ImageType }>

/** The engine's canvas: a JPEG stays a JPEG, the rest become PNG (an animation its first frame). */
export const canvasRescale: Rescale = async (blob, size, type) => {
  const bitmap = await createImageBitmap(blob)
  try {
    const encode = async (as: 'image/png' | 'image/jpeg') => {
      const canvas = document.createElement('canvas')
      canvas.width = size.width
      canvas.height = size.height
      const g = canvas.getContext('2d')
      if (!g) throw new AttachError('The picture could not be scaled down: no drawing surface.')
      // JPEG has no transparency: what was transparent becomes white, not black.
      if (as === 'image/jpeg') {
        g.fillStyle = '#fff'
        g.fillRect(0, 0, size.width, size.height)
      }
      g.imageSmoothingQuality = 'high'
      g.drawImage(bitmap, 0, 0, size.width, size.height)
      const out = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, as, 0.9))
      if (!out) throw new AttachError('The picture could not be scaled down.')
      return { bytes: new Uint8Array(await out.arrayBuffer()), type: as }
    }
    const first = await encode(type === 'image/jpeg' ? 'image/jpeg' : 'image/png')
    // A large photo saved losslessly can stay too heavy; as a JPEG it rarely does.
    if (first.bytes.length > MAX_IMAGE_BYTES && first.type !== 'image/jpeg') return await encode('image/jpeg')
    return first
  } finally {
    bitmap.close()
  }
}

/**
 * One image file (`bytes` its content) made ready to send: checked by its bytes, scaled down
 * when too large and weighed. Fails with an AttachError the user can read.
 */
export async function prepareImage(
  file: Blob,
  name: string,
  bytes: Uint8Array,
  rescale: Rescale = canvasRescale,
): Promise<ImageAttachment> {
  const type = sniffImageType(bytes)
  if (!type) throw new AttachError(`${name} is not a PNG, JPEG, WebP or GIF image.`)
  const size = imageSize(bytes, type)
  if (!size) throw new AttachError(`${name} could not be read: its image header is damaged.`)
  if (size.width * size.height > MAX_IMAGE_PIXELS) {
    throw new AttachError(`${name} is too large to attach (${size.width}×${size.height} pixels).`)
  }
  const target = scaledSize(size.width, size.height)
  let out = { bytes, type }
  if (target.scaled) {
    try {
      out = await rescale(file, target, type)
    } catch (e) {
      if (e instanceof AttachError) throw new AttachError(`${name}: ${e.message}`)
      throw new AttachError(`${name} could not be scaled down: the picture could not be decoded.`)
    }
  }
  if (out.bytes.length > MAX_IMAGE_BYTES) {
    throw new AttachError(
      `${name} is ${mb(out.bytes.length)}${target.scaled ? ' after scaling down' : ''}; an image may be at most ${mb(MAX_IMAGE_BYTES)}.`,
    )
  }
  return { url: dataUrl(out.type, out.bytes) }
}

/** The longest run of backticks in the text. */
function longestBacktickRun(text: string): number {
  let longest = 0
  for (const m of text.matchAll(/`+/g)) longest = Math.max(longest, m[0].length)
  return longest
}

/**
 * A file name as a Markdown code span: shown as it is, whatever it holds (no emphasis, link,
 * HTML, entity or formula starts inside one), on one line.
 */
export function codeSpan(name: string): string {
  const text = name.replace(/[\u0000-\u001f\u007f\u2028\u2029]/g, '\uFFFD')
  const ticks = '`'.repeat(longestBacktickRun(text) + 1)
  // A space on each side is taken off again; it keeps a backtick or space at either end.
  const pad = /^[` ]|[` ]$/.test(text) ? ' ' : ''
  return ticks + pad + text + pad + ticks
}

/**
 * A text file as a fenced block headed by its name. The fence is longer than any run of
 * backticks inside, so nothing in the file can close it; the language is the file's
 * extension when it is a plain word.
 */
export function textFileBlock(name: string, text: string): string {
  const fence = '`'.repeat(Math.max(3, longestBacktickRun(text) + 1))
  const ext = /\.([A-Za-z0-9_+-]{1,16})$/.exec(name)?.[1] ?? ''
  const body = text.replace(/\r\n?/g, '\n')
  return `${codeSpan(name)}\n\n${fence}${ext}\n${body}${body.endsWith('\n') || body === '' ? '' : '\n'}${fence}\n`
}

/** The file's text when it is valid UTF-8 text; an AttachError otherwise. */
export function readTextFile(name: string, bytes: Uint8Array): string {
  if (bytes.length > MAX_TEXT_FILE_BYTES) {
    throw new AttachError(`${name} is ${Math.ceil(bytes.length / 1024)} KB; a text file may be at most 200 KB.`)
  }
  let text: string
  try {
    text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: false }).decode(bytes)
  } catch {
    throw new AttachError(`${name} is not UTF-8 text; only images and text files can be dropped here.`)
  }
  // Text files hold no NUL; binary files with valid UTF-8 bytes often do.
  if (text.includes('\u0000')) {
    throw new AttachError(`${name} is not a text file; only images and text files can be dropped here.`)
  }
  return text
}

/**
 * Puts a block into the box's text at the caret, on lines of its own with an empty line
 * before it; answers the new text and where the caret goes (just after the block).
 */
export function insertBlock(text: string, caret: number, block: string): { text: string; caret: number } {
  const at = Math.max(0, Math.min(caret, text.length))
  const before = text.slice(0, at)
  const after = text.slice(at)
  const lead = before === '' || before.endsWith('\n\n') ? '' : before.endsWith('\n') ? '\n' : '\n\n'
  const inserted = lead + block + (after === '' || after.startsWith('\n') ? '' : '\n')
  return { text: before + inserted + after, caret: before.length + inserted.length }
}
