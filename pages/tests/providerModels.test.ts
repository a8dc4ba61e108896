import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { forgetProviderModels, offeredModels, providerModels } from '@/stores/providerModels'
import { checkBaseUrl } from '@/lib/baseUrl'

const answer = (status: number, body: unknown) =>
  new Response(typeof body === 'string' ? body : JSON.stringify(body), { status })

describe("the provider's models", () => {
  beforeEach(() => {
    forgetProviderModels()
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => vi.unstubAllGlobals())

  it('asks through the host with the key once per key, sorted and without repeats', async () => {
    const fetch = vi.fn(async () => answer(200, { data: [{ id: 'b' }, { id: 'a' }, { id: 'b' }, { id: 7 }, null] }))
    vi.stubGlobal('fetch', fetch)
    expect(await providerModels('sk-1')).toEqual(['a', 'b'])
    expect(await providerModels('sk-1')).toEqual(['a', 'b'])
    expect(fetch).toHaveBeenCalledTimes(1)
    expect(fetch).toHaveBeenCalledWith('/_provider/models', { headers: { Authorization: 'Bearer sk-1' } })
    await providerModels('sk-2')
    expect(fetch).toHaveBeenCalledTimes(2)
  })

  it.each([
    ['a refusal', () => answer(401, 'bad key'), "Could not list the provider's models: 401 bad key"],
    ['an answer without a list', () => answer(200, { object: 'list' }), "Could not list the provider's models: the answer has no data list"],
    ['no connection', () => Promise.reject(new TypeError('Load failed')), 'Load failed'],
  ])('logs %s once, gives none, and asks again only once the settings change', async (_, fails, line) => {
    const fetch = vi.fn<() => Response | Promise<Response>>(fails)
    vi.stubGlobal('fetch', fetch)
    expect(await providerModels('sk')).toEqual([])
    // The chat view opened again and again while the provider stays out of reach.
    expect(await providerModels('sk')).toEqual([])
    expect(await providerModels('sk')).toEqual([])
    expect(fetch).toHaveBeenCalledTimes(1)
    expect(console.error).toHaveBeenCalledTimes(1)
    expect(console.error).toHaveBeenCalledWith(line)
    // Saved settings (a new address, say): asked again, and listed once it answers.
    forgetProviderModels()
    fetch.mockImplementation(async () => answer(200, { data: [{ id: 'm' }] }))
    expect(await providerModels('sk')).toEqual(['m'])
    expect(fetch).toHaveBeenCalledTimes(2)
  })

  it('offers ours first, then the ones we lack', () => {
    expect(offeredModels(['gpt-3.5-turbo', 'gpt-4'], ['gpt-4', 'llama3'])).toEqual(['gpt-3.5-turbo', 'gpt-4', 'llama3'])
  })
})

describe('provider address check', () => {
  it.each([
    ['', ''],
    ['  https://api.openai.com/v1/ ', 'https://api.openai.com/v1'],
    ['http://127.0.0.1:8080', 'http://127.0.0.1:8080'],
    ['http://[::1]:11434/v1', 'http://[::1]:11434/v1'],
  ])('takes %j as %j', (text, url) => {
    expect(checkBaseUrl(text)).toEqual({ ok: true, url })
  })

  it.each(['localhost:8080', 'file:///etc/passwd', 'http://u:p@h/v1', 'http://h/v1#x', 'http://h/./v1', 'http://h/v%31'])(
    'refuses %j',
    (text) => {
      expect(checkBaseUrl(text).ok).toBe(false)
    },
  )
})
