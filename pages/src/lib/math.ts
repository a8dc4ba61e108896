// Typesetting of formulas with KaTeX: a chunk of its own, loaded the first time a message
// holds a formula, with its style sheet and fonts served from our own origin.
import katex from 'katex'
import 'katex/dist/katex.min.css'

/**
 * The HTML of a formula, or why KaTeX cannot read it. Errors are caught here rather than
 * drawn by KaTeX in red inside the formula: a formula it cannot read shows whole as its
 * source, quietly marked, and nothing is ever thrown to the page.
 */
export function typeset(tex: string, display: boolean): { html: string } | { error: string } {
  try {
    const html = katex.renderToString(tex, {
      displayMode: display,
      output: 'htmlAndMathml', // the MathML carries the source for screen readers
      throwOnError: true,
      trust: false, // no links, classes, styles or pictures from the formula
      strict: 'ignore',
      maxExpand: 200, // macros that expand without end stop here
      maxSize: 20, // em: no box larger than a screen
      // A fresh table each time: \gdef in one formula does not reach the next.
      macros: {},
    })
    return { html }
  } catch (e) {
    return { error: e instanceof Error ? e.message : String(e) }
  }
}
