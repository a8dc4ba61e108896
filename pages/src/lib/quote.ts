// The selected text the user asks about, as it goes into the message box.

/** `text` as a Markdown block quote: each line behind "> ", an empty line as ">". */
export function markdownQuote(text: string): string {
  return text
    .split('\n')
    .map((line) => (line.trim() === '' ? '>' : '> ' + line))
    .join('\n')
}

/**
 * The message box's text with the quote of `selection` added, and where the caret goes: after
 * the empty line that follows the quote, ready for the question. Text already in the box stays
 * first, as the user left it, with one empty line between it and the quote; the quote then
 * ends the text, where the caret is.
 */
export function withQuote(current: string, selection: string): { text: string; caret: number } {
  const quote = markdownQuote(selection) + '\n\n'
  const kept = current.replace(/\s+$/, '')
  const text = kept === '' ? quote : kept + '\n\n' + quote
  return { text, caret: text.length }
}

/** A size in bytes as the note about a cut selection says it. */
export function sizeText(bytes: number): string {
  return bytes % 1024 === 0 ? `${bytes / 1024} KB` : `${bytes} bytes`
}
