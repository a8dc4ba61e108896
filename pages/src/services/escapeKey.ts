// Escape hides the window, as a launcher's window does, unless something open on the page
// (a dialog, a list box) takes it for itself, or the focused field records keys
// (`data-keeps-escape`, the shortcut capture).
import { hideWindow } from '@/host'

/** Whether this key press should hide the window. */
export function escapeHides(event: KeyboardEvent, doc: Document = document): boolean {
  if (event.key !== 'Escape' || event.defaultPrevented) return false
  if (event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return false
  if (event.target instanceof Element && event.target.closest('[data-keeps-escape]')) return false
  return !doc.querySelector('[role=dialog], [role=listbox], [role=menu]')
}

/** Listens on `target` for the rest of the page's life. */
export function hideOnEscape(target: Window = window, hide: () => Promise<unknown> = hideWindow): void {
  target.addEventListener('keydown', (event) => {
    if (!escapeHides(event, target.document)) return
    hide().catch((e: unknown) => console.error('Could not hide the window:', e))
  })
}
