#include "hotkeys_x11.hpp"

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <map>

#include "main_loop.hpp"

namespace marlune::gtk {
namespace {

// NumLock (Mod2) and CapsLock change what a key types but not which shortcut it is, so
// every grab is made for each of their combinations and presses are matched without them.
constexpr unsigned kIgnoredMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kMatchedMasks =
    ShiftMask | ControlMask | Mod1Mask | Mod3Mask | Mod4Mask | Mod5Mask;

unsigned xModifiers(std::uint8_t modifiers) {
  unsigned mask = 0;
  if (modifiers & modifier::kShift) mask |= ShiftMask;
  if (modifiers & modifier::kControl) mask |= ControlMask;
  if (modifiers & modifier::kAlt) mask |= Mod1Mask;
  if (modifiers & modifier::kSuper) mask |= Mod4Mask;
  return mask;
}

KeySym keysymFor(const std::string& key) {
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return XK_a + (key[0] - 'A');
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return XK_0 + (key[0] - '0');
  if (key.size() == 4 && key.compare(0, 3, "NUM") == 0 && key[3] >= '0' && key[3] <= '9') {
    return XK_KP_0 + (key[3] - '0');
  }
  if (key.size() >= 2 && key[0] == 'F' && key.find_first_not_of("0123456789", 1) == key.npos) {
    const int n = std::stoi(key.substr(1));
    if (n >= 1 && n <= 20) return XK_F1 + (n - 1);
    return NoSymbol;
  }
  static const std::map<std::string, KeySym> named = {
      {"BACKQUOTE", XK_grave},
      {"BRACKETLEFT", XK_bracketleft},
      {"BRACKETRIGHT", XK_bracketright},
      {"COMMA", XK_comma},
      {"PERIOD", XK_period},
      {"QUOTE", XK_apostrophe},
      {"SEMICOLON", XK_semicolon},
      {"SLASH", XK_slash},
      {"BACKSLASH", XK_backslash},
      {"=", XK_equal},
      {"-", XK_minus},
      {"BACKSPACE", XK_BackSpace},
      {"DELETE", XK_Delete},
      {"ENTER", XK_Return},
      {"SPACE", XK_space},
      {"TAB", XK_Tab},
      {"ESCAPE", XK_Escape},
      {"HOME", XK_Home},
      {"END", XK_End},
      {"PAGEUP", XK_Prior},
      {"PAGEDOWN", XK_Next},
      {"UP", XK_Up},
      {"DOWN", XK_Down},
      {"LEFT", XK_Left},
      {"RIGHT", XK_Right},
      {"NUMADD", XK_KP_Add},
      {"NUMSUBSTRACT", XK_KP_Subtract},
      {"NUMDIVIDE", XK_KP_Divide},
      {"NUMENTER", XK_KP_Enter},
      {"NUMLOCK", XK_Num_Lock},
      {"VOLUMEUP", XF86XK_AudioRaiseVolume},
      {"VOLUMEDOWN", XF86XK_AudioLowerVolume},
  };
  auto it = named.find(key);
  return it == named.end() ? NoSymbol : it->second;
}

}  // namespace

X11HotKeys::X11HotKeys(PressHandler onPress) : onPress_(std::move(onPress)) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  display_ = display;
  root_ = gdk_get_default_root_window();
  gdk_window_add_filter(root_, &X11HotKeys::filter, this);
}

X11HotKeys::~X11HotKeys() {
  if (!display_) return;
  gdk_window_remove_filter(root_, &X11HotKeys::filter, this);
  for (const Grab& g : grabs_) setGrabbed(g, false);
}

void X11HotKeys::grab(const Accelerator& accelerator) {
  runOnMain([this, &accelerator] { grabOnMain(accelerator); });
}

void X11HotKeys::ungrab(const Accelerator& accelerator) {
  runOnMain([this, &accelerator] { ungrabOnMain(accelerator); });
}

void X11HotKeys::setGrabbed(const Grab& g, bool on) {
  Display* xdpy = gdk_x11_display_get_xdisplay(display_);
  const Window root = gdk_x11_window_get_xid(root_);
  // The server refuses a combination another client holds (BadAccess): that is not ours
  // to report, the shortcut just never fires.
  gdk_x11_display_error_trap_push(display_);
  for (unsigned extra : kIgnoredMasks) {
    if (on) {
      // owner_events False: presses always arrive on the root window, where the filter is.
      XGrabKey(xdpy, static_cast<int>(g.keycode), g.mask | extra, root, False, GrabModeAsync,
               GrabModeAsync);
    } else {
      XUngrabKey(xdpy, static_cast<int>(g.keycode), g.mask | extra, root);
    }
  }
  const int ignored = gdk_x11_display_error_trap_pop(display_);
  (void)ignored;
}

void X11HotKeys::grabOnMain(const Accelerator& accelerator) {
  if (!display_ || !accelerator.key) return;
  const KeySym sym = keysymFor(*accelerator.key);
  if (sym == NoSymbol) return;
  const KeyCode keycode = XKeysymToKeycode(gdk_x11_display_get_xdisplay(display_), sym);
  if (keycode == 0) return;  // this keyboard has no such key
  const unsigned mask = xModifiers(accelerator.modifiers);

  auto it = std::find_if(grabs_.begin(), grabs_.end(),
                         [&](const Grab& g) { return g.keycode == keycode && g.mask == mask; });
  if (it != grabs_.end()) {
    ++it->refs;
    return;
  }
  Grab g{keycode, mask, accelerator.modifiers, *accelerator.key, 1};
  setGrabbed(g, true);
  grabs_.push_back(std::move(g));
}

void X11HotKeys::ungrabOnMain(const Accelerator& accelerator) {
  if (!display_ || !accelerator.key) return;
  // Found by name, not by keycode: the keyboard map may have changed since the grab.
  auto it = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) {
    return g.modifiers == accelerator.modifiers && g.key == *accelerator.key;
  });
  if (it == grabs_.end() || --it->refs > 0) return;
  setGrabbed(*it, false);
  grabs_.erase(it);
}

GdkFilterReturn X11HotKeys::filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<X11HotKeys*>(data);
  const XEvent* e = static_cast<const XEvent*>(xevent);
  if (e->type != KeyPress) return GDK_FILTER_CONTINUE;
  const unsigned state = e->xkey.state & kMatchedMasks;
  auto it = std::find_if(self->grabs_.begin(), self->grabs_.end(), [&](const Grab& g) {
    return g.keycode == e->xkey.keycode && g.mask == state;
  });
  if (it == self->grabs_.end()) return GDK_FILTER_CONTINUE;
  // Copied: the handler may end up ungrabbing this very entry.
  const std::uint8_t modifiers = it->modifiers;
  const std::string key = it->key;
  if (self->onPress_) self->onPress_(modifiers, key);
  return GDK_FILTER_REMOVE;
}

}  // namespace marlune::gtk
