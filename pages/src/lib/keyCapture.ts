// The key names a key press in the shortcut capture field stands for.

// Physical modifier keys: pressed alone they only add their modifier name.
const MODIFIER_CODES = new Set([
  'ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight',
  'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight', 'OSLeft', 'OSRight',
])
const MODIFIER_KEYS = new Set(['Shift', 'Control', 'Alt', 'Meta', 'OS', 'Super'])

export type KeyPress = Pick<KeyboardEvent, 'shiftKey' | 'ctrlKey' | 'altKey' | 'metaKey' | 'code' | 'key'>

/** The held modifiers in a fixed order, whatever order they were pressed in, then the key. */
export function pressedKeys(event: KeyPress): string[] {
  const keys: string[] = []
  if (event.shiftKey) keys.push('Shift')
  if (event.ctrlKey) keys.push('Control')
  if (event.altKey) keys.push('Alt')
  if (event.metaKey) keys.push('Super')
  if (!MODIFIER_CODES.has(event.code) && !MODIFIER_KEYS.has(event.key)) {
    // String.replace with a string pattern touches only the first occurrence.
    keys.push(event.code.replace('Key', '').replace('Equal', '=').replace('Minus', '-'))
  }
  return keys
}
