// index.html links the page styles after the frame it draws, so that they do not hold up its
// first paint. The engine runs module scripts without waiting for such style sheets, so the
// pages wait for them before they mount.

/** Resolves once every style sheet the document links has loaded or failed. */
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
