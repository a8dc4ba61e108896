#include "accelerator.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "error.hpp"

using namespace marlune;

namespace {

constexpr std::uint8_t S = modifier::kShift;
constexpr std::uint8_t C = modifier::kControl;
constexpr std::uint8_t A = modifier::kAlt;
constexpr std::uint8_t W = modifier::kSuper;

struct Case {
  const char* text;
  // Expected outcome when it parses...
  std::uint8_t modifiers;
  std::optional<std::string> key;
  std::optional<int> code;
  // ...or the piece of the error message when it must not.
  const char* error = nullptr;
};

Case ok(const char* text, std::uint8_t mods, std::optional<std::string> key,
        std::optional<int> code) {
  return {text, mods, std::move(key), code, nullptr};
}
Case bad(const char* text, const char* error) {
  return {text, 0, std::nullopt, {}, error};
}

}  // namespace

TEST(Accelerator, Grammar) {
  const Case cases[] = {
      // The default, with blanks around the whole text and around each "+".
      ok("Shift+Control+Backspace", S | C, "BACKSPACE", 51),
      ok("  Shift+Control+Backspace\t", S | C, "BACKSPACE", 51),
      ok("Shift + Control +  Backspace", S | C, "BACKSPACE", 51),
      // Case is ignored everywhere.
      ok("control+shift+backspace", S | C, "BACKSPACE", 51),
      ok("sHiFt+cTrL+bAcKsPaCe", S | C, "BACKSPACE", 51),
      // Every modifier spelling; CmdOrCtrl is Control on this platform, Command is Super.
      ok("CmdOrCtrl+K", C, "K", 40),
      ok("CommandOrControl+CommandOrCtrl+CmdOrControl+Q", C, "Q", 12),
      ok("Alt+Option+Super+Command+Cmd+Ctrl+X", A | W | C, "X", 7),
      ok("Shift+Shift+A", S, "A", 0),
      // A key alone, digits and punctuation.
      ok("A", 0, "A", 0),
      ok("z", 0, "Z", 6),
      ok("Control+1", C, "1", 18),
      ok("Control+0", C, "0", 29),
      ok("Control+=", C, "=", 24),
      ok("Control+-", C, "-", 27),
      ok("`", 0, "BACKQUOTE", 50),
      ok("Backquote", 0, "BACKQUOTE", 50),
      ok("Ctrl+[", C, "BRACKETLEFT", 33),
      ok("Ctrl+;", C, "SEMICOLON", 41),
      ok("Ctrl+'", C, "QUOTE", 39),
      ok("Backslash", 0, "BACKSLASH", 42),
      ok("\\", 0, "\\", std::nullopt),
      // Synonyms share one key.
      ok("Esc", 0, "ESCAPE", 53),
      ok("ArrowUp", 0, "UP", 126),
      ok("PageDown", 0, "PAGEDOWN", 121),
      ok("Delete", 0, "DELETE", 117),
      ok("NumPad7", 0, "NUM7", 89),
      ok("Num9", 0, "NUM9", 92),
      ok("NumSubstract", 0, "NUMSUBSTRACT", 78),
      ok("NumPadSubstract", 0, "NUMSUBSTRACT", 78),
      ok("NumLock", 0, "NUMLOCK", 71),
      ok("VolumeDown", 0, "VOLUMEDOWN", 73),
      ok("F1", 0, "F1", 122),
      ok("F17", 0, "F17", 64),
      ok("F20", 0, "F20", 90),
      // Valid text that cannot be registered: modifiers only, or a key without a code.
      ok("Shift+Control", S | C, std::nullopt, std::nullopt),
      ok("Shift+F21", S, "F21", std::nullopt),
      ok("F35", 0, "F35", std::nullopt),
      ok("Plus", 0, "PLUS", std::nullopt),
      ok("NumPadComma", 0, "NUMCOMMA", std::nullopt),
      // Empty tokens.
      bad("", "empty token"),
      bad("   ", "empty token"),
      bad("Shift++A", "empty token"),
      bad("Shift+A+", "empty token"),
      bad("+A", "empty token"),
      bad("Shift+ +A", "empty token"),
      // Anything after the key; the message quotes the whole text.
      bad("Shift+A+B", "\"Shift+A+B\" has a token after its key"),
      bad("A+Shift", "\"A+Shift\" has a token after its key"),
      // Names that are not keys; the message quotes the piece.
      bad("Shift+Digit1", "\"Digit1\" is not a valid key name"),
      bad("Control+Equal", "\"Equal\" is not a valid key name"),
      bad("Minus", "\"Minus\" is not a valid key name"),
      bad("Insert", "\"Insert\" is not a valid key name"),
      bad("NumPadSubtract", "\"NumPadSubtract\" is not a valid key name"),
      bad("NumPadMultiply", "\"NumPadMultiply\" is not a valid key name"),
      bad("F0", "\"F0\" is not a valid key name"),
      bad("F36", "\"F36\" is not a valid key name"),
      bad("Ctrl+10", "\"10\" is not a valid key name"),
      bad("Hyper+A", "\"Hyper\" is not a valid key name"),
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text: ") + c.text);
    if (c.error) {
      try {
        parseAccelerator(c.text);
        ADD_FAILURE() << "parsed, but should fail";
      } catch (const HostError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    } else {
      Accelerator a;
      ASSERT_NO_THROW(a = parseAccelerator(c.text));
      EXPECT_EQ(a.modifiers, c.modifiers);
      EXPECT_EQ(a.key, c.key);
      EXPECT_EQ(a.macKeyCode, c.code);
    }
  }
}

// The neutral identity the platforms derive their key codes from: present exactly for the
// keys that can be registered, and the same for every spelling of a key.
TEST(Accelerator, KeyIdentityForThePlatforms) {
  struct Case {
    const char* text;
    std::optional<KeyId> id;
  };
  const auto named = [](NamedKey k) { return KeyId{KeyGroup::named, static_cast<int>(k)}; };
  const Case cases[] = {
      {"a", KeyId{KeyGroup::letter, 0}},
      {"Z", KeyId{KeyGroup::letter, 25}},
      {"7", KeyId{KeyGroup::digit, 7}},
      {"NumPad5", KeyId{KeyGroup::numpad, 5}},
      {"F1", KeyId{KeyGroup::function, 1}},
      {"F20", KeyId{KeyGroup::function, 20}},
      {"Esc", named(NamedKey::escape)},
      {"ArrowUp", named(NamedKey::up)},
      {"`", named(NamedKey::backquote)},
      {"NumPadSubstract", named(NamedKey::numSubtract)},
      {"VolumeDown", named(NamedKey::volumeDown)},
      {"F21", std::nullopt},
      {"\\", std::nullopt},
      {"CapsLock", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text: ") + c.text);
    const Accelerator a = parseAccelerator(c.text);
    const std::optional<KeyId> id = keyIdFor(*a.key);
    ASSERT_EQ(id.has_value(), c.id.has_value());
    EXPECT_EQ(id.has_value(), a.macKeyCode.has_value());
    if (id) {
      EXPECT_EQ(id->group, c.id->group);
      EXPECT_EQ(id->index, c.id->index);
    }
  }
}
