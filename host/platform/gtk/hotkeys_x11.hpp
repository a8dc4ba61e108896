#pragma once
// Global hot keys on X11: passive key grabs on the root window, presses read by a GDK
// filter on the main loop.
#include <gdk/gdk.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "accelerator.hpp"
#include "hotkeys.hpp"

namespace marlune::gtk {

class X11HotKeys : public marlune::HotKeyBackend {
 public:
  // Construct on the main thread, after GDK has opened its display.
  explicit X11HotKeys(PressHandler onPress);
  ~X11HotKeys() override;
  X11HotKeys(const X11HotKeys&) = delete;
  X11HotKeys& operator=(const X11HotKeys&) = delete;

  // Safe from any thread: the X calls are carried out on the main loop. A combination
  // the server refuses (another client holds it) fails with HostError and leaves nothing
  // grabbed; one the keyboard lacks is ignored.
  void grab(const Accelerator& accelerator, HotKeyUse use) override;
  void ungrab(const Accelerator& accelerator, HotKeyUse use) override;

 private:
  struct Grab {
    unsigned keycode;
    unsigned mask;  // X modifier mask, without the Lock/NumLock variants
    std::uint8_t modifiers;
    std::string key;
    int refs;
  };

  void grabOnMain(const Accelerator& accelerator);
  void ungrabOnMain(const Accelerator& accelerator);
  // False when the server refused a grab; the variants granted are then released again.
  bool setGrabbed(const Grab& g, bool on);
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);

  PressHandler onPress_;
  GdkDisplay* display_ = nullptr;  // null when the display is not X11: grabs do nothing
  GdkWindow* root_ = nullptr;
  std::vector<Grab> grabs_;  // main loop only
};

}  // namespace marlune::gtk
