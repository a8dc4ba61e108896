/*
 * Translates the core's key names into X keysyms. A name is first looked up as a group and an
 * index; letters, digits, keypad digits and function keys are then computed as offsets, since
 * their keysyms are consecutive, and the remaining keys go through a table. Zero means that no
 * keysym exists, and callers must test for it.
 */
#include "hotkeys.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <optional>

namespace marlune::gtk {
namespace {

// The X keysym of a named key; the switch names every NamedKey (-Wswitch checks it).
unsigned long namedKeysym(NamedKey key) {
  // There is no default case, since one would silence the compiler's warning about a key left out.
  switch (key) {
    case NamedKey::backquote:
      return XK_grave;
    case NamedKey::bracketLeft:
      return XK_bracketleft;
    case NamedKey::bracketRight:
      return XK_bracketright;
    case NamedKey::comma:
      return XK_comma;
    case NamedKey::period:
      return XK_period;
    case NamedKey::quote:
      return XK_apostrophe;
    case NamedKey::semicolon:
      return XK_semicolon;
    case NamedKey::slash:
      return XK_slash;
    case NamedKey::backslash:
      return XK_backslash;
    case NamedKey::equal:
      return XK_equal;
    case NamedKey::minus:
      return XK_minus;
    case NamedKey::backspace:
      return XK_BackSpace;
    case NamedKey::del:
      return XK_Delete;
    case NamedKey::enter:
      // The main Enter key; the keypad's has a keysym of its own below.
      return XK_Return;
    case NamedKey::space:
      return XK_space;
    case NamedKey::tab:
      return XK_Tab;
    case NamedKey::escape:
      return XK_Escape;
    case NamedKey::home:
      return XK_Home;
    case NamedKey::end:
      return XK_End;
    case NamedKey::pageUp:
      // X calls Page Up and Page Down Prior and Next.
      return XK_Prior;
    case NamedKey::pageDown:
      return XK_Next;
    case NamedKey::up:
      return XK_Up;
    case NamedKey::down:
      return XK_Down;
    case NamedKey::left:
      return XK_Left;
    case NamedKey::right:
      return XK_Right;
    case NamedKey::numAdd:
      return XK_KP_Add;
    case NamedKey::numSubtract:
      return XK_KP_Subtract;
    case NamedKey::numDivide:
      return XK_KP_Divide;
    case NamedKey::numEnter:
      return XK_KP_Enter;
    case NamedKey::numLock:
      return XK_Num_Lock;
    case NamedKey::volumeUp:
      return XF86XK_AudioRaiseVolume;
    case NamedKey::volumeDown:
      return XF86XK_AudioLowerVolume;
  }
  // Reached only if the index cast to NamedKey matches no enumerator.
  return 0;
}

}  // namespace

// Derived from the key's neutral identity in the core's key table.
unsigned long keysymForKey(const std::string& key) {
  const std::optional<KeyId> id = keyIdFor(key);
  if (!id) return 0;
  switch (id->group) {
    case KeyGroup::letter:
      // Index 0 is "a", so index 2 gives XK_c. The lower-case keysym is used; Shift is carried in
      // the modifiers.
      return XK_a + id->index;
    case KeyGroup::digit:
      return XK_0 + id->index;
    case KeyGroup::numpad:
      return XK_KP_0 + id->index;
    case KeyGroup::function:
      // Function keys count from 1, so index 5 gives XK_F1 + 4, which is XK_F5.
      return XK_F1 + (id->index - 1);
    case KeyGroup::named:
      return namedKeysym(static_cast<NamedKey>(id->index));
  }
  return 0;
}

}  // namespace marlune::gtk
