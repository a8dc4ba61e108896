// The settings record as one object a page shows and changes. A change reads the stored
// record afresh, applies its members and writes the whole record back, so members changed
// since the page opened (or unknown to it) are kept; nothing is cached between changes.
import { readonly, ref } from 'vue'
import { SettingsStore, type SettingsRecord } from '@/stores/settings'

export type SettingsPatch = Partial<SettingsRecord>

export function useSettings(store: Pick<typeof SettingsStore, 'read' | 'write'> = SettingsStore) {
  const record = ref<SettingsRecord>({ apiKey: '', shortcut: '', launchOnStart: false })

  /** Reads the stored record into `settings`. */
  async function load(): Promise<void> {
    record.value = await store.read()
  }

  /**
   * Changes the stored record. `change` is the members to set, or a step that runs once the
   * record has been read and yields them (null: leave everything as it is). The shown
   * record takes the change before it is written, so a failed write leaves it showing what
   * was asked for. Yields whether a record was written.
   */
  async function update(change: SettingsPatch | (() => Promise<SettingsPatch | null>)): Promise<boolean> {
    const fresh = await store.read()
    const patch = typeof change === 'function' ? await change() : change
    if (patch === null) return false
    Object.assign(fresh, patch)
    record.value = fresh
    await store.write(fresh)
    return true
  }

  return { settings: readonly(record), load, update }
}
