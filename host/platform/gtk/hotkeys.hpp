#pragma once
// What every hot-key backend shares: the press handler, the keysym of a key name, and the
// backend for a session that offers no way to take a key at all.
#include <cstdint>
#include <functional>
#include <string>

#include "accelerator.hpp"
#include "platform.hpp"

namespace marlune::gtk {

// Called on the GTK main loop for each press of a grabbed combination, with the
// accelerator's modifier flags and canonical key name.
using PressHandler = std::function<void(std::uint8_t modifiers, const std::string& key)>;

// The X keysym (also GDK's key value) of a canonical key name; 0 when there is none.
unsigned long keysymForKey(const std::string& key);

class NoHotKeys : public HotKeyBackend {
 public:
  void grab(const Accelerator&, HotKeyUse) override {}
  void ungrab(const Accelerator&, HotKeyUse) override {}
};

}  // namespace marlune::gtk
