/**
 * Host requests already fail with plain text; anything thrown in between (a parser
 * error, a TypeError) is turned into its message so callers only ever see text.
 */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e
  if (e instanceof Error) return e.message
  return String(e)
}

/** Runs `work` and fails, if it fails, with the error's text (see `errorText`). */
export async function failWithText<T>(work: () => Promise<T>): Promise<T> {
  try {
    return await work()
  } catch (e) {
    throw errorText(e)
  }
}
