// The conversation's shapes, shared by the provider client, the chat view and the state a
// page loaded again brings back.

/** A picture sent with a user message, as a data URL of a PNG, JPEG, WebP or GIF. */
export interface ImageAttachment {
  url: string
}

export interface ChatMessage {
  role: 'system' | 'user' | 'assistant'
  content: string
  /** Pictures the user sent with the text (user messages only). */
  images?: ImageAttachment[]
}

/** What the view shows under the conversation after a failed send; never sent or copied. */
export interface SendNotice {
  text: string
  /** The failure is the key's (refused, or none set): point to the settings page. */
  keyProblem: boolean
}

/** Where a picture was, in plain text (copy, history). */
export const IMAGE_MARK = '[image]'

/**
 * A message as plain text: the marks of its pictures, one a line, before its text (where
 * the pictures are shown). A message without pictures is its text unchanged.
 */
export function plainText(m: ChatMessage): string {
  const n = m.images?.length ?? 0
  if (n === 0) return m.content
  const marks = Array<string>(n).fill(IMAGE_MARK).join('\n')
  return m.content === '' ? marks : marks + '\n' + m.content
}

export type WireContent =
  | string
  | ({ type: 'text'; text: string } | { type: 'image_url'; image_url: { url: string } })[]

/**
 * A message's content as the provider takes it: the text as it is, or, with pictures, the
 * text part (when there is text) followed by one image part per picture.
 */
export function wireContent(m: ChatMessage): WireContent {
  if (!m.images?.length) return m.content
  return [
    ...(m.content.trim() !== '' ? [{ type: 'text' as const, text: m.content }] : []),
    ...m.images.map((i) => ({ type: 'image_url' as const, image_url: { url: i.url } })),
  ]
}
