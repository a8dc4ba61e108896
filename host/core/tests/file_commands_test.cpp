/*
 * Runs the file commands against a real directory tree, entering through Dispatcher::dispatch just
 * as a page call would. The fixture points HOME at a temporary directory, derives the application
 * folder from it and builds the scope and the command object on that folder. Tests then prepare
 * files, links or a FIFO directly on disk, issue commands through call(), and check both the error
 * text and what is left on disk. Most refusals are checked twice in this way, because a correct
 * message alone would not show that nothing was touched.
 */
#include "file_commands.hpp"

#include "commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "app_paths.hpp"
#include "temp_env.hpp"

using namespace marlune;
using namespace marlune::testing;
namespace fs = std::filesystem;

namespace {

// The commands as the pages reach them: through the dispatcher, with AppDataDir taken
// from a throwaway HOME (so it lies under ".local/share", a dotted folder).
class FileCommandsTest : public ::testing::Test {
 protected:
  // Members initialise in the order they are declared below, not in the order written here, so the
  // two must agree: env has to replace HOME before appDataDir() runs, and app must exist before
  // scope and files use it. The root is made canonical because error texts name resolved paths,
  // which would not match a temporary path that runs through a link.
  FileCommandsTest()
      : root(fs::canonical(tmp.path())),
        env{{"HOME", (root / "home").string()}, {"XDG_DATA_HOME", std::nullopt}},
        app(appDataDir()),
        scope(FileScope::forAppData(app)),
        files(scope, app) {
    addCommands(dispatcher, commands);
  }

  // Adds the AppData base unless the test gave its own. The arguments are taken by value, so the
  // caller's object, such as a table row printed after a failure, stays unchanged.
  Outcome call(const std::string& cmd, Json args) {
    if (!args.contains("baseDir")) args["baseDir"] = "AppData";
    return dispatcher.dispatch("marlune://localhost/", cmd, args);
  }
  // Goes through unsigned char so that byte 0xff becomes 255. As a plain signed char it would
  // become -1, which writeFileContents refuses.
  static Json bytes(std::string_view s) {
    Json a = Json::array();
    for (unsigned char c : s) a.push_back(c);
    return a;
  }
  // The error text, or "" when the call succeeded.
  static std::string errorOf(const Outcome& o) { return o.ok ? "" : o.error; }

  TempDir tmp;
  fs::path root;
  ScopedEnv env;
  fs::path app;
  FileScope scope;
  FileCommands files;
  // Holds a bare pointer to files, and the handlers registered in dispatcher rely on it. Declaring
  // files earlier makes it outlive both when the fixture is destroyed in reverse order.
  CommandServices commands{.files = &files};
  Dispatcher dispatcher;
};

}  // namespace

TEST_F(FileCommandsTest, SettingsFileLifecycle) {
  ASSERT_EQ(app, root / "home/.local/share/com.marlune.app");

  // Before the directory exists: not there, and writing fails naming the path.
  Outcome exists = call("pathExists", {{"path", "keys.json"}});
  ASSERT_TRUE(exists.ok) << exists.error;
  EXPECT_EQ(exists.value, false);
  const std::string failed =
      errorOf(call("writeFileContents", {{"path", "keys.json"}, {"contents", bytes("{}")}}));
  EXPECT_NE(failed.find((app / "keys.json").string()), std::string::npos) << failed;
  EXPECT_NE(failed.find("No such file or directory"), std::string::npos) << failed;

  // "" recursive creates the directory with its parents, and again succeeds.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(errorOf(call("createDirectory", {{"path", ""}, {"recursive", true}})), "");
  }
  EXPECT_TRUE(fs::is_directory(app));

  // The second content is shorter on purpose: writing it over the first without replacing the
  // whole file would leave the tail of the longer text behind.
  const std::string longer = R"({"apiKey":"","shortcut":"Shift+Control+Backspace"})";
  const std::string shorter = R"({"a":1})";
  ASSERT_EQ(
      errorOf(call("writeFileContents", {{"path", "keys.json"}, {"contents", bytes(longer)}})), "");
  EXPECT_EQ(call("pathExists", {{"path", "keys.json"}}).value, true);
  ASSERT_EQ(
      errorOf(call("writeFileContents", {{"path", "keys.json"}, {"contents", bytes(shorter)}})),
      "");
  EXPECT_EQ(readFile(app / "keys.json"), shorter);
  EXPECT_EQ(listDir(app), std::vector<std::string>{"keys.json"});  // no temporary left

  Outcome read = call("readFileText", {{"path", "keys.json"}});
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.value, shorter);
}

TEST_F(FileCommandsTest, CreateDirectoryWithoutRecursive) {
  fs::create_directories(app);
  // The directory itself already exists: an error without recursive.
  std::string err = errorOf(call("createDirectory", {{"path", ""}}));
  EXPECT_NE(err.find(app.string()), std::string::npos) << err;
  EXPECT_NE(err.find("File exists"), std::string::npos) << err;

  EXPECT_EQ(errorOf(call("createDirectory", {{"path", "cache"}, {"recursive", false}})), "");
  EXPECT_TRUE(fs::is_directory(app / "cache"));
  err = errorOf(call("createDirectory", {{"path", "cache"}}));
  EXPECT_NE(err.find("File exists"), std::string::npos) << err;

  // Recursive over an existing file is still an error.
  writeFile(app / "plain", "x");
  err = errorOf(call("createDirectory", {{"path", "plain"}, {"recursive", true}}));
  EXPECT_NE(err.find((app / "plain").string()), std::string::npos) << err;
  EXPECT_EQ(readFile(app / "plain"), "x");
}

// Splits readable content from two kinds of failure: bytes that are not UTF-8 and paths that
// cannot be read as a file. The invalid samples cover Latin-1 text, an encoded surrogate, an
// overlong form and a sequence cut off at the end of the file. An empty file is a success with an
// empty string, not an error.
TEST_F(FileCommandsTest, ReadFileText) {
  fs::create_directories(app);
  writeFile(app / "empty", "");
  writeFile(app / "utf8", "grüß 🙂");
  writeFile(app / "latin1", "gr\xfc\xdf");
  writeFile(app / "surrogate", "\xed\xa0\x80");
  writeFile(app / "overlong", "\xc0\xaf");
  writeFile(app / "cut", "ok \xe2\x82");
  fs::create_directory(app / "folder");

  EXPECT_EQ(call("readFileText", {{"path", "empty"}}).value, "");
  EXPECT_EQ(call("readFileText", {{"path", "utf8"}}).value, "grüß 🙂");
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case failures[] = {
      {"latin1", "not valid UTF-8"},
      {"surrogate", "not valid UTF-8"},
      {"overlong", "not valid UTF-8"},
      {"cut", "not valid UTF-8"},
      {"missing", "No such file or directory"},
      {"folder", "Is a directory"},
  };
  for (const Case& c : failures) {
    const std::string err = errorOf(call("readFileText", {{"path", c.name}}));
    EXPECT_NE(err.find((app / c.name).string()), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.name << ": " << err;
  }
}

TEST_F(FileCommandsTest, WriteFileContentsRejectsBadBytesAndKeepsTheFile) {
  fs::create_directories(app);
  writeFile(app / "keys.json", "original");
  // 256 and -1 lie just outside the byte range 0 to 255. The array {1, 256} also starts with a
  // good element, so a write that began before the whole array was checked would already have
  // damaged the file.
  const Json bad[] = {
      Json::array({1, 256}),           Json::array({-1}), Json::array({"a"}), Json::array({1.5}),
      Json::array({Json::array({1})}), Json("text"),      Json::object(),     nullptr,
  };
  for (const Json& contents : bad) {
    const std::string err =
        errorOf(call("writeFileContents", {{"path", "keys.json"}, {"contents", contents}}));
    EXPECT_NE(err.find("`contents`"), std::string::npos) << contents.dump() << ": " << err;
  }
  EXPECT_NE(errorOf(call("writeFileContents", {{"path", "keys.json"}})), "");
  EXPECT_EQ(readFile(app / "keys.json"), "original");

  // Every byte value survives the trip.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  ASSERT_EQ(errorOf(call("writeFileContents", {{"path", "bytes.bin"}, {"contents", bytes(all)}})),
            "");
  EXPECT_EQ(readFile(app / "bytes.bin"), all);
}

TEST_F(FileCommandsTest, ScopeIsCheckedBeforeAnythingHappens) {
  fs::create_directories(app / "sub");
  writeFile(root / "outside.txt", "secret");
  fs::create_symlink(root / "outside.txt", app / "link");
  const std::string refused = "path not allowed on the configured scope: ";
  struct Case {
    const char* cmd;
    Json args;
    std::string resolved;
  };
  // The expected path shows how far resolution got. "link" exists, so the message names its target
  // outside the folder, while "../x.json" does not exist and keeps its dots. "sub/file" lies
  // inside the folder but one level too deep, since the scope covers the folder and its direct
  // children.
  const Case cases[] = {
      {"pathExists", {{"path", "../x.json"}}, (app / "../x.json").string()},
      {"pathExists", {{"path", ".hidden"}}, (app / ".hidden").string()},
      {"readFileText", {{"path", "link"}}, (root / "outside.txt").string()},
      {"writeFileContents",
       {{"path", "link"}, {"contents", bytes("x")}},
       (root / "outside.txt").string()},
      {"writeFileContents",
       {{"path", "sub/file"}, {"contents", bytes("x")}},
       (app / "sub/file").string()},
      {"createDirectory",
       {{"path", "sub/deeper"}, {"recursive", true}},
       (app / "sub/deeper").string()},
      {"createDirectory",
       {{"path", "../../elsewhere"}, {"recursive", true}},
       (app / "../../elsewhere").string()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(call(c.cmd, c.args)), refused + c.resolved) << c.cmd << c.args.dump();
  }
  EXPECT_EQ(readFile(root / "outside.txt"), "secret");
  EXPECT_FALSE(fs::exists(app / "sub/file"));
  EXPECT_FALSE(fs::exists(app / "sub/deeper"));
  EXPECT_FALSE(fs::exists(app / "../../elsewhere"));
}

TEST_F(FileCommandsTest, WriteThroughDanglingLinkStaysInside) {
  // The link's target does not exist yet, so the path is checked as the link itself; the
  // write must replace the link rather than create the file it points at.
  fs::create_directories(app);
  fs::create_symlink(root / "planted.txt", app / "keys.json");
  ASSERT_EQ(errorOf(call("writeFileContents", {{"path", "keys.json"}, {"contents", bytes("{}")}})),
            "");
  EXPECT_FALSE(fs::exists(root / "planted.txt"));
  EXPECT_FALSE(fs::is_symlink(app / "keys.json"));
  EXPECT_EQ(readFile(app / "keys.json"), "{}");
}

TEST_F(FileCommandsTest, LetterCaseMustMatchExactly) {
  fs::create_directories(app);
  writeFile(app / "keys.json", "{}");
  // A sibling that differs from the real folder in letter case alone. A comparison that ignored
  // case would accept it, and the recursive create would then make a second folder beside the
  // first.
  const fs::path beside = app.parent_path() / "COM.MARLUNE.APP";
  const fs::path upperHome = fs::path(root.string() + "/HOME") / ".local/share/com.marlune.app";
  EXPECT_EQ(call("pathExists", {{"path", "KEYS.JSON"}}).value, false);
  for (const fs::path& p : {beside, beside / "x", upperHome / "keys.json"}) {
    const Outcome o = call("createDirectory", {{"path", p.string()}, {"recursive", true}});
    EXPECT_EQ(errorOf(o), "path not allowed on the configured scope: " + p.string());
    EXPECT_FALSE(fs::exists(p));
  }
  EXPECT_FALSE(fs::exists(beside));
  EXPECT_FALSE(fs::exists(root / "HOME"));
}

// A FIFO (or any other non-regular file) under the settings file's name must not hold the
// worker that reads it.
TEST_F(FileCommandsTest, NonRegularFilesAreRefused) {
  fs::create_directories(app);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a wrong order of open and type check would show up as a hanging test rather than a failed
  // expectation.
  ASSERT_EQ(::mkfifo((app / "keys.json").c_str(), 0600), 0);
  EXPECT_EQ(call("pathExists", {{"path", "keys.json"}}).value, true);
  const std::string err = errorOf(call("readFileText", {{"path", "keys.json"}}));
  EXPECT_EQ(err, "failed to read " + (app / "keys.json").string() + ": not a regular file");
}

TEST_F(FileCommandsTest, WritingTheFolderItselfFailsAndLeavesNothingBeside) {
  fs::create_directories(app);
  // A temporary file for this target would be placed next to it, that is in the parent of the
  // application folder, so the parent's listing is compared before and after.
  const std::vector<std::string> before = listDir(app.parent_path());
  const std::string err =
      errorOf(call("writeFileContents", {{"path", ""}, {"contents", bytes("x")}}));
  EXPECT_NE(err.find("the application-data folder itself"), std::string::npos) << err;
  EXPECT_EQ(listDir(app.parent_path()), before);
  EXPECT_TRUE(fs::is_directory(app));
  EXPECT_TRUE(listDir(app).empty());
}

// Another thread keeps swapping the file for a link to a file outside the folder, each
// swap one atomic rename; not one read may return the outside file.
TEST_F(FileCommandsTest, SwappingInALinkCannotRedirectARead) {
  fs::create_directories(app);
  writeFile(root / "outside.txt", "OUTSIDE");
  writeFile(app / "keys.json", "inside");
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    // Even rounds put the link in place and odd rounds a regular file, so the last round, 499,
    // leaves a regular file. The rename uses up the "staged" name each time, which frees it for
    // the next round; create_symlink would throw on a name still taken.
    for (int i = 0; i < 500; ++i) {
      const fs::path staged = app / "staged";
      if (i % 2 == 0) {
        fs::create_symlink(root / "outside.txt", staged);
      } else {
        writeFile(staged, "inside");
      }
      fs::rename(staged, app / "keys.json");
      std::this_thread::yield();
    }
    done = true;
  });
  int outside = 0, inside = 0, reads = 0;
  // Runs until the other thread has finished and at least 500 reads were made, whichever takes
  // longer, so a fast flipper cannot end the test after a handful of reads.
  while (!done || reads < 500) {
    const Outcome o = call("readFileText", {{"path", "keys.json"}});
    ++reads;
    if (o.ok && o.value == "OUTSIDE") ++outside;
    if (o.ok && o.value == "inside") ++inside;
    // The write races with the same swaps. Its own result is not asserted; what counts is that the
    // outside file still holds its text at the end, which a write following the link would have
    // changed.
    const Outcome w =
        call("writeFileContents", {{"path", "keys.json"}, {"contents", bytes("inside")}});
    (void)w;
  }
  // Joined before any expectation is evaluated, and before the locals the thread captured by
  // reference go out of scope.
  flipper.join();
  EXPECT_EQ(outside, 0) << "of " << reads << " reads";
  EXPECT_GT(inside, 0);
  EXPECT_EQ(readFile(root / "outside.txt"), "OUTSIDE");
}
