#pragma once
// Accelerator text ("Shift+Control+Backspace"): modifiers then at most one key, joined
// by "+", letter case ignored. The key tables keep the macOS virtual key codes as data,
// so a key "can be registered" exactly when it has one, whatever the platform.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marlune {

namespace modifier {
inline constexpr std::uint8_t kShift = 1;
inline constexpr std::uint8_t kControl = 2;
inline constexpr std::uint8_t kAlt = 4;
inline constexpr std::uint8_t kSuper = 8;
}  // namespace modifier

struct Accelerator {
  std::uint8_t modifiers = 0;  // modifier::k* bit flags
  // Canonical upper-case key name ("BACKSPACE", "A", "="); synonyms share one name.
  std::optional<std::string> key;
  // The key's macOS virtual key code; absent for keys that cannot be registered.
  std::optional<int> macKeyCode;

  bool operator==(const Accelerator&) const = default;
};

// Parses accelerator text; throws HostError with a readable message on bad text.
Accelerator parseAccelerator(std::string_view text);

// A key's identity without any platform's code, so that each platform derives its own key
// codes from the one key table (accelerator.cpp). Runs of keys are a group and a number.
enum class KeyGroup : std::uint8_t {
  letter,    // index 0-25: A-Z
  digit,     // index 0-9
  numpad,    // index 0-9: NUM0-NUM9
  function,  // index 1-20: F1-F20
  named,     // index: a NamedKey
};
enum class NamedKey : std::uint8_t {
  backquote,
  bracketLeft,
  bracketRight,
  comma,
  period,
  quote,
  semicolon,
  slash,
  backslash,
  equal,
  minus,
  backspace,
  del,
  enter,
  space,
  tab,
  escape,
  home,
  end,
  pageUp,
  pageDown,
  up,
  down,
  left,
  right,
  numAdd,
  numSubtract,
  numDivide,
  numEnter,
  numLock,
  volumeUp,
  volumeDown,
};
struct KeyId {
  KeyGroup group;
  int index;
};

// The identity of a canonical key name (Accelerator::key); absent for keys that cannot be
// registered.
std::optional<KeyId> keyIdFor(std::string_view canonicalKey);

}  // namespace marlune
