// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { morphChildrenFrom } from '../src/lib/morph'

describe('morphChildrenFrom', () => {
  const cases: [string, string, string][] = [
    ['text grows', '<p>Hel</p>', '<p>Hello <em>there</em></p>'],
    ['text changes inside', '<p>Hello there</p>', '<p>Help there, too</p>'],
    ['text shrinks', '<p>Hello there</p>', '<p>Hello</p>'],
    ['a row is added', '<table><tbody><tr><td>1</td></tr></tbody></table>', '<table><tbody><tr><td>1</td></tr><tr><td>2</td></tr></tbody></table>'],
    ['an element changes kind', '<p>code</p>', '<pre><code class="language-js">code</code></pre>'],
    ['attributes change', '<ol start="2"><li>a</li></ol>', '<ol start="3"><li>a</li></ol>'],
    ['attribute order differs', '<a href="x" title="t">a</a>', '<a title="t" href="x">a</a>'],
    ['nodes go away', '<p>a</p><p>b</p><hr>', '<p>a</p>'],
    ['text becomes an element', 'plain', '<b>plain</b>'],
    ['to nothing', '<p>a</p>', ''],
    ['from nothing', '', '<ul><li><input disabled="" type="checkbox"> x</li></ul>\n'],
    ['comments and entities', '<!--a--><p>&lt;</p>', '<!--b--><p>&lt;&amp;</p>'],
  ]
  it.each(cases)('gives what innerHTML gives: %s', (_, before, after) => {
    const target = document.createElement('div')
    target.innerHTML = before
    morphChildrenFrom(target, 0, after)
    const expected = document.createElement('div')
    expected.innerHTML = after
    expect(target.innerHTML).toBe(expected.innerHTML)
  })

  it('keeps the nodes that come out the same', () => {
    const target = document.createElement('div')
    target.innerHTML = '<h2>Title</h2><table><tbody><tr><td>1</td></tr></tbody></table><p>par</p>'
    const [h2, table, p] = Array.from(target.children)
    const cell = table.querySelector('td')!.firstChild
    const text = p.firstChild
    morphChildrenFrom(target, 0, '<h2>Title</h2><table><tbody><tr><td>1</td></tr><tr><td>2</td></tr></tbody></table><p>paragraph</p>')
    expect(target.children[0]).toBe(h2)
    expect(target.children[1]).toBe(table)
    expect(table.querySelector('td')!.firstChild).toBe(cell)
    expect(target.children[2]).toBe(p)
    expect(p.firstChild).toBe(text)
    expect(p.textContent).toBe('paragraph')
  })

  it('from a given child on: leaves the ones before alone and counts what the head parses to', () => {
    const target = document.createElement('div')
    target.innerHTML = '<p>a</p><p>b</p><p>tail</p>'
    const [a, b, tail] = Array.from(target.children)
    const head = '<p>tail</p>\n<hr>'
    expect(morphChildrenFrom(target, 2, head + '<p>next</p>', head.length)).toBe(3)
    expect(target.innerHTML).toBe('<p>a</p><p>b</p><p>tail</p>\n<hr><p>next</p>')
    expect(Array.from(target.children).slice(0, 3)).toEqual([a, b, tail])
    expect(morphChildrenFrom(target, 5, '')).toBe(0)
    expect(target.innerHTML).toBe('<p>a</p><p>b</p><p>tail</p>\n<hr>')
  })
})
