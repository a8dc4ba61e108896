// The models the provider lists at GET {base}/models, asked for through the host once per
// session. A failure only costs the extra choices: the chat keeps its own list. It is
// reported once and kept until the settings change, so that a chat view opened again and
// again while the provider cannot be reached does not ask, and log, every time.
import { PROVIDER_BASE, providerFetch } from '@/host'
import { errorText } from '@/lib/errorText'

// Kept with the key it was asked with: another key may see other models.
let listed: { apiKey: string; models: Promise<string[]> } | null = null

async function fetchModels(apiKey: string): Promise<string[]> {
  const response = await providerFetch(PROVIDER_BASE + '/models', {
    headers: { Authorization: 'Bearer ' + apiKey },
  })
  if (!response.ok) throw `Could not list the provider's models: ${response.status} ${await response.text()}`
  const body = (await response.json()) as { data?: unknown }
  if (!Array.isArray(body.data)) throw "Could not list the provider's models: the answer has no data list"
  const ids = body.data
    .map((m) => (m as { id?: unknown } | null)?.id)
    .filter((id): id is string => typeof id === 'string' && id !== '')
  return [...new Set(ids)].sort()
}

/**
 * The provider's model ids, sorted; [] when they cannot be had (logged once; asked again
 * for another key or after `forgetProviderModels`).
 */
export function providerModels(apiKey: string): Promise<string[]> {
  if (listed?.apiKey === apiKey) return listed.models
  const entry = {
    apiKey,
    models: fetchModels(apiKey).catch((e: unknown) => {
      console.error(errorText(e))
      return []
    }),
  }
  listed = entry
  return entry.models
}

/** Forgets the list or its failure, so the next call asks again (changed settings; tests). */
export function forgetProviderModels(): void {
  listed = null
}

/** The models to offer: ours first in their order, then the provider's that we lack. */
export function offeredModels(ours: readonly string[], theirs: readonly string[]): string[] {
  return [...ours, ...theirs.filter((m) => !ours.includes(m))]
}
