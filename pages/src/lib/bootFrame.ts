// index.html draws the frame itself (#boot) and links the page styles after it, so that its
// first paint waits for no file. The pages take over from it once they can draw the frame.

/**
 * Resolves once every style sheet the document links has loaded or failed. The engine runs
 * module scripts without waiting for style sheets in the body, so the pages wait for them
 * before they draw.
 */
export function stylesLoaded(doc: Document = document): Promise<void> {
  const pending = Array.from(doc.querySelectorAll<HTMLLinkElement>('link[rel="stylesheet"]')).filter(
    (link) => !link.sheet,
  )
  return Promise.all(
    pending.map(
      (link) =>
        new Promise<void>((resolve) => {
          link.addEventListener('load', () => resolve(), { once: true })
          link.addEventListener('error', () => resolve(), { once: true })
          // A sheet that failed before this ran sends no more events; the page's load event
          // comes after it either way.
          doc.defaultView?.addEventListener('load', () => resolve(), { once: true })
        }),
    ),
  ).then(() => undefined)
}

/** Takes index.html's frame away; call it in the same task as the pages draw theirs. */
export function removeBootFrame(doc: Document = document): void {
  doc.getElementById('boot')?.remove()
}
