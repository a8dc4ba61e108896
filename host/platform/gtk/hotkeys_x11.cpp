#include "hotkeys_x11.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <optional>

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

// A combination is a combination here, whatever it is for.
void X11HotKeys::grab(const Accelerator& accelerator, HotKeyUse) {
  runOnMain([this, &accelerator] { grabOnMain(accelerator); });
}

void X11HotKeys::ungrab(const Accelerator& accelerator, HotKeyUse) {
  runOnMain([this, &accelerator] { ungrabOnMain(accelerator); });
}

bool X11HotKeys::setGrabbed(const Grab& g, bool on) {
  Display* xdpy = gdk_x11_display_get_xdisplay(display_);
  const Window root = gdk_x11_window_get_xid(root_);
  // X reports a refused grab (BadAccess: another client holds the combination) only later,
  // asynchronously; the trap with a round trip reads it now, for this very combination.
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
  XSync(xdpy, False);
  const int error = gdk_x11_display_error_trap_pop(display_);
  if (error == 0 || !on) return true;
  // Some variants may have been granted: give them back, so nothing half-grabbed stays.
  gdk_x11_display_error_trap_push(display_);
  for (unsigned extra : kIgnoredMasks)
    XUngrabKey(xdpy, static_cast<int>(g.keycode), g.mask | extra, root);
  XSync(xdpy, False);
  gdk_x11_display_error_trap_pop_ignored(display_);
  return false;
}

void X11HotKeys::grabOnMain(const Accelerator& accelerator) {
  if (!display_ || !accelerator.key) return;
  const KeySym sym = keysymForKey(*accelerator.key);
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
  if (!setGrabbed(g, true)) {
    throw HotKeyTaken();
  }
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
