import type { Config } from 'tailwindcss'
import typography from '@tailwindcss/typography'

export default {
  content: ['./index.html', './src/**/*.{vue,ts}'],
  theme: {
    extend: {
      typography: {
        // The stock quote marks hang on p:first-of-type / p:last-of-type. WebKit restyles
        // every sibling of an element matched against a backward "of-type" rule whenever
        // one is added after it, so a reply growing block by block restyled all its earlier
        // blocks each time (hundreds of ms at 100 KB). :first-child / :last-child only touch
        // the old and new end.
        DEFAULT: {
          css: {
            'blockquote p:first-of-type::before': null,
            'blockquote p:last-of-type::after': null,
            'blockquote > p:first-child::before': { content: 'open-quote' },
            'blockquote > p:last-child::after': { content: 'close-quote' },
          },
        },
      },
    },
  },
  plugins: [typography],
} satisfies Config
