#include "shortcut_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "error.hpp"

using namespace marlune;

namespace {

class FakeBackend : public HotKeyBackend {
 public:
  void grab(const Accelerator& a, HotKeyUse use) override {
    if (a.key == taken) throw HotKeyTaken();
    grabbed.push_back(a);
    uses.push_back(use);
  }
  std::string taken;  // a key another program holds
  void ungrab(const Accelerator& a, HotKeyUse) override { ungrabbed.push_back(a); }
  std::vector<HotKeyUse> uses;  // of each grab
  std::vector<Accelerator> grabbed;
  std::vector<Accelerator> ungrabbed;
};

class FakeCallbacks : public PageCallbacks {
 public:
  void call(std::uint32_t id, const Json& payload) override { calls.emplace_back(id, payload); }
  std::vector<std::pair<std::uint32_t, Json>> calls;
};

constexpr std::uint8_t kShiftControl = modifier::kShift | modifier::kControl;

std::string failureOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const HostError& e) {
    return e.what();
  }
  return "(no failure)";
}

struct ShortcutServiceTest : ::testing::Test {
  FakeBackend backend;
  FakeCallbacks callbacks;
  ShortcutService service{backend, callbacks};
};

}  // namespace

TEST_F(ShortcutServiceTest, RegistersGrabsAndAnswersOnlyForTheSameText) {
  service.registerShortcut(" Shift + Control + Backspace ", 7);
  ASSERT_EQ(backend.grabbed.size(), 1u);
  EXPECT_EQ(backend.grabbed[0].modifiers, kShiftControl);
  EXPECT_EQ(backend.grabbed[0].key, "BACKSPACE");

  EXPECT_TRUE(service.isRegistered(" Shift + Control + Backspace "));
  // Same combination, other text: not "registered", so the page re-registers it.
  EXPECT_FALSE(service.isRegistered("Shift+Control+Backspace"));
  EXPECT_FALSE(service.isRegistered("control+shift+backspace"));
  EXPECT_FALSE(service.isRegistered("Shift+Control+Delete"));
  // Text that does not parse is a failure, not a "no".
  EXPECT_NE(failureOf([&] { service.isRegistered("Shift+A+B"); }), "(no failure)");
}

TEST_F(ShortcutServiceTest, SameTextTwiceFailsAndGrabsOnce) {
  service.registerShortcut("Shift+Control+Backspace", 1);
  EXPECT_NE(failureOf([&] {
              service.registerShortcut("Shift+Control+Backspace", 2);
            }).find("already registered"),
            std::string::npos);
  EXPECT_EQ(backend.grabbed.size(), 1u);

  // Another spelling of the same combination is a new entry.
  service.registerShortcut("control+shift+backspace", 3);
  EXPECT_EQ(backend.grabbed.size(), 2u);
}

TEST_F(ShortcutServiceTest, TextThatCannotBeRegisteredLeavesTheTableEmpty) {
  for (const char* text : {"Shift+Control", "Shift+F21", "\\", "Plus"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(failureOf([&] { service.registerShortcut(text, 1); }), "Invalid accelerator");
    EXPECT_FALSE(service.isRegistered(text));
  }
  for (const char* text : {"Shift+A+B", "Shift+Digit1", ""}) {
    SCOPED_TRACE(text);
    EXPECT_NE(failureOf([&] { service.registerShortcut(text, 1); }), "(no failure)");
  }
  EXPECT_TRUE(backend.grabbed.empty());
  service.pressed(modifier::kShift, "F21");
  EXPECT_TRUE(callbacks.calls.empty());
}

TEST_F(ShortcutServiceTest, ACombinationHeldElsewhereFailsByNameAndKeepsTheOldOne) {
  service.registerShortcut("Shift+Control+Backspace", 1);
  backend.taken = "K";
  EXPECT_EQ(failureOf([&] { service.registerShortcut(" Shift+Control+K ", 2); }),
            "Shortcut Shift+Control+K is already taken by another program");
  EXPECT_FALSE(service.isRegistered(" Shift+Control+K "));
  EXPECT_TRUE(service.isRegistered("Shift+Control+Backspace"));
  service.pressed(kShiftControl, "K");
  service.pressed(kShiftControl, "BACKSPACE");
  ASSERT_EQ(callbacks.calls.size(), 1u);
  EXPECT_EQ(callbacks.calls[0].first, 1u);
}

TEST_F(ShortcutServiceTest, SummonCallsTheHandlerAsAPressWouldOnlyWhenRegistered) {
  EXPECT_FALSE(service.summon());
  service.registerShortcut("Alt+K", 4);
  EXPECT_TRUE(service.summon());
  ASSERT_EQ(callbacks.calls.size(), 1u);
  EXPECT_EQ(callbacks.calls[0], (std::pair<std::uint32_t, Json>{4, Json("Alt+K")}));
  service.unregisterAll();
  EXPECT_FALSE(service.summon());
}

TEST_F(ShortcutServiceTest, PressCallsTheMatchingHandlerWithTheEntrysText) {
  service.registerShortcut("shift+ctrl+backspace", 42);
  service.registerShortcut("CmdOrCtrl+K", 43);

  service.pressed(kShiftControl, "BACKSPACE");
  service.pressed(modifier::kControl, "K");
  service.pressed(modifier::kControl, "BACKSPACE");  // not registered
  service.pressed(kShiftControl, "K");               // not registered

  ASSERT_EQ(callbacks.calls.size(), 2u);
  EXPECT_EQ(callbacks.calls[0].first, 42u);
  EXPECT_EQ(callbacks.calls[0].second, Json("shift+ctrl+backspace"));
  EXPECT_EQ(callbacks.calls[1].first, 43u);
  EXPECT_EQ(callbacks.calls[1].second, Json("CmdOrCtrl+K"));
}

TEST_F(ShortcutServiceTest, TheWindowComesUpBeforeThePageHandlerRunsAndOnlyOnAMatch) {
  std::vector<std::string> order;
  service.setBringUp(
      [&] { order.push_back("up after " + std::to_string(callbacks.calls.size())); });
  service.pressed(kShiftControl, "BACKSPACE");  // nothing registered
  EXPECT_FALSE(service.summon());
  EXPECT_TRUE(order.empty());

  service.registerShortcut("shift+ctrl+backspace", 9);
  service.pressed(kShiftControl, "K");  // not registered
  service.pressed(kShiftControl, "BACKSPACE");
  EXPECT_TRUE(service.summon());
  EXPECT_EQ(order, (std::vector<std::string>{"up after 0", "up after 1"}));
  EXPECT_EQ(callbacks.calls.size(), 2u);
}

TEST_F(ShortcutServiceTest, UnregisterAllUngrabsEverythingAndStopsPresses) {
  service.registerShortcut("Shift+Control+Backspace", 1);
  service.registerShortcut("A", 2);
  service.unregisterAll();

  ASSERT_EQ(backend.ungrabbed.size(), 2u);
  EXPECT_EQ(backend.ungrabbed[0], backend.grabbed[0]);
  EXPECT_EQ(backend.ungrabbed[1], backend.grabbed[1]);
  EXPECT_FALSE(service.isRegistered("Shift+Control+Backspace"));
  service.pressed(kShiftControl, "BACKSPACE");
  EXPECT_TRUE(callbacks.calls.empty());

  // The same text can be registered again, and unregistering an empty table is harmless.
  service.registerShortcut("Shift+Control+Backspace", 3);
  service.unregisterAll();
  service.unregisterAll();
  EXPECT_EQ(backend.ungrabbed.size(), 3u);
}

// The page is ended and loaded again: the grab stays throughout, the host answers presses
// while no page is there, and the next page's usual registration takes the entry over.
TEST_F(ShortcutServiceTest, AnEndedPageLeavesItsGrabForTheHostAndTheNextPage) {
  service.registerShortcut("Shift+Control+Backspace", 1);
  service.registerShortcut("Alt+K", 2);
  int unattended = 0;
  service.detachPage([&] { ++unattended; });

  service.pressed(kShiftControl, "BACKSPACE");
  EXPECT_TRUE(service.summon());
  EXPECT_EQ(unattended, 2);
  EXPECT_TRUE(callbacks.calls.empty());

  // What the next page's start-up does: ask, clear, register.
  EXPECT_FALSE(service.isRegistered("Shift+Control+Backspace"));
  service.unregisterAll();
  EXPECT_TRUE(backend.ungrabbed.empty());
  service.pressed(kShiftControl, "BACKSPACE");
  EXPECT_EQ(unattended, 3);
  service.registerShortcut("Shift+Control+Backspace", 7);

  EXPECT_EQ(backend.grabbed.size(), 2u) << "no new grab";
  ASSERT_EQ(backend.ungrabbed.size(), 1u) << "the entry the new page did not want";
  EXPECT_EQ(backend.ungrabbed[0].key, "K");
  EXPECT_TRUE(service.isRegistered("Shift+Control+Backspace"));
  service.pressed(kShiftControl, "BACKSPACE");
  service.pressed(modifier::kAlt, "K");
  EXPECT_EQ(unattended, 3);
  ASSERT_EQ(callbacks.calls.size(), 1u);
  EXPECT_EQ(callbacks.calls[0].first, 7u);

  // Now the page's own again: registering the same text twice fails as before.
  EXPECT_NE(failureOf([&] { service.registerShortcut("Shift+Control+Backspace", 8); }),
            "(no failure)");
}

// A next page that wants another combination grabs it and the old one is let go.
TEST_F(ShortcutServiceTest, TheNextPageMayRegisterAnotherCombination) {
  service.registerShortcut("Shift+Control+Backspace", 1);
  service.detachPage([] {});
  service.unregisterAll();
  service.registerShortcut("Alt+K", 2);
  ASSERT_EQ(backend.grabbed.size(), 2u);
  ASSERT_EQ(backend.ungrabbed.size(), 1u);
  EXPECT_EQ(backend.ungrabbed[0].key, "BACKSPACE");
  service.pressed(kShiftControl, "BACKSPACE");
  EXPECT_TRUE(callbacks.calls.empty());
}

TEST_F(ShortcutServiceTest, BridgeCommands) {
  const CommandServices commands{.shortcuts = &service};
  Dispatcher dispatcher;
  addCommands(dispatcher, commands);
  const std::string page = "marlune://localhost/";

  Outcome r = dispatcher.dispatch(page, "registerGlobalShortcut",
                                  Json::parse(R"({"shortcut":"Alt+F4","handler":9})"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());

  r = dispatcher.dispatch(page, "isGlobalShortcutRegistered", {{"shortcut", "Alt+F4"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, Json(true));

  r = dispatcher.dispatch(page, "globalShortcutWay", Json::object());
  EXPECT_EQ(r.value, Json::parse(R"({"mode":"x11","toggleCommand":"","askCommand":""})"));

  service.pressed(modifier::kAlt, "F4");
  ASSERT_EQ(callbacks.calls.size(), 1u);
  EXPECT_EQ(callbacks.calls[0].first, 9u);

  for (const char* bad :
       {R"({"shortcut":"A","handler":-1})", R"({"shortcut":"A","handler":"9"})",
        R"({"shortcut":"A","handler":4294967296})", R"({"shortcut":"A"})", R"({"handler":1})"}) {
    SCOPED_TRACE(bad);
    r = dispatcher.dispatch(page, "registerGlobalShortcut", Json::parse(bad));
    EXPECT_FALSE(r.ok);
  }
  EXPECT_FALSE(service.isRegistered("A"));

  r = dispatcher.dispatch(page, "registerGlobalShortcut",
                          {{"shortcut", "Shift+F21"}, {"handler", 1}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Invalid accelerator");

  r = dispatcher.dispatch(page, "unregisterAllGlobalShortcuts", Json::object());
  ASSERT_TRUE(r.ok) << r.error;
  r = dispatcher.dispatch(page, "isGlobalShortcutRegistered", {{"shortcut", "Alt+F4"}});
  EXPECT_EQ(r.value, Json(false));
}

// The ask shortcut: the host's own answer, beside the summon shortcut and untouched by what
// the page does with that one.
TEST_F(ShortcutServiceTest, TheAskShortcutRunsTheHostsAnswerAndOutlivesThePagesEntries) {
  int asks = 0;
  service.setAskAction([&] { ++asks; });
  service.registerShortcut("Shift+Control+Backspace", 1);
  service.setAskShortcut(" Control+Alt+A ");
  ASSERT_EQ(backend.grabbed.size(), 2u);
  EXPECT_EQ(backend.uses[1], HotKeyUse::ask);
  EXPECT_EQ(service.askShortcut(), "Control+Alt+A");

  service.pressed(modifier::kControl | modifier::kAlt, "A");
  EXPECT_EQ(asks, 1);
  EXPECT_TRUE(callbacks.calls.empty()) << "no page handler for an ask";

  // A page reloaded or ended while hidden: the ask stays grabbed and answered.
  service.unregisterAll();
  service.detachPage([] {});
  service.pressed(modifier::kControl | modifier::kAlt, "A");
  EXPECT_EQ(asks, 2);
  EXPECT_EQ(backend.ungrabbed.size(), 1u);
  EXPECT_EQ(backend.ungrabbed[0].key, "BACKSPACE");

  // The same text, or the same combination spelled otherwise: no new grab.
  service.setAskShortcut("Control+Alt+A");
  service.setAskShortcut("alt+ctrl+a");
  EXPECT_EQ(backend.grabbed.size(), 2u);
  EXPECT_EQ(backend.ungrabbed.size(), 1u);
  EXPECT_EQ(service.askShortcut(), "alt+ctrl+a");

  // Another combination is grabbed before the old one goes; blank text removes it.
  service.setAskShortcut("F9");
  ASSERT_EQ(backend.ungrabbed.size(), 2u);
  EXPECT_EQ(backend.ungrabbed[1].key, "A");
  service.setAskShortcut("  ");
  ASSERT_EQ(backend.ungrabbed.size(), 3u);
  EXPECT_EQ(backend.ungrabbed[2].key, "F9");
  service.pressed(0, "F9");
  EXPECT_EQ(asks, 2);
  EXPECT_EQ(service.askShortcut(), "");
  service.setAskShortcut("");
  EXPECT_EQ(backend.ungrabbed.size(), 3u);
}

TEST_F(ShortcutServiceTest, AnAskShortcutThatCannotBeHadLeavesTheOldOne) {
  service.registerShortcut("Shift+Control+Backspace", 1);
  service.setAskShortcut("F9");
  backend.taken = "K";
  const struct {
    const char* text;
    const char* failure;
  } cases[] = {
      {"Shift+A+B", ""},  // does not parse: the parser's own words
      {"Shift+F21", "Invalid accelerator"},
      {"Shift", "Invalid accelerator"},
      {"control+shift+backspace",
       "Shortcut control+shift+backspace is already the shortcut "
       "that shows Marlune"},
      {"Alt+K", "Shortcut Alt+K is already taken by another program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string failure = failureOf([&] { service.setAskShortcut(c.text); });
    EXPECT_NE(failure, "(no failure)");
    if (*c.failure) {
      EXPECT_EQ(failure, c.failure);
    }
    EXPECT_EQ(service.askShortcut(), "F9");
  }
  EXPECT_TRUE(backend.ungrabbed.empty());
  EXPECT_EQ(backend.grabbed.size(), 2u);

  // Nor can the summon shortcut take the ask's combination; the ask's stays.
  EXPECT_EQ(failureOf([&] { service.registerShortcut("f9", 2); }),
            "Shortcut f9 is already the shortcut of \"Ask about selection\"");
  EXPECT_TRUE(backend.ungrabbed.empty());
}

TEST_F(ShortcutServiceTest, AskShortcutCommand) {
  const CommandServices commands{.shortcuts = &service};
  Dispatcher dispatcher;
  addCommands(dispatcher, commands);
  const std::string page = "marlune://localhost/";
  Outcome r = dispatcher.dispatch(page, "askShortcut.set", {{"shortcut", "Alt+Q"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(service.askShortcut(), "Alt+Q");
  r = dispatcher.dispatch(page, "askShortcut.set", {{"shortcut", 5}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(service.askShortcut(), "Alt+Q");
}
