/*
 * Checks the two file helpers on real temporary directories: writeFileAtomic, which replaces a
 * file as a whole, and removeStaleTemporaries, which clears what interrupted writes left behind.
 * They are tied together by the temporary name, which carries the writing process's id so that
 * cleanup can tell a live write from a dead one. Directory listings are compared in full, so a
 * stray file fails the test.
 */
#include "fs_util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "error.hpp"
#include "temp_env.hpp"

using namespace marlune;
using namespace marlune::testing;
namespace fs = std::filesystem;

TEST(WriteFileAtomic, ReplacesWholeContentAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp.path() / "keys.json";

  writeFileAtomic(target, "a much longer first content");
  EXPECT_EQ(readFile(target), "a much longer first content");

  writeFileAtomic(target, "short");
  EXPECT_EQ(readFile(target), "short");

  // The length is given explicitly because the content starts with a NUL byte; built from the bare
  // literal, the string would be empty.
  writeFileAtomic(target, std::string("\0\xff\n", 3));
  EXPECT_EQ(readFile(target), std::string("\0\xff\n", 3));

  writeFileAtomic(target, "");
  EXPECT_EQ(readFile(target), "");
  EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"keys.json"});
}

TEST(WriteFileAtomic, KeepsPermissionsOfExistingFile) {
  TempDir tmp;
  const fs::path target = tmp.path() / "private";
  writeFile(target, "old");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  // The replacement is a new file with a mode of its own, so the old mode has to be carried over
  // or a private file would become readable to others.
  writeFileAtomic(target, "new");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(WriteFileAtomic, FailureNamesPathAndReasonAndLeavesDirectoryClean) {
  TempDir tmp;
  struct Case {
    fs::path target;
    const char* reason;
  };
  fs::create_directory(tmp.path() / "dir");
  writeFile(tmp.path() / "dir" / "inner", "keep");
  const Case cases[] = {
      {tmp.path() / "missing" / "file", "No such file or directory"},
      {tmp.path() / "dir", "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    try {
      writeFileAtomic(c.target, "bytes");
      ADD_FAILURE() << "expected a failure";
    } catch (const HostError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.target.string()), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
  EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"dir"});
  EXPECT_EQ(listDir(tmp.path() / "dir"), std::vector<std::string>{"inner"});
  EXPECT_EQ(readFile(tmp.path() / "dir" / "inner"), "keep");
}

TEST(RemoveStaleTemporaries, RemovesOnlyOursFromEndedProcesses) {
  TempDir tmp;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // an ended process: its temporaries are stale
  const std::string dead = std::to_string(child);
  const std::string alive = std::to_string(::getpid());
  const std::vector<std::string> keep = {
      ".keys.json.tmp-" + alive + "-0-42",  // a write of this very process
      "keys.json",
      ".keys.json",
      "keys.json.tmp-" + dead + "-0-42",  // not hidden: not a name our writes give
      ".keys.json.tmp-" + dead + "-x-42",
      ".keys.json.tmp-" + dead + "-0-42-extra",
  };
  for (const std::string& n : keep) writeFile(tmp.path() / n, "x");
  writeFile(tmp.path() / (".keys.json.tmp-" + dead + "-3-123456"), "half");
  writeFile(tmp.path() / (".marlune.db.tmp-" + dead + "-0-1"), "half");
  EXPECT_EQ(removeStaleTemporaries(tmp.path()), 2);
  std::vector<std::string> sorted = keep;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(listDir(tmp.path()), sorted);
}
