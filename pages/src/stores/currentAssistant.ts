// The assistant and model the chat uses, remembered across restarts in local storage.
// The database is the source of truth for the assistant itself: only its GUID is kept.
// Like every store, it exports its state read-only and changes it only through the
// functions below.
import { reactive, readonly } from 'vue'
import { AssistantDatabase, DEFAULT_ASSISTANT_GUID, type Assistant } from '@/stores/assistants'

/** The models the chat view offers, in this order. */
export const MODELS = ['gpt-3.5-turbo', 'gpt-4']

export const DEFAULT_MODEL = 'gpt-3.5-turbo'

export const ASSISTANT_KEY = 'selectedAssistant'
export const MODEL_KEY = 'selectedModel'

const selection = reactive<{ assistant: Assistant | null; gptModel: string }>({
  assistant: null,
  gptModel: DEFAULT_MODEL,
})

export const currentAssistant = readonly(selection)

/** Loads the selection; fails (with text) only when there is no assistant at all. */
export async function init(): Promise<void> {
  // The default GUID is not written back: the key stays absent until a real pick.
  const guid = localStorage.getItem(ASSISTANT_KEY) ?? DEFAULT_ASSISTANT_GUID
  // Taken as stored, even when it is not one of MODELS.
  selection.gptModel = localStorage.getItem(MODEL_KEY) ?? DEFAULT_MODEL

  let found: Assistant | undefined
  try {
    found = (await AssistantDatabase.getAssistantByGuid(guid))[0]
  } catch (e) {
    // Treated like a deleted assistant: the fallback below still finds one.
    console.error(e)
  }

  if (!found?.guid) {
    const all = await AssistantDatabase.getAssistants()
    found = all[0]
    if (!found) throw 'There is no assistant to chat with'
    localStorage.setItem(ASSISTANT_KEY, found.guid)
  }
  selection.assistant = found
}

export function setAssistant(assistant: Assistant): void {
  selection.assistant = assistant
  localStorage.setItem(ASSISTANT_KEY, assistant.guid)
}

export function setGptModel(model: string): void {
  selection.gptModel = model
  localStorage.setItem(MODEL_KEY, model)
}
