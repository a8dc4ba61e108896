// Server-sent events reader: bytes in, complete events out.
//
// The body is decoded as one continuous UTF-8 stream, so a character whose bytes are split
// between two reads comes out whole. Lines end at CR LF, LF or CR; a CR that ends one read
// and an LF that starts the next are one line break.

export interface ServerSentEvent {
  /** The value of the last "event" field, or null when there was none. */
  event: string | null
  /** The event's data lines joined with LF. */
  data: string
  /** The event's lines as received (for diagnostics). */
  raw: string[]
}

export class SseDecoder {
  private readonly decoder = new TextDecoder('utf-8')
  /** The part of a line whose end has not arrived yet. */
  private partial = ''
  /** The last text seen ended with a CR: an LF at the start of the next text belongs to it. */
  private skipLF = false
  private event: string | null = null
  private dataLines: string[] = []
  private raw: string[] = []

  /** Feeds one read of the body; returns the events it completed. */
  push(bytes: Uint8Array): ServerSentEvent[] {
    return this.pushText(this.decoder.decode(bytes, { stream: true }))
  }

  /**
   * The body has ended. Whatever was not closed by an empty line (a pending line or event)
   * is dropped, so nothing is returned.
   */
  end(): ServerSentEvent[] {
    this.decoder.decode()
    this.partial = ''
    this.resetEvent()
    return []
  }

  private pushText(text: string): ServerSentEvent[] {
    const out: ServerSentEvent[] = []
    if (text === '') return out // keep skipLF: the LF may still come
    let i = 0
    if (this.skipLF && text.charCodeAt(0) === 10) i = 1
    this.skipLF = false
    while (i < text.length) {
      let j = i
      while (j < text.length) {
        const c = text.charCodeAt(j)
        if (c === 10 || c === 13) break
        j++
      }
      if (j === text.length) {
        this.partial += text.slice(i)
        break
      }
      const line = this.partial + text.slice(i, j)
      this.partial = ''
      const ev = this.line(line)
      if (ev) out.push(ev)
      if (text.charCodeAt(j) === 13) {
        if (j + 1 < text.length) {
          if (text.charCodeAt(j + 1) === 10) j++
        } else {
          this.skipLF = true
        }
      }
      i = j + 1
    }
    return out
  }

  private line(line: string): ServerSentEvent | null {
    if (line === '') {
      const dispatch = (this.event !== null && this.event !== '') || this.dataLines.length > 0
      const ev = dispatch ? { event: this.event, data: this.dataLines.join('\n'), raw: this.raw } : null
      this.resetEvent()
      return ev
    }
    this.raw.push(line)
    if (line.startsWith(':')) return null // comment
    const colon = line.indexOf(':')
    const name = colon < 0 ? line : line.slice(0, colon)
    let value = colon < 0 ? '' : line.slice(colon + 1)
    if (value.startsWith(' ')) value = value.slice(1)
    if (name === 'event') this.event = value
    else if (name === 'data') this.dataLines.push(value)
    return null
  }

  private resetEvent(): void {
    this.event = null
    this.dataLines = []
    this.raw = []
  }
}
