// Page-wide UI state: the one notification, the message-box focus flag and the error
// that replaces the frame with the error page. Like every store, it exports its state
// read-only and changes it only through the functions below.
import { reactive, readonly, ref, shallowRef } from 'vue'

const TOAST_MS = 2000

const notification = reactive({
  toastVisible: false,
  toastMessage: '',
  isError: false,
})

export const toast = readonly(notification)

export function showToast(message: string, isError = false): void {
  console.log('SHOW TOAST: ' + String(isError))
  notification.toastVisible = true
  notification.toastMessage = message
  notification.isError = isError
  // Earlier timers are left running on purpose: overlapping calls hide together with the
  // first one. The text is left in place so it does not vanish while fading out.
  setTimeout(() => {
    notification.toastVisible = false
  }, TOAST_MS)
}

const focus = ref(false)

/** Set by the global shortcut; the chat view focuses its message box and clears it. */
export const messageFocus = readonly(focus)

export function setMessageFocus(value: boolean): void {
  focus.value = value
}

export interface AppError {
  statusCode: number
  message: string
}

const fatal = shallowRef<AppError | null>(null)

/** An error that stops the application; while set, the error page replaces the frame. */
export const appError = readonly(fatal)

export function showError(error: unknown): void {
  const e = error as { statusCode?: unknown; message?: unknown } | null
  const statusCode = typeof e?.statusCode === 'number' ? e.statusCode : 500
  const message =
    typeof error === 'string' ? error : typeof e?.message === 'string' ? e.message : String(error)
  fatal.value = { statusCode, message }
}

export function clearError(): void {
  fatal.value = null
}

const failure = ref('')

/**
 * Why start-up stopped ("" while it runs and once it has completed). The frame shows it:
 * a full disk or a read-only data folder would otherwise leave just an empty chat area.
 */
export const startupFailure = readonly(failure)

export function setStartupFailure(text: string): void {
  failure.value = text
}
