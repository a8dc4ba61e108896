import { describe, expect, it, vi } from 'vitest'
import { chunkText, frameBreather, readReply, type ReplySource } from '@/lib/reply'

const chunk = (content: unknown) => ({ id: 'c', choices: [{ index: 0, delta: { content } }] })

/** A source that hands out `items` in order and then ends; records reads and closing. */
function source(items: unknown[], failAt?: { index: number; error: unknown }) {
  let read = 0
  const s = {
    reads: () => read,
    close: vi.fn(),
    async next(): Promise<IteratorResult<unknown>> {
      if (failAt && read === failAt.index) {
        read++
        throw failAt.error
      }
      if (read >= items.length) {
        read++
        return { value: undefined, done: true }
      }
      return { value: items[read++], done: false }
    },
  }
  return s satisfies ReplySource
}

const noPause = async () => {}

describe('chunkText', () => {
  it.each([
    [chunk('Hi'), 'Hi'],
    [chunk(''), ''],
    [chunk(null), ''],
    [chunk(7), ''],
    [{ choices: [] }, ''],
    [{ choices: [null] }, ''],
    [{ choices: 'no' }, ''],
    [{ choices: [{}] }, ''],
    [null, ''],
    ['text', ''],
  ])('%j gives %j', (value, text) => {
    expect(chunkText(value)).toBe(text)
  })
})

describe('readReply', () => {
  it('takes in every chunk until the end and leaves the source open', async () => {
    const src = source([chunk('Once'), { choices: [] }, chunk(' upon')])
    const got: string[] = []
    await readReply(src, { wanted: () => true, append: (t) => void got.push(t), stopped: () => false }, noPause)
    expect(got.join('')).toBe('Once upon')
    expect(src.reads()).toBe(4)
    expect(src.close).not.toHaveBeenCalled()
  })

  it('lets the chunk in flight land after a stop, then closes without reading on', async () => {
    const src = source([chunk('a'), chunk('b')])
    const got: string[] = []
    await readReply(src, { wanted: () => true, append: (t) => void got.push(t), stopped: () => true }, noPause)
    expect(got).toEqual(['a'])
    expect(src.reads()).toBe(1)
    expect(src.close).toHaveBeenCalledTimes(1)
  })

  it('drops the chunk that finds the reply unwanted and closes', async () => {
    const src = source([chunk('a'), chunk('b'), chunk('c')])
    const got: string[] = []
    await readReply(
      src,
      { wanted: () => got.length < 1, append: (t) => void got.push(t), stopped: () => false },
      noPause,
    )
    expect(got).toEqual(['a'])
    expect(src.reads()).toBe(2)
    expect(src.close).toHaveBeenCalledTimes(1)
  })

  it('rejects with a failed read and leaves closing to the caller', async () => {
    const src = source([chunk('Half')], { index: 1, error: '401 Incorrect API key provided' })
    const got: string[] = []
    const reading = readReply(src, { wanted: () => true, append: (t) => void got.push(t), stopped: () => false }, noPause)
    await expect(reading).rejects.toBe('401 Incorrect API key provided')
    expect(got).toEqual(['Half'])
    expect(src.close).not.toHaveBeenCalled()
  })

  it('waits for each chunk to be taken in before reading the next', async () => {
    const src = source([chunk('a'), chunk('b')])
    const seen: number[] = []
    await readReply(
      src,
      {
        wanted: () => true,
        append: async () => {
          await Promise.resolve()
          seen.push(src.reads())
        },
        stopped: () => false,
      },
      noPause,
    )
    expect(seen).toEqual([1, 2])
  })
})

describe('frameBreather', () => {
  it('pauses only once more than a frame has passed since the last pause', async () => {
    let now = 100
    const pause = vi.fn(async () => {})
    const breathe = frameBreather(() => now, pause)
    now = 116
    await breathe()
    expect(pause).not.toHaveBeenCalled()
    now = 117
    await breathe()
    expect(pause).toHaveBeenCalledTimes(1)
    now = 130
    await breathe()
    expect(pause).toHaveBeenCalledTimes(1)
    now = 134
    await breathe()
    expect(pause).toHaveBeenCalledTimes(2)
  })
})
