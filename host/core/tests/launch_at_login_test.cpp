#include "launch_at_login.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "commands.hpp"
#include "error.hpp"
#include "temp_env.hpp"

namespace fs = std::filesystem;
using namespace marlune;

namespace {

using marlune::testing::errorOf;
using marlune::testing::readFile;
using marlune::testing::writeFile;

}  // namespace

TEST(DesktopEntry, WholeText) {
  EXPECT_EQ(desktopEntryText("Marlune", "/opt/My Apps/mar\"lune", {"--flag1"}),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Marlune\n"
            "Exec=\"/opt/My Apps/mar\\\\\"lune\" --flag1\n"
            "X-GNOME-Autostart-enabled=true\n"
            "Terminal=false\n");
}

TEST(DesktopEntry, ExecQuoting) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* execLine;  // as it appears in the file
  };
  const Case cases[] = {
      {"/usr/bin/marlune", {"--flag1"}, "Exec=/usr/bin/marlune --flag1"},
      // Quoted: the double quote and backslash get a backslash, which the string
      // escapes then double again.
      {"/opt/My Apps/marlune", {"--flag1"}, "Exec=\"/opt/My Apps/marlune\" --flag1"},
      {"/opt/a\\b/marlune", {}, "Exec=\"/opt/a\\\\\\\\b/marlune\""},
      {"/opt/$HOME/m`x`", {}, "Exec=\"/opt/\\\\$HOME/m\\\\`x\\\\`\""},
      // Reserved characters that need quotes but no backslash.
      {"/opt/it's (v2)/m;x", {}, "Exec=\"/opt/it's (v2)/m;x\""},
      {"/opt/~a|b&c*?#<>/m", {}, "Exec=\"/opt/~a|b&c*?#<>/m\""},
      // "%" is doubled, quoted or not, so it is never a field code.
      {"/opt/100%/m", {"%f"}, "Exec=/opt/100%%/m %%f"},
      {"/opt/100% sure/m", {}, "Exec=\"/opt/100%% sure/m\""},
      // Tab and newline force quotes and are written as string escapes.
      {"/opt/a\tb/m", {"x\ny"}, "Exec=\"/opt/a\\tb/m\" \"x\\ny\""},
      // An empty argument survives as "".
      {"/usr/bin/m", {"", "--flag1"}, "Exec=/usr/bin/m \"\" --flag1"},
      // No quoting needed for these.
      {"/opt/ünï-code_1.2+x=y/m", {"--a=b"}, "Exec=/opt/ünï-code_1.2+x=y/m --a=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string text = desktopEntryText("Marlune", c.program, c.args);
    EXPECT_NE(text.find(std::string("\n") + c.execLine + "\n"), std::string::npos) << text;
  }
}

TEST(LaunchAgentPlist, WholeText) {
  EXPECT_EQ(
      launchAgentPlist("Marlune", "/Applications/My Apps/Mar\"lune.app/Contents/MacOS/marlune",
                       {"--flag1"}),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "  <dict>\n"
      "  <key>Label</key>\n"
      "  <string>Marlune</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array><string>/Applications/My Apps/Mar\"lune.app/Contents/MacOS/marlune</string>"
      "<string>--flag1</string></array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  </dict>\n"
      "</plist>");
}

TEST(LaunchAgentPlist, EscapesXmlSpecialCharacters) {
  const std::string text = launchAgentPlist("A&B <x>", "/opt/R&D/<m>", {"a>b"});
  EXPECT_NE(text.find("<string>A&amp;B &lt;x&gt;</string>"), std::string::npos) << text;
  EXPECT_NE(text.find("<array><string>/opt/R&amp;D/&lt;m&gt;</string><string>a&gt;b</string>"
                      "</array>"),
            std::string::npos)
      << text;
}

class LaunchAtLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    program_ = root_ / "bin dir" / "mar\"lune";
    fs::create_directories(program_.parent_path());
    writeFile(program_, "#!/bin/sh\n");
    configHome_ = root_ / "config";
    fs::create_directory(configHome_);
    autostart_ = configHome_ / "autostart";
  }
  void TearDown() override {
    // So that the folder can be removed with the rest.
    std::error_code ec;
    fs::permissions(autostart_, fs::perms::owner_all, fs::perm_options::add, ec);
  }

  marlune::testing::TempDir tmp_;
  fs::path root_, program_, configHome_, autostart_;
};

TEST_F(LaunchAtLoginTest, EnableCreatesTheFolderAndWritesTheEntry) {
  LaunchAtLogin service(program_, autostart_);
  EXPECT_FALSE(service.isEnabled());
  EXPECT_EQ(service.entryPath(), autostart_ / "Marlune.desktop");

  service.enable();
  EXPECT_TRUE(service.isEnabled());
  EXPECT_TRUE(fs::is_directory(autostart_));
  EXPECT_EQ(readFile(autostart_ / "Marlune.desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Marlune\n"
            "Exec=\"" +
                root_.string() +
                "/bin dir/mar\\\\\"lune\" --flag1\n"
                "X-GNOME-Autostart-enabled=true\n"
                "Terminal=false\n");
  // Nothing but the entry is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(autostart_), fs::directory_iterator()), 1);

  service.disable();
  EXPECT_FALSE(service.isEnabled());
  EXPECT_FALSE(fs::exists(autostart_ / "Marlune.desktop"));
  // Disabling when there is nothing to remove succeeds.
  service.disable();
  EXPECT_TRUE(fs::is_directory(autostart_));
}

TEST_F(LaunchAtLoginTest, AnyFileCountsAsEnabledAndEnableReplacesIt) {
  LaunchAtLogin service(program_, autostart_);
  fs::create_directory(autostart_);
  writeFile(autostart_ / "Marlune.desktop", "");
  EXPECT_TRUE(service.isEnabled());
  writeFile(autostart_ / "Marlune.desktop", "something else entirely\n");
  EXPECT_TRUE(service.isEnabled());

  service.enable();
  EXPECT_EQ(readFile(autostart_ / "Marlune.desktop"),
            desktopEntryText("Marlune", program_, {"--flag1"}));
}

TEST_F(LaunchAtLoginTest, EnableRefusesBadProgramPaths) {
  // A program that is not there, and one given relative to the working directory.
  LaunchAtLogin missing(root_ / "nope", autostart_);
  EXPECT_EQ(errorOf([&] { missing.enable(); }),
            "app path doesn't exist: " + (root_ / "nope").string());
  const fs::path relative = fs::relative(program_, fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  LaunchAtLogin rel(relative, autostart_);
  EXPECT_EQ(errorOf([&] { rel.enable(); }), "app path is not absolute: " + relative.string());
  EXPECT_FALSE(fs::exists(autostart_));
}

TEST_F(LaunchAtLoginTest, EnableCreatesMissingParentsPrivateAndFailsWhereOneCannotBe) {
  // A home without .config: every missing folder is created with mode 0700.
  const fs::path deep = root_ / "home" / ".config" / "autostart";
  fs::create_directory(root_ / "home");
  fs::permissions(root_ / "home", fs::perms::owner_all | fs::perms::group_read);
  LaunchAtLogin fresh(program_, deep);
  fresh.enable();
  EXPECT_TRUE(fresh.isEnabled());
  for (const fs::path& made : {deep.parent_path(), deep}) {
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
  }
  // An existing folder keeps its mode.
  EXPECT_EQ(fs::status(root_ / "home").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read);

  // A regular file where a folder belongs is a failure naming it; nothing is written.
  writeFile(root_ / "blocked", "");
  LaunchAtLogin blocked(program_, root_ / "blocked" / "autostart");
  const std::string error = errorOf([&] { blocked.enable(); });
  EXPECT_NE(error.find((root_ / "blocked").string()), std::string::npos) << error;
  EXPECT_FALSE(blocked.isEnabled());
}

TEST_F(LaunchAtLoginTest, DisableReportsARemovalThatFails) {
  // A non-empty folder in the entry's place cannot be removed: that is a failure, not success.
  fs::create_directories(autostart_ / "Marlune.desktop" / "inside");
  LaunchAtLogin service(program_, autostart_);
  EXPECT_TRUE(service.isEnabled());
  EXPECT_NE(errorOf([&] { service.disable(); }), "");
  EXPECT_TRUE(fs::exists(autostart_ / "Marlune.desktop"));
}

TEST_F(LaunchAtLoginTest, UnreadableStatusIsNotEnabledAndNotAFailure) {
  // Permissions do not stop root (the user CI runs as), so the path itself is made
  // unreadable: a folder whose parent is a regular file, and a symbolic link that loops.
  writeFile(root_ / "plain-file", "");
  fs::create_symlink("loop", root_ / "loop");
  for (const fs::path& dir : {root_ / "plain-file" / "autostart", root_ / "loop"}) {
    LaunchAtLogin service(program_, dir);
    EXPECT_FALSE(service.isEnabled()) << dir;
    EXPECT_EQ(errorOf([&] { service.disable(); }), "") << dir;
  }

  // A folder without permissions, where they apply.
  if (geteuid() == 0) return;
  LaunchAtLogin service(program_, autostart_);
  service.enable();
  fs::permissions(autostart_, fs::perms::none);
  EXPECT_FALSE(service.isEnabled());
  EXPECT_EQ(errorOf([&] { service.disable(); }), "");
}

TEST_F(LaunchAtLoginTest, BridgeCommands) {
  LaunchAtLogin service(program_, autostart_);
  const CommandServices commands{.launchAtLogin = &service};
  Dispatcher dispatcher;
  addCommands(dispatcher, commands);
  const std::string page = "marlune://localhost/settings";

  EXPECT_EQ(dispatcher.dispatch(page, "isLaunchAtLoginEnabled", Json::object()).value, Json(false));
  Outcome r = dispatcher.dispatch(page, "enableLaunchAtLogin", Json::object());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(dispatcher.dispatch(page, "isLaunchAtLoginEnabled", Json::object()).value, Json(true));
  r = dispatcher.dispatch(page, "disableLaunchAtLogin", Json::object());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(dispatcher.dispatch(page, "isLaunchAtLoginEnabled", Json::object()).value, Json(false));

  LaunchAtLogin missing(root_ / "gone", autostart_);
  const CommandServices missingCommands{.launchAtLogin = &missing};
  Dispatcher other;
  addCommands(other, missingCommands);
  r = other.dispatch(page, "enableLaunchAtLogin", Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "app path doesn't exist: " + (root_ / "gone").string());
}
