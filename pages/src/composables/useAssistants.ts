// The assistants as the list page and the form use them. The database comes in as an
// argument so a page test can hand in a fake.
import { computed, ref } from 'vue'
import { AssistantDatabase, type Assistant, type NewAssistant } from '@/stores/assistants'

type Database = Pick<
  typeof AssistantDatabase,
  'getAssistants' | 'addAssistant' | 'updateAssistant' | 'deleteAssistant'
>

/**
 * Stores a form's record: an update when it carries a GUID, else a new assistant.
 * Returns the GUID it is stored under.
 */
export async function saveAssistant(record: Partial<Assistant>, db: Database = AssistantDatabase): Promise<string | undefined> {
  if (record.guid) {
    await db.updateAssistant(record as Assistant)
    return record.guid
  }
  const added = { ...record } as NewAssistant
  await db.addAssistant(added)
  return added.guid
}

/** The list with its selection; `load` must have run before the list is shown. */
export function useAssistantList(db: Database = AssistantDatabase) {
  const list = ref<Assistant[]>([])
  // Held by position, not by GUID.
  const selectedIndex = ref(0)
  const selected = computed<Assistant | undefined>(() => list.value[selectedIndex.value])

  async function load(): Promise<void> {
    list.value = await db.getAssistants()
  }

  /** Deletes `assistant`; the list stays as it is until `reload`. */
  async function remove(assistant: Assistant): Promise<void> {
    await db.deleteAssistant(assistant)
  }

  /** Loads the list again and selects its first entry; a failure is only logged. */
  async function reload(): Promise<void> {
    try {
      await load()
      selectedIndex.value = 0
    } catch (e) {
      console.error(e)
    }
  }

  return { list, selectedIndex, selected, load, remove, reload }
}
