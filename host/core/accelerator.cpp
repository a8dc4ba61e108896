/*
 * Turns accelerator text into modifier flags, a canonical key name and a macOS key code. One
 * table, built at first use, maps each upper-case spelling to its canonical name, code and KeyId.
 * Parsing splits the text at "+", trims and upper-cases each piece, then looks for a modifier
 * first and a key second. The canonical name it stores is the spelling keyIdFor accepts, so a
 * parsed key can be passed straight on. Bad text ends in a HostError that quotes the input.
 */
#include "accelerator.hpp"

#include <array>
#include <string>
#include <unordered_map>
#include <utility>

#include "error.hpp"

namespace marlune {
namespace {

// What one spelling stands for. Each synonym has its own entry, and the entries of one key carry
// the same canonical name.
struct KeyInfo {
  std::string canonical;
  std::optional<int> macKeyCode;
  std::optional<KeyId> id;  // set exactly when macKeyCode is
};

using KeyTable = std::unordered_map<std::string, KeyInfo>;

// The first name is the canonical one and is read unchecked, so the list must not be empty.
// emplace keeps an entry that is already there: a name added twice keeps its first meaning.
void addKey(KeyTable& t, std::initializer_list<const char*> names, int code, NamedKey key) {
  const std::string canonical = *names.begin();
  for (const char* n : names) {
    t.emplace(n, KeyInfo{canonical, code, KeyId{KeyGroup::named, static_cast<int>(key)}});
  }
}

// Valid text without a virtual key code: parses but cannot be registered.
void addUnregistrable(KeyTable& t, std::initializer_list<const char*> names) {
  const std::string canonical = *names.begin();
  for (const char* n : names) t.emplace(n, KeyInfo{canonical, std::nullopt, std::nullopt});
}

// "F" + 12 → "F12"; appended rather than concatenated to keep GCC 12's -Wrestrict quiet.
std::string numbered(const char* prefix, int n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

KeyTable buildKeyTable() {
  KeyTable t;

  // kVK_ANSI_A … kVK_ANSI_Z and kVK_ANSI_0 … kVK_ANSI_9 follow the physical layout of the
  // ANSI keyboard, not the alphabet.
  constexpr std::array<int, 26> letters = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                           45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
  // The loop index is both the place in the alphabet and the KeyId index: i = 1 gives "B", code 11
  // and index 1.
  for (int i = 0; i < 26; ++i) {
    const std::string name(1, static_cast<char>('A' + i));
    t.emplace(name, KeyInfo{name, letters[i], KeyId{KeyGroup::letter, i}});
  }
  constexpr std::array<int, 10> digits = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
  for (int i = 0; i < 10; ++i) {
    const std::string name(1, static_cast<char>('0' + i));
    t.emplace(name, KeyInfo{name, digits[i], KeyId{KeyGroup::digit, i}});
  }

  addKey(t, {"BACKQUOTE", "`"}, 50, NamedKey::backquote);
  addKey(t, {"BRACKETLEFT", "["}, 33, NamedKey::bracketLeft);
  addKey(t, {"BRACKETRIGHT", "]"}, 30, NamedKey::bracketRight);
  addKey(t, {"COMMA", ","}, 43, NamedKey::comma);
  addKey(t, {"PERIOD", "."}, 47, NamedKey::period);
  addKey(t, {"QUOTE", "'"}, 39, NamedKey::quote);
  addKey(t, {"SEMICOLON", ";"}, 41, NamedKey::semicolon);
  addKey(t, {"SLASH", "/"}, 44, NamedKey::slash);
  addKey(t, {"BACKSLASH"}, 42, NamedKey::backslash);
  addKey(t, {"="}, 24, NamedKey::equal);
  addKey(t, {"-"}, 27, NamedKey::minus);
  addKey(t, {"BACKSPACE"}, 51, NamedKey::backspace);
  addKey(t, {"DELETE"}, 117, NamedKey::del);
  addKey(t, {"ENTER"}, 36, NamedKey::enter);
  addKey(t, {"SPACE"}, 49, NamedKey::space);
  addKey(t, {"TAB"}, 48, NamedKey::tab);
  addKey(t, {"ESCAPE", "ESC"}, 53, NamedKey::escape);
  addKey(t, {"HOME"}, 115, NamedKey::home);
  addKey(t, {"END"}, 119, NamedKey::end);
  addKey(t, {"PAGEUP"}, 116, NamedKey::pageUp);
  addKey(t, {"PAGEDOWN"}, 121, NamedKey::pageDown);
  addKey(t, {"UP", "ARROWUP"}, 126, NamedKey::up);
  addKey(t, {"DOWN", "ARROWDOWN"}, 125, NamedKey::down);
  addKey(t, {"LEFT", "ARROWLEFT"}, 123, NamedKey::left);
  addKey(t, {"RIGHT", "ARROWRIGHT"}, 124, NamedKey::right);

  // The codes skip 90, which is F20 in the function-key list below.
  constexpr std::array<int, 10> keypad = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
  for (int i = 0; i < 10; ++i) {
    const std::string num = numbered("NUM", i);
    const std::string numpad = numbered("NUMPAD", i);
    t.emplace(num, KeyInfo{num, keypad[i], KeyId{KeyGroup::numpad, i}});
    // Both spellings share the short canonical name: "NUMPAD3" gives "NUM3", code 85, index 3.
    t.emplace(numpad, KeyInfo{num, keypad[i], KeyId{KeyGroup::numpad, i}});
  }
  addKey(t, {"NUMADD", "NUMPADADD"}, 69, NamedKey::numAdd);
  // Spelled so on purpose: "NUMPADSUBTRACT" is not a key name.
  addKey(t, {"NUMSUBSTRACT", "NUMPADSUBSTRACT"}, 78, NamedKey::numSubtract);
  addKey(t, {"NUMDIVIDE", "NUMPADDIVIDE"}, 75, NamedKey::numDivide);
  addKey(t, {"NUMENTER", "NUMPADENTER"}, 76, NamedKey::numEnter);
  addKey(t, {"NUMLOCK"}, 71, NamedKey::numLock);
  addKey(t, {"VOLUMEUP"}, 72, NamedKey::volumeUp);
  addKey(t, {"VOLUMEDOWN"}, 73, NamedKey::volumeDown);

  constexpr std::array<int, 20> fkeys = {122, 120, 99,  118, 96,  97,  98, 100, 101, 109,
                                         103, 111, 105, 107, 113, 106, 64, 79,  80,  90};
  for (int i = 0; i < 20; ++i) {
    // Names and KeyId indexes start at 1, the array at 0: i = 11 gives "F12", code 111, index 12.
    const std::string name = numbered("F", i + 1);
    t.emplace(name, KeyInfo{name, fkeys[i], KeyId{KeyGroup::function, i + 1}});
  }

  // Valid text without a virtual key code: these parse but cannot be registered. The
  // lone backslash names the extra key of ISO keyboards, not the key of "BACKSLASH".
  addUnregistrable(t, {"\\"});
  for (const char* n : {"PLUS", "CAPSLOCK", "CONTEXTMENU", "CONVERT", "HELP", "FN", "FNLOCK",
                        "PRINTSCREEN", "SCROLLLOCK", "PAUSE", "LAUNCHMAIL", "MEDIAPLAYPAUSE",
                        "MEDIANEXTTRACK", "MEDIAPREVIOUSTRACK", "VOLUMEMUTE", "SUSPEND"}) {
    addUnregistrable(t, {n});
  }
  addUnregistrable(t, {"NUMBACKSPACE", "NUMPADBACKSPACE"});
  addUnregistrable(t, {"NUMCLEAR", "NUMPADCLEAR"});
  addUnregistrable(t, {"NUMCOMMA", "NUMPADCOMMA"});
  for (int i = 21; i <= 35; ++i) {
    const std::string name = numbered("F", i);
    t.emplace(name, KeyInfo{name, std::nullopt, std::nullopt});
  }
  return t;
}

const KeyTable& keyTable() {
  // Built once, by the first caller, even when several threads arrive together; it is const
  // afterwards, so lookups need no lock.
  static const KeyTable table = buildKeyTable();
  return table;
}

// Expects upper-case text. An empty result is no error: the caller then tries the piece as a key
// name.
std::optional<std::uint8_t> modifierFor(const std::string& upper) {
  static const std::unordered_map<std::string, std::uint8_t> table = {
      {"SHIFT", modifier::kShift},
      {"CONTROL", modifier::kControl},
      {"CTRL", modifier::kControl},
      {"ALT", modifier::kAlt},
      {"OPTION", modifier::kAlt},
      {"SUPER", modifier::kSuper},
      {"COMMAND", modifier::kSuper},
      {"CMD", modifier::kSuper},
      // Command on macOS, Control here: the platform's own convention for shortcuts.
      {"COMMANDORCONTROL", modifier::kControl},
      {"COMMANDORCTRL", modifier::kControl},
      {"CMDORCONTROL", modifier::kControl},
      {"CMDORCTRL", modifier::kControl},
  };
  auto it = table.find(upper);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text, which must outlive it; text of blanks alone gives
// an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out.append(s);
  out += '"';
  return out;
}

std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  // Bytes outside a-z stay as they are, so the result does not depend on the locale and UTF-8 text
  // is not broken.
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::optional<KeyId> keyIdFor(std::string_view canonicalKey) {
  auto it = keyTable().find(std::string(canonicalKey));
  // Synonyms are in the table too, so finding an entry is not enough: "ESC" is found, but its
  // canonical name is "ESCAPE", and it gives nothing.
  if (it == keyTable().end() || it->second.canonical != canonicalKey) return std::nullopt;
  return it->second.id;
}

// "Shift+Control+Backspace" gives modifiers 1 | 2 = 3, key "BACKSPACE" and code 51. Text with
// modifiers alone is accepted and leaves key empty, so callers must check it.
Accelerator parseAccelerator(std::string_view text) {
  const std::string quoted = quote(text);
  Accelerator result;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view piece = trim(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    // Catches "", "A+" and "Shift++A". As "+" always separates, the plus key can only be written
    // "PLUS".
    if (piece.empty()) throw HostError("accelerator " + quoted + " has an empty token");
    // Checked before the piece is looked up, so a modifier after the key fails as well: "A+Shift"
    // throws.
    if (result.key) throw HostError("accelerator " + quoted + " has a token after its key");

    const std::string upper = toUpperAscii(piece);
    if (auto mod = modifierFor(upper)) {
      // A repeated modifier, or two synonyms of one, sets the same bit again and does no harm.
      result.modifiers |= *mod;
    } else {
      auto it = keyTable().find(upper);
      if (it == keyTable().end()) {
        throw HostError(quote(piece) + " is not a valid key name");
      }
      result.key = it->second.canonical;
      // Stays empty for a key that parses but cannot be registered, such as "F21"; no error is
      // thrown here.
      result.macKeyCode = it->second.macKeyCode;
    }

    if (plus == std::string_view::npos) break;
    // At most text.size(), even after a trailing "+", so the next substr cannot throw and yields
    // an empty piece.
    start = plus + 1;
  }
  return result;
}

}  // namespace marlune
