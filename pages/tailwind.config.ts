import type { Config } from 'tailwindcss'
import typography from '@tailwindcss/typography'

export default {
  content: ['./index.html', './src/**/*.{vue,ts}'],
  // Dark when the desktop prefers it; the host passes its preference to the web view.
  darkMode: 'media',
  theme: {
    extend: {
      // Every colour the pages are specified in, in one place. The named shades equal
      // Tailwind's own; pinning them keeps each class meaning the stated colour.
      colors: {
        gray: {
          100: '#f3f4f6',
          200: '#e5e7eb',
          300: '#d1d5db',
          400: '#9ca3af',
          500: '#6b7280',
          700: '#374151',
          800: '#1f2937',
          900: '#111827',
        },
        indigo: { 400: '#818cf8', 500: '#6366f1', 600: '#4f46e5' },
        sky: { 100: '#e0f2fe' },
        red: { 400: '#f87171' },
        green: { 400: '#4ade80' },
        scrollbar: { track: '#f7fafc', thumb: '#edf2f7' },
      },
      typography: {
        // The stock quote marks hang on p:first-of-type / p:last-of-type. WebKit restyles
        // every sibling of an element matched against a backward "of-type" rule whenever
        // one is added after it, so a reply growing block by block restyled all its earlier
        // blocks each time (hundreds of ms at 100 KB). :first-child / :last-child only touch
        // the old and new end.
        // The stock "> :last-child" rule goes for the same reason: a rule ending in a bare
        // :last-child is tried on every element, and WebKit then restyles the whole previous
        // last child of any parent that gains a child — at every new streaming wrapper, a
        // wrapper full of typeset formulas (~80 ms). The chat's message body trims the margin.
        DEFAULT: {
          css: {
            '> :last-child': null,
            'blockquote p:first-of-type::before': null,
            'blockquote p:last-of-type::after': null,
            'blockquote > p:first-child::before': { content: 'open-quote' },
            'blockquote > p:last-child::after': { content: 'close-quote' },
            // Cells are left-aligned unless the table's delimiter row asked otherwise: the
            // stock rule on every cell would hide the align attribute.
            'th[align="center"], td[align="center"]': { textAlign: 'center' },
            'th[align="right"], td[align="right"]': { textAlign: 'right' },
          },
        },
        sm: { css: { '> :last-child': null } },
      },
    },
  },
  // Plain selectors ("legacy"): the default wraps every rule in :where(…):not(:where(.not-prose …)),
  // which the engine cannot file under a tag, so every element of a reply was tried against
  // all of them, ancestors included — most of a streamed chunk's style cost. Where a rule of
  // ours must win, it names ".prose" as well.
  plugins: [typography({ target: 'legacy' })],
} satisfies Config
