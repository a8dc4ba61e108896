/*
 * Checks the set of command names that a page may call. The full table is registered once on an
 * empty dispatcher, with services that do nothing, and each expected name is then called with
 * arguments of the wrong kind. The resulting error tells a known name from an unknown one without
 * any command doing its work. Registering the table again must fail on the duplicate names.
 */
#include "commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_services.hpp"
#include "ask.hpp"
#include "error.hpp"
#include "file_commands.hpp"
#include "launch_at_login.hpp"
#include "page_keeper.hpp"
#include "shortcut_service.hpp"
#include "sql_layer.hpp"
#include "temp_env.hpp"

using namespace marlune;

namespace {

// Services that are never called: only the table's names are under test here.
struct Idle : WindowControl, Clipboard, CredentialStore, Opener, PageCallbacks, HotKeyBackend {
  // The overrides exist only to make the type concrete: they ignore their arguments and return
  // nothing, an empty optional or an empty string.
  void show(const std::string&) override {}
  void focus(const std::string&) override {}
  void hide(const std::string&) override {}
  void writeText(const std::string&) override {}
  std::optional<ClipboardImage> readImage() override { return std::nullopt; }
  std::string loadApiKey() override { return ""; }
  void storeApiKey(const std::string&) override {}
  void openUri(const std::string&) override {}
  void call(std::uint32_t, const Json&) override {}
  void grab(const Accelerator&, HotKeyUse) override {}
  void ungrab(const Accelerator&, HotKeyUse) override {}
};

}  // namespace

TEST(Commands, TheTableIsTheAllowListAndAddsEachNameOnce) {
  // Declared first and so destroyed last, after the objects below that were given paths inside it.
  marlune::testing::TempDir tmp;
  Idle idle;
  // The same object fills these four places and both arguments of ShortcutService further down,
  // each time converted to the interface that place takes.
  AppServices app{idle, idle, idle, idle, {}};
  const FileScope scope = FileScope::forAppData(tmp.path());
  const FileCommands files(scope, tmp.path());
  SqlLayer sql(tmp.path());
  LaunchAtLogin launch(tmp.path() / "marlune", tmp.path() / "autostart");
  ShortcutService shortcuts(idle, idle);
  // Needs only a callable for its steps, and an empty one will do because no page state is handled
  // here.
  PageKeeper keeper({}, [](const PageKeeper::Step&) {});
  AskInbox asks;
  // Holds the addresses of the locals above, not copies. They are declared before the dispatcher,
  // so they are still alive whenever it could reach them.
  const CommandServices all{.app = &app,
                            .files = &files,
                            .sql = &sql,
                            .launchAtLogin = &launch,
                            .shortcuts = &shortcuts,
                            .pageKeeper = &keeper,
                            .asks = &asks};
  Dispatcher dispatcher;
  addCommands(dispatcher, all);

  // Written out by hand instead of being read back from the dispatcher, so a command that is
  // renamed or dropped fails the test. A new command is covered only once its name is added here.
  const std::vector<std::string> listed = {"showWindow",
                                           "focusWindow",
                                           "hideWindow",
                                           "appVersion",
                                           "writeClipboardText",
                                           "readClipboardImage",
                                           "openLink",
                                           "loadApiKey",
                                           "storeApiKey",
                                           "providerBaseUrl",
                                           "providerDefaultBaseUrl",
                                           "createDirectory",
                                           "pathExists",
                                           "readFileText",
                                           "writeFileContents",
                                           "sql.load",
                                           "sql.execute",
                                           "sql.select",
                                           "sql.close",
                                           "isLaunchAtLoginEnabled",
                                           "enableLaunchAtLogin",
                                           "disableLaunchAtLogin",
                                           "registerGlobalShortcut",
                                           "isGlobalShortcutRegistered",
                                           "globalShortcutWay",
                                           "unregisterAllGlobalShortcuts",
                                           "pageState.listen",
                                           "pageState.keep",
                                           "pageState.take",
                                           "pageState.shown",
                                           "askShortcut.set",
                                           "ask.listen",
                                           "ask.take"};
  // The array is wrong on purpose. The dispatcher looks up the name first and then requires an
  // object, so a listed name such as "sql.load" gets as far as the complaint about its arguments
  // and no further.
  for (const std::string& name : listed) {
    // Refused as "not in the allow-list" only when the table lacks the name.
    EXPECT_EQ(dispatcher.dispatch("marlune://localhost/", name, Json::array()).error,
              "arguments of `" + name + "` must be an object");
  }
  // The null arguments are no object either, yet the error is about the name, which shows that the
  // lookup comes before the check of the arguments.
  EXPECT_EQ(dispatcher.dispatch("marlune://localhost/", "closeWindow", nullptr).error,
            "API `closeWindow` is not in the allow-list");

  // Adding the table a second time is the start-up error for a duplicate name.
  EXPECT_THROW(addCommands(dispatcher, all), HostError);
}
