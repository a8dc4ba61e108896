// The conversation's shapes, shared by the provider client, the chat view and the state a
// page loaded again brings back.

export interface ChatMessage {
  role: 'system' | 'user' | 'assistant'
  content: string
}

/** What the view shows under the conversation after a failed send; never sent or copied. */
export interface SendNotice {
  text: string
  /** The failure is the key's (refused, or none set): point to the settings page. */
  keyProblem: boolean
}
