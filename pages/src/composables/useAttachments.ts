// Files that reach the message box: pictures pasted or dropped are attached to the message
// being typed; a dropped text file goes into the text as a fenced block. Whatever cannot be
// taken is named in `problem`, and nothing else changes.
import { ref, type Ref } from 'vue'
import {
  AttachError,
  MAX_CONVERSATION_IMAGE_CHARS,
  MAX_IMAGE_FILE_BYTES,
  MAX_IMAGES_PER_MESSAGE,
  canvasRescale,
  insertBlock,
  prepareImage,
  readTextFile,
  sniffImageType,
  textFileBlock,
  type Rescale,
} from '@/lib/attachments'
import type { ChatMessage, ImageAttachment } from '@/lib/chat'
import { errorText } from '@/lib/errorText'

/** One file handed over by a paste or a drop; `folder` when the drop says it is one. */
export interface IncomingFile {
  file: File
  folder?: boolean
}

export interface AttachmentOptions {
  messageText: Ref<string>
  attachments: Ref<ImageAttachment[]>
  conversation: readonly ChatMessage[]
  /** Where the caret is in the message box, and how to put it somewhere else. */
  caret?: () => number
  setCaret?: (at: number) => void
  rescale?: Rescale
}

function readBytes(blob: Blob): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer))
    reader.onerror = () => reject(reader.error ?? new Error('unreadable'))
    reader.readAsArrayBuffer(blob)
  })
}

const imageChars = (images: readonly ImageAttachment[] | undefined) =>
  (images ?? []).reduce((n, i) => n + i.url.length, 0)

/** A paste or drop's files, with whether each is a folder (known on a drop only). */
export function incomingFiles(data: DataTransfer | null): IncomingFile[] {
  if (!data) return []
  const out: IncomingFile[] = []
  const items = Array.from(data.items ?? [])
  if (items.length > 0) {
    for (const item of items) {
      if (item.kind !== 'file') continue
      const file = item.getAsFile()
      // Asked while the event is dispatched: the entry is gone afterwards.
      const entry = typeof item.webkitGetAsEntry === 'function' ? item.webkitGetAsEntry() : null
      if (file) out.push({ file, folder: entry?.isDirectory === true })
    }
    return out
  }
  return Array.from(data.files ?? []).map((file) => ({ file }))
}

export function useAttachments({
  messageText,
  attachments,
  conversation,
  caret = () => messageText.value.length,
  setCaret = () => {},
  rescale = canvasRescale,
}: AttachmentOptions) {
  const problem = ref<string | null>(null)
  /** Files are being read or scaled; they are taken one after the other, in order. */
  const working = ref(false)
  let queue: Promise<void> = Promise.resolve()

  async function takeImage(name: string, file: File, bytes: Uint8Array) {
    if (attachments.value.length >= MAX_IMAGES_PER_MESSAGE) {
      throw new AttachError(`${name} was not attached: a message can carry at most ${MAX_IMAGES_PER_MESSAGE} images.`)
    }
    const image = await prepareImage(file, name, bytes, rescale)
    const carried =
      conversation.reduce((n, m) => n + imageChars(m.images), 0) + imageChars(attachments.value) + image.url.length
    if (carried > MAX_CONVERSATION_IMAGE_CHARS) {
      throw new AttachError(
        `${name} was not attached: this conversation already carries as many images as one request can hold. Clear it to send more.`,
      )
    }
    attachments.value = [...attachments.value, image]
  }

  function takeText(name: string, bytes: Uint8Array) {
    const text = readTextFile(name, bytes)
    const out = insertBlock(messageText.value, caret(), textFileBlock(name, text))
    messageText.value = out.text
    setCaret(out.caret)
  }

  async function takeOne({ file, folder }: IncomingFile, dropped: boolean): Promise<string | null> {
    const name = file.name || 'The pasted file'
    try {
      if (folder) throw new AttachError(`${name} is a folder; only images and text files can be dropped here.`)
      // Read only as far as needed to refuse a file too large for either use.
      if (file.size > MAX_IMAGE_FILE_BYTES) {
        throw new AttachError(`${name} is too large to attach (${Math.round(file.size / (1024 * 1024))} MB).`)
      }
      let bytes: Uint8Array
      try {
        bytes = await readBytes(file)
      } catch {
        throw new AttachError(
          `${name} could not be read${dropped ? ' (a folder cannot be dropped here)' : ''}.`,
        )
      }
      if (sniffImageType(bytes)) await takeImage(name, file, bytes)
      else if (dropped) takeText(name, bytes)
      else throw new AttachError(`${name} is not a PNG, JPEG, WebP or GIF image.`)
      return null
    } catch (e) {
      if (!(e instanceof AttachError)) console.error(e)
      return e instanceof AttachError ? e.message : `${name} could not be attached: ${errorText(e)}`
    }
  }

  /**
   * Takes the files of one paste or drop. A paste takes pictures only; a drop takes text
   * files too. Resolves once they are taken (or refused).
   */
  function take(files: IncomingFile[], { dropped }: { dropped: boolean }): Promise<void> {
    if (files.length === 0) return queue
    problem.value = null
    return enqueue(() => takeAll(files, dropped))
  }

  function enqueue(run: () => Promise<void>): Promise<void> {
    queue = queue.then(run, run)
    return queue
  }

  async function takeAll(files: IncomingFile[], dropped: boolean) {
    working.value = true
    const problems: string[] = []
    try {
      for (const f of files) {
        const p = await takeOne(f, dropped)
        if (p) problems.push(p)
      }
    } finally {
      working.value = false
    }
    if (problems.length > 0) problem.value = problems.join('\n')
  }

  /**
   * A paste that brought no files: the picture on the system clipboard, if there is one, as
   * `read` gives it. Nothing on the clipboard is no problem.
   */
  function takeClipboardImage(read: () => Promise<{ type: string; base64: string } | null>): Promise<void> {
    problem.value = null
    return enqueue(async () => {
      let got: { type: string; base64: string } | null
      working.value = true
      try {
        got = await read()
      } catch (e) {
        problem.value = `The picture on the clipboard could not be read: ${errorText(e)}`
        return
      } finally {
        working.value = false
      }
      if (!got) return
      const bytes = Uint8Array.from(atob(got.base64), (c) => c.charCodeAt(0))
      await takeAll([{ file: new File([bytes], 'The pasted image', { type: got.type }) }], false)
    })
  }

  function remove(index: number) {
    attachments.value = attachments.value.filter((_, i) => i !== index)
  }

  function dismiss() {
    problem.value = null
  }

  return { problem, working, take, takeClipboardImage, remove, dismiss }
}
