// @vitest-environment jsdom
// Markdown rendering and sanitising, and the incremental renderer used while a reply streams.
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { setHostRequest } from '../src/host/bridge'
import { Marked } from 'marked'
import { createStreamRenderer, lexMarkdown, renderMessage } from '../src/lib/render'

const fixture = (name: string) => readFileSync(resolve(__dirname, 'fixtures', name), 'utf8')
const breathe = () => new Promise((r) => setTimeout(r))

const KEPT: Record<string, string[]> = {
  p: [], h1: [], h2: [], h3: [], h4: [], h5: [], h6: [], hr: [], blockquote: [], pre: [],
  code: ['class'], ul: [], ol: ['start'], li: [], input: ['type', 'checked', 'disabled'],
  table: [], thead: [], tbody: [], tr: [], th: ['align'], td: ['align'], strong: [], em: [],
  del: [], br: [], a: ['href', 'title'], img: ['src', 'alt', 'title'],
  // the stand-in for a remote image until the user loads it
  button: ['type', 'class', 'title', 'data-src', 'data-alt', 'data-title'],
  // the head of a code block naming its language
  div: ['class'],
}

/** Everything the fragment may hold, checked on the parsed result rather than the text. */
function expectHarmless(html: string) {
  const t = document.createElement('template')
  t.innerHTML = html
  for (const el of t.content.querySelectorAll('*')) {
    const tag = el.localName
    expect(Object.keys(KEPT), `element <${tag}>`).toContain(tag)
    for (const a of el.getAttributeNames()) expect(KEPT[tag], `attribute ${a} on <${tag}>`).toContain(a)
    if (el.hasAttribute('class')) {
      const allowed: Record<string, RegExp> = { button: /^remote-image$/, div: /^code-lang$/ }
      expect(el.getAttribute('class')).toMatch(allowed[tag] ?? /^language-[\w+#.-]+$/)
    }
    if (tag === 'img') expect(el.getAttribute('src') ?? '').not.toMatch(/^\s*(?:[a-z]+:)?[/\\]{2}/i)
    const href = el.getAttribute('href')
    if (href !== null) expect(href.replace(/[\s\0-\x1f]/g, '')).toMatch(/^(?:https?:|mailto:|[^a-z]|[a-z0-9+.-]*(?:[^a-z0-9+.\-:]|$))/i)
    const src = el.getAttribute('src')
    if (src !== null) expect(src.replace(/[\s\0-\x1f]/g, '')).toMatch(/^(?:https?:|[^a-z]|[a-z0-9+.-]*(?:[^a-z0-9+.\-:]|$))/i)
    if (tag === 'input') {
      expect(el.getAttribute('type')?.toLowerCase()).toBe('checkbox')
      expect(el.hasAttribute('disabled')).toBe(true)
    }
  }
}

describe('renderMessage', () => {
  it.each([
    ['empty', '', ''],
    ['one line break', '\n', ''],
    ['soft break stays in one paragraph', 'one\ntwo', '<p>one\ntwo</p>\n'],
    ['blank line makes two paragraphs', 'one\n\ntwo', '<p>one</p>\n<p>two</p>\n'],
    ['hard breaks: two spaces, backslash', 'a  \nb\\\nc', '<p>a<br>b<br>c</p>\n'],
    ['CR LF and CR read as LF', 'a\r\nb\rc\r\n\r\nd', '<p>a\nb\nc</p>\n<p>d</p>\n'],
    ['headings without ids', '# One\n\n###### Six\n\nSet\n---', '<h1>One</h1>\n<h6>Six</h6>\n<h2>Set</h2>\n'],
    ['thematic break and block quote', '***\n\n> quoted\n> text', '<hr>\n<blockquote>\n<p>quoted\ntext</p>\n</blockquote>\n'],
    ['fence: first word of the info string, exactly one LF at the end', '```js title="x"\nlet a = 1\n\n\n```', '<pre><div class="code-lang">js</div><code class="language-js">let a = 1\n</code></pre>\n'],
    ['fence cut off while streaming shows code', 'Text\n\n```py\ndef f():\n    return 1', '<p>Text</p>\n<pre><div class="code-lang">py</div><code class="language-py">def f():\n    return 1\n</code></pre>\n'],
    ['tilde fence without info, empty', '~~~\n~~~', '<pre><code>\n</code></pre>\n'],
    ['indented code block', '    a < b\n\n\n', '<pre><code>a &lt; b\n</code></pre>\n'],
    ['bullet list', '- a\n- b', '<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n'],
    ['ordered list from 3 carries start', '3. c\n4. d', '<ol start="3">\n<li>c</li>\n<li>d</li>\n</ol>\n'],
    ['ordered list from 1 carries none', '1) a', '<ol>\n<li>a</li>\n</ol>\n'],
    [
      'task items: x and X are checked',
      '- [x] done\n- [ ] open\n- [X] big',
      '<ul>\n<li><input checked="" disabled="" type="checkbox"> done</li>\n<li><input disabled="" type="checkbox"> open</li>\n<li><input checked="" disabled="" type="checkbox"> big</li>\n</ul>\n',
    ],
    [
      'loose task items: box and one space open the paragraph',
      '- [x] a\n\n- [ ] b',
      '<ul>\n<li><p><input checked="" disabled="" type="checkbox"> a</p>\n</li>\n<li><p><input disabled="" type="checkbox"> b</p>\n</li>\n</ul>\n',
    ],
    [
      'table with alignments',
      '| L | R | C | N |\n|:--|--:|:-:|---|\n| 1 | 2 | 3 | 4 |',
      '<table>\n<thead>\n<tr>\n<th align="left">L</th>\n<th align="right">R</th>\n<th align="center">C</th>\n<th>N</th>\n</tr>\n</thead>\n' +
        '<tbody><tr>\n<td align="left">1</td>\n<td align="right">2</td>\n<td align="center">3</td>\n<td>4</td>\n</tr>\n</tbody></table>\n',
    ],
    ['table without body rows has no tbody', '| a |\n|---|', '<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n</table>\n'],
    ['emphasis, strikethrough with one or two tildes, not three', '**b** *i* ~s~ ~~d~~ a ~~~n~~~', '<p><strong>b</strong> <em>i</em> <del>s</del> <del>d</del> a ~~~n~~~</p>\n'],
    ['code span escapes everything', '`<a href="x">&amp;</a>`', '<p><code>&lt;a href="x"&gt;&amp;amp;&lt;/a&gt;</code></p>\n'],
    ['text: & < > escaped, references kept', 'a & b &amp; &copy; < > " \'', '<p>a &amp; b &amp; © &lt; &gt; " \'</p>\n'],
    ['link with title, address percent-encoded, escapes kept', '[t](http://a.b/ä%20x?q=1&r=2 "T")', '<p><a href="http://a.b/%C3%A4%20x?q=1&amp;r=2" title="T">t</a></p>\n'],
    ['image with alt text and title', '![a *b* `c`](<x y.png> "T")', '<p><img src="x%20y.png" alt="a b c" title="T"></p>\n'],
    ['lone surrogate: link and image become their text', '[x](http://a/\uD800) ![pic](http://a/\uDC00)', '<p>x pic</p>\n'],
    [
      'extended autolinks: www, http, bare e-mail; ftp loses its address',
      'See www.example.com/a, https://x.y/z. Mail me@example.com or ftp://f.example/x',
      '<p>See <a href="http://www.example.com/a">www.example.com/a</a>, <a href="https://x.y/z">https://x.y/z</a>. Mail <a href="mailto:me@example.com">me@example.com</a> or <a>ftp://f.example/x</a></p>\n',
    ],
    ['angle autolinks', '<https://a.b/c> <me@example.com>', '<p><a href="https://a.b/c">https://a.b/c</a> <a href="mailto:me@example.com">me@example.com</a></p>\n'],
    ['markdown typed by the user', 'use *stars* and `ticks`', '<p>use <em>stars</em> and <code>ticks</code></p>\n'],
  ])('%s', (_name, markdown, html) => {
    const out = renderMessage(markdown)
    expect(out).toBe(html)
    expectHarmless(out)
  })

  it.each([
    ['script element', 'before <script>alert(1)</script> after', '<p>before  after</p>\n'],
    ['script block', '<script>\nalert(1)\n</script>\n\ntext', '\n\n<p>text</p>\n'],
    ['event handler', 'x <img src=pic.png onerror="alert(1)"> <b onclick="alert(2)">bold</b> y', '<p>x <img src="pic.png"> bold y</p>\n'],
    ['javascript: in markdown links, mixed case and encoded', '[a](JaVaScRiPt:alert(1)) [b](&#106;avascript:alert(1)) [c](java&#x09;script:alert(1))', '<p><a>a</a> <a>b</a> <a>c</a></p>\n'],
    ['javascript: in HTML links, encoded, padded, split', '<a href="&#x6A;avascript:alert(1)">e</a> <a href=" javascript:alert(1)">s</a> <a href="java\tscript:x" onclick="x()">t</a>', '<p><a>e</a> <a>s</a> <a>t</a></p>\n'],
    ['vbscript: and data: links', '[v](vbscript:msgbox(1)) [d](data:text/html;base64,PHNjcmlwdD4=)', '<p><a>v</a> <a>d</a></p>\n'],
    ['data: and mailto: image sources', '![x](data:image/png;base64,AAAA) <img src="mailto:a@b.c" alt="m">', '<p><img alt="x"> <img alt="m"></p>\n'],
    ['svg with script goes with its content', 'a <svg onload="alert(1)"><script>alert(2)</script><text>t</text></svg> b', '<p>a  b</p>\n'],
    ['style element and attribute', 'x<style>p{display:none}</style> <span style="color:red">styled</span>', '<p>x styled</p>\n'],
    ['iframe, object, embed and their content', '<iframe src="https://evil.example">in</iframe>1 <object data="x">obj</object>2 <embed src="x">3', '1 2 3'],
    ['math and template', 'm <math><mi>x</mi></math> <template>tp</template> n', '<p>m   n</p>\n'],
    ['unknown elements keep their text', '<div><b>bold</b> <span>span</span></div>', 'bold span'],
    ['forms keep only text', '<form action="x"><button formaction="javascript:x">b</button><textarea>t <i>x</i></textarea></form>', 'bt &lt;i&gt;x&lt;/i&gt;'],
    ['inputs: only a disabled check box', '<input type="text" value="v"> <input type="checkbox"> <input type="CheckBox" disabled checked onclick="x()" name="n">', '<p>  <input type="CheckBox" disabled="" checked=""></p>\n'],
    [
      'attributes per element',
      '<code class="language-js" id="c" data-x="1">x</code> <code class="hljs">y</code> <a href="https://ok.example/" title="t" target="_blank">ok</a>\n\n<ol start="2" type="a" reversed><li>i</li></ol>',
      '<p><code class="language-js">x</code> <code>y</code> <a href="https://ok.example/" title="t">ok</a></p>\n<ol start="2"><li>i</li></ol>',
    ],
    ['class on code: one language token only (no page styles such as a window-wide overlay)',
      '<code class="language-x fixed inset-0 z-50 bg-white">o</code> <code class="fixed language-y">p</code> <code class="language-a\tb">q</code> <code class="language-">r</code>\n\n```c++ x\nint\n```',
      '<p><code class="language-x">o</code> <code>p</code> <code class="language-a">q</code> <code>r</code></p>\n<pre><div class="code-lang">c++</div><code class="language-c++">int\n</code></pre>\n'],
    ['remote images wait for a click, naming the host',
      '![cat *x*](https://img.example:8443/c.png?q=secret "T") <img src="HTTP://Other.example/p"> <img src="//evil.example/x.png" alt="e"> ![own](/avatars/256-1.webp)',
      '<p><button type="button" class="remote-image" data-src="https://img.example:8443/c.png?q=secret" data-alt="cat x" data-title="T" title="Load image from img.example:8443">Load image from img.example:8443: cat x</button> ' +
      '<button type="button" class="remote-image" data-src="HTTP://Other.example/p" title="Load image from other.example">Load image from other.example</button> ' +
      '<button type="button" class="remote-image" data-src="//evil.example/x.png" data-alt="e" title="Load image from evil.example">Load image from evil.example: e</button> ' +
      '<img src="/avatars/256-1.webp" alt="own"></p>\n'],
    ['a code head the message writes itself is its text only; a language value that is not one word gets no head',
      '<pre><div class="code-lang">sh</div><code class="language-sh">ls</code></pre>\n\n<pre><code class="language-a&lt;b>x&quot;">y</code></pre>',
      '<pre>sh<code class="language-sh">ls</code></pre>\n\n<pre><code>y</code></pre>'],
    ['frameset and noscript at the start', '<frameset><frame src="x"></frameset>after', 'after'],
    ['noscript content', '<noscript><p title="</noscript><img src=x onerror=alert(1)>">', '<p></p><p></p>\n'],
  ])('hostile: %s', (_name, markdown, html) => {
    const out = renderMessage(markdown)
    expect(out).toBe(html)
    expectHarmless(out)
  })
})

describe('remote images', () => {
  afterEach(() => {
    setHostRequest(null)
    document.body.innerHTML = ''
  })

  it('a click asks the host for that one address and shows the image from our own origin', async () => {
    const asked: [string, unknown][] = []
    setHostRequest(async (cmd, args) => {
      asked.push([cmd, args])
      return '/_image/0123abcd'
    })
    document.body.innerHTML = `<div class="message-body">${renderMessage(
      '![cat](//img.example/c.png?q=a%20b "T") ![dog](https://img.example/d.png)')}</div>`
    expect(document.querySelectorAll('img')).toHaveLength(0)
    document.querySelector<HTMLButtonElement>('button.remote-image')!.click()
    await vi.waitFor(() => expect(document.querySelector('img')).not.toBeNull())
    // A protocol-relative address means the web; only the clicked image was asked for.
    expect(asked).toEqual([['clickedImage.allow', { url: 'https://img.example/c.png?q=a%20b' }]])
    const img = document.querySelector('img')!
    expect([img.getAttribute('src'), img.getAttribute('alt'), img.getAttribute('title')]).toEqual(['/_image/0123abcd', 'cat', 'T'])
    expect(document.querySelectorAll('button.remote-image')).toHaveLength(1)
  })

  it('a refused image says so in its button, with its text, and can be clicked again', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    let answer: Promise<string> = Promise.reject('a remote image loads only when it is clicked')
    setHostRequest(() => answer)
    document.body.innerHTML = `<div class="message-body">${renderMessage('![cat](https://img.example/c.png)')}</div>`
    const button = document.querySelector<HTMLButtonElement>('button.remote-image')!
    button.click()
    await vi.waitFor(() => expect(button.hasAttribute('data-failed')).toBe(true))
    expect(button.textContent).toBe(
      'cat: could not load the image from img.example (a remote image loads only when it is clicked). Click to try again.',
    )
    expect(error).toHaveBeenCalledWith('Could not load the image: a remote image loads only when it is clicked')
    expect(document.querySelector('img')).toBeNull()
    answer = Promise.resolve('/_image/ff')
    button.click()
    await vi.waitFor(() => expect(document.querySelector('img')?.getAttribute('src')).toBe('/_image/ff'))
    error.mockRestore()
  })

  it('an image that fails to load from our origin gives its button back, saying so; without alt text too', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    setHostRequest(async () => '/_image/01')
    document.body.innerHTML = `<div class="message-body">${renderMessage('![](https://img.example/c.png)')}</div>`
    document.querySelector<HTMLButtonElement>('button.remote-image')!.click()
    await vi.waitFor(() => expect(document.querySelector('img')).not.toBeNull())
    document.querySelector('img')!.dispatchEvent(new Event('error'))
    const button = document.querySelector<HTMLButtonElement>('.message-body button.remote-image')!
    expect(document.querySelector('img')).toBeNull()
    expect(button.textContent).toBe('Could not load the image from img.example (no image came from that address). Click to try again.')
    expect(button.getAttribute('aria-busy')).toBeNull()
    error.mockRestore()
  })
})

describe('lexMarkdown', () => {
  const stock = new Marked({ gfm: true, breaks: false, async: false })
  const SETEXT = [
    'Title\n===\n\ntext', 'Title\n---\n', 'a\nb\n  ---\nc', 'para\n\n---\n', 'one\ntwo\n=\n',
    'text\n \u00a0\n===', '- item\nTitle\n---', '> quote\n---', 'a\n    ---', 'Title\n=== x', '',
    'x\n\n\nTitle\n--', 'a\n\tb\n--\n', '| a |\n|---|\n', '```\nx\n---\n```\nT\n==',
    // rules, quotes, raw HTML and tables, which are only tried where they can start
    '***\n', '* * *', '_ _ _\n', ' - - -', '--\n', '-\t-\t-', '- item\n---\n', '   ***x',
    '> q\nlazy\n> more', ' > q', '    > code', '<div>\nx\n</div>\n', '<!-- c -->\n', '<b>x</b> text',
    'a | b\n--|--\n1 | 2', 'Steps:\n- one\n- two', 'a\n:--', 'a\n|---|\n', '| a | b |\n| :-- | --: |  \n| 1 | 2 |',
    'a\n - \n', 'x\n|\n', 'h\n-|-\nc',
  ]

  it('gives the stock tokens, setext headings included', () => {
    for (const text of [...SETEXT, fixture('reply.md'), fixture('raw-html.md')]) {
      expect(lexMarkdown(text), JSON.stringify(text.slice(0, 40))).toEqual(stock.lexer(text))
    }
  })

  it('gives the stock tokens at every prefix of a reply with setext headings', () => {
    const text = SETEXT.join('\n') + '\n' + fixture('reply.md')
    for (let n = 0; n <= text.length; n += 3) {
      const prefix = text.slice(0, n)
      expect(lexMarkdown(prefix), `prefix of ${n}`).toEqual(stock.lexer(prefix))
    }
  }, 60_000)
})

describe('createStreamRenderer', () => {
  /**
   * Feeds the renderer growing prefixes and compares each result with a full render.
   * `check` picks which of the fed prefixes are compared (a full render is costly here).
   */
  async function streamAndCompare(text: string, step: number, check: (i: number) => boolean = () => true) {
    const r = createStreamRenderer()
    let maxSettled = 0
    let i = 0
    for (let n = 0; ; n = Math.min(n + step, text.length)) {
      const prefix = text.slice(0, n)
      const out = r.update(prefix)
      maxSettled = Math.max(maxSettled, out.settled.length)
      if (check(i) || n === text.length) {
        const got = out.settled.join('') + out.tail
        if (got !== renderMessage(prefix)) {
          expect(got, `prefix of ${n} characters ending ${JSON.stringify(prefix.slice(-40))}`).toBe(renderMessage(prefix))
        }
      }
      if (++i % 25 === 0) await breathe()
      if (n === text.length) break
    }
    return maxSettled
  }

  // A full render of each of some thousands of prefixes under jsdom: minutes on a busy machine.
  it('matches a full render at every prefix of a reply', async () => {
    const settled = await streamAndCompare(fixture('reply.md'), 1)
    expect(settled).toBeGreaterThan(10)
  }, 240_000)

  it('matches a full render at every prefix of raw HTML that leaves elements open', async () => {
    const settled = await streamAndCompare(fixture('raw-html.md'), 1)
    expect(settled).toBeGreaterThan(3)
  }, 240_000)

  it('matches a full render through a long reply, and keeps settling', async () => {
    const reply = fixture('reply.md')
    const body = reply.slice(0, reply.indexOf('Final words'))
    // About 20 KB: the reply's sections nine times over, CR LF line ends in one of them.
    const parts = Array.from({ length: 9 }, (_, k) => body.replace('# Setting up', `# Part ${k + 1}: setting up`))
    parts[4] = parts[4].replace(/\n/g, '\r\n')
    const text = parts.join('\n')
    expect(text.length).toBeGreaterThan(19_000)
    // Every 7th prefix is fed; every 5th of those is compared.
    const settled = await streamAndCompare(text, 7, (i) => i % 5 === 0)
    expect(settled).toBeGreaterThan(100)
  }, 240_000)

  it('never settles a part that ends with a heading or a rule', () => {
    // The block after one takes its top margin from a sibling rule, which must see both.
    const text = '## Title\n\nFirst.\n\n---\n\nSecond.\n\n### Sub\n\n- a\n- b\n\nLast.\n'
    const r = createStreamRenderer()
    let settled: readonly string[] = []
    for (let n = 1; n <= text.length; n++) settled = r.update(text.slice(0, n)).settled
    expect(settled.length).toBeGreaterThan(0)
    for (const html of settled) expect(html.trimEnd()).not.toMatch(/(<\/h\d>|<hr>)$/)
  })

  it('matches a full render fed piece by piece, CR LF cut between pieces', () => {
    // Pieces of 1 to 9 characters, so that every CR LF of the text is cut somewhere.
    const sizes = [1, 4, 2, 9, 3, 1, 1, 5]
    const reply = fixture('reply.md')
    const text = reply.slice(0, reply.indexOf('<details>'))
    for (const ends of ['\n', '\r\n', '\r']) {
      const whole = text.replace(/\n/g, ends)
      const r = createStreamRenderer()
      let settled = 0
      for (let at = 0, k = 0; at < whole.length; k++) {
        const piece = whole.slice(at, at + sizes[k % sizes.length])
        at += piece.length
        const out = r.append(piece)
        settled = out.settled.length
        if (k % 7 === 0 || at === whole.length) {
          expect(out.settled.join('') + out.tail, `${JSON.stringify(ends)} at ${at}`).toBe(renderMessage(whole.slice(0, at)))
        }
      }
      expect(settled).toBeGreaterThan(3)
    }
  }, 120_000)

  it('takes pieces and whole texts in turn, and starts over when the text is not an extension', () => {
    const r = createStreamRenderer()
    r.append('# Title\n\nFirst paragraph.\n\n')
    r.append('Second')
    const grown = '# Title\n\nFirst paragraph.\n\nSecond paragraph.\n\nThird'
    const out = r.update(grown)
    expect(out.reset).toBe(false)
    expect(out.settled.length).toBeGreaterThan(0)
    expect(out.settled.join('') + out.tail).toBe(renderMessage(grown))
    const more = r.append(' and last.\r')
    expect(more.settled.join('') + more.tail).toBe(renderMessage(grown + ' and last.\r'))

    const other = '# Other\n\ntext\n'
    const fresh = r.update(other)
    expect(fresh.reset).toBe(true)
    expect(fresh.settled.join('') + fresh.tail).toBe(renderMessage(other))
  })

  it('renders in full once a link reference definition appears, and starts over on new text', () => {
    const r = createStreamRenderer()
    const a = 'Intro [ref] here.\n\nMore text.\n\nAnd more.\n'
    expect(r.update(a).settled.length).toBeGreaterThan(0)
    const withDef = a + '\n[ref]: https://example.com\n'
    const out = r.update(withDef)
    expect(out.reset).toBe(true)
    expect(out.settled).toEqual([])
    expect(out.tail).toBe(renderMessage(withDef))
    expect(out.tail).toContain('<a href="https://example.com">ref</a>')

    const other = 'Something else\n\nentirely\n'
    const fresh = r.update(other)
    expect(fresh.settled.join('') + fresh.tail).toBe(renderMessage(other))
  })
})
