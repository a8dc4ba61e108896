// The provider address a user may type: an http(s) URL the host will forward to.
// The host checks it again; this gives the settings page a clear message first.

export type BaseUrlCheck = { ok: true; url: string } | { ok: false; error: string }

/** Trims and checks a base URL; "" (use the default) is fine. A trailing slash is dropped. */
export function checkBaseUrl(text: string): BaseUrlCheck {
  const url = text.trim()
  if (url === '') return { ok: true, url }
  let parsed: URL
  try {
    parsed = new URL(url)
  } catch {
    return { ok: false, error: 'Enter a full address such as https://api.openai.com/v1' }
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') {
    return { ok: false, error: 'The address must start with http:// or https://' }
  }
  if (parsed.hostname === '') return { ok: false, error: 'The address has no server name' }
  // A password in the address would show up in messages; the key goes in its own field.
  if (parsed.username !== '' || parsed.password !== '') {
    return { ok: false, error: 'The address must not hold a user name or password' }
  }
  if (parsed.search !== '' || parsed.hash !== '' || url.includes('?') || url.includes('#')) {
    return { ok: false, error: 'The address must not have a query (?) or fragment (#)' }
  }
  const path = url.replace(/^[a-z]+:\/\/[^/]*/i, '')
  if (path.includes('%') || /(^|\/)\.\.?(\/|$)/.test(path)) {
    return { ok: false, error: 'The address path must not hold "." or ".." parts or %-escapes' }
  }
  return { ok: true, url: url.replace(/\/+$/, '') }
}
