#include "file_scope.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "error.hpp"
#include "temp_env.hpp"

using namespace marlune;
using namespace marlune::testing;
namespace fs = std::filesystem;

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"/a/*", "/a/b", true},
      {"/a/*", "/a/b.json", true},
      {"/a/*", "/a/b/c", false},      // "*" stops at "/"
      {"/a/*", "/a/.hidden", false},  // nor takes a leading dot
      {"/a/*", "/a/x.y.z", true},     // inner dots are fine
      {"/a/*", "/a", false},
      {"/a", "/a", true},
      {"/a", "/a/b", false},
      {"/a/.*", "/a/.hidden", true},  // a literal dot does match
      {"/a/?", "/a/b", true},
      {"/a/?", "/a/.", false},
      {"/a/?", "/a/é", true},  // one character, not one byte
      {"/a/?b", "/a//b", false},
      {"/a/*", "/A/B", false},  // case must match: file names are case-sensitive
      {"/a/*", "/a/B", true},
      {"/Users/X/*", "/users/x/file", false},
      {"/a/*b*", "/a/xxbyy", true},
      {"/a/*b*", "/a/xx/byy", false},
      {"/a/[bc]", "/a/C", false},
      {"/a/[bc]", "/a/c", true},
      {"/a/[!bc]", "/a/b", false},
      {"/a/[!bc]", "/a/d", true},
      {"/a/[a-c]x", "/a/Bx", false},
      {"/a/[a-c]x", "/a/bx", true},
      {"/a/[!x]", "/a/.", false},  // a class does not take a leading dot either
      {"/a/[*]", "/a/*", true},    // escaped star is literal
      {"/a/[*]", "/a/b", false},
      {"/a/[", "/a/[", true},     // unclosed class is literal
      {"/a/*", "/a/\xff", true},  // bytes that are not UTF-8 still match "*"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(globMatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(FileScope, DirectoryPathIsMatchedLiterally) {
  const FileScope scope = FileScope::forAppData("/tmp/we*rd?[1]/com.marlune.app");
  EXPECT_TRUE(scope.allows("/tmp/we*rd?[1]/com.marlune.app"));
  EXPECT_TRUE(scope.allows("/tmp/we*rd?[1]/com.marlune.app/keys.json"));
  EXPECT_FALSE(scope.allows("/tmp/weXXrdY1/com.marlune.app/keys.json"));
  EXPECT_FALSE(scope.allows("/tmp/we*rd?[1]/comxmarlune.app/keys.json"));  // "." is literal

  // A trailing separator in the configured directory changes nothing.
  const FileScope slash = FileScope::forAppData("/tmp/d//com.marlune.app/");
  EXPECT_TRUE(slash.allows("/tmp/d/com.marlune.app/keys.json"));
  EXPECT_TRUE(slash.allows("/tmp/d/com.marlune.app"));
}

namespace {

// An application-data directory with a few residents and neighbours:
//   data/com.marlune.app/{keys.json, .hidden, sub/file, link-out -> ../../outside.txt,
//                         link-dangling -> ../../nothing}
//   outside.txt
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(tmp.path());
    app = root / "data" / "com.marlune.app";
    fs::create_directories(app / "sub");
    writeFile(app / "keys.json", "{}");
    writeFile(app / ".hidden", "");
    writeFile(app / "sub" / "file", "");
    writeFile(root / "outside.txt", "secret");
    fs::create_symlink(root / "outside.txt", app / "link-out");
    fs::create_symlink(root / "nothing", app / "link-dangling");
  }

  std::string resolveOrError(const Json& args) {
    try {
      return resolvePath(args, scope(), app).string();
    } catch (const HostError& e) {
      return std::string("ERROR ") + e.what();
    }
  }
  FileScope scope() const { return FileScope::forAppData(app); }

  TempDir tmp;
  fs::path root;  // tmp without symbolic links, as resolved paths come out
  fs::path app;
};

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

}  // namespace

TEST_F(ResolveTest, Table) {
  const std::string a = app.string();
  const std::string refused = "ERROR path not allowed on the configured scope: ";
  struct Case {
    Json args;
    std::string want;  // the resolved path, or "ERROR " + message
  };
  const Case cases[] = {
      {{{"path", ""}, {"baseDir", "AppData"}}, a},
      {{{"path", "keys.json"}, {"baseDir", "AppData"}}, a + "/keys.json"},
      {{{"path", "not-yet.json"}, {"baseDir", "AppData"}}, a + "/not-yet.json"},
      {{{"path", "./keys.json"}, {"baseDir", "AppData"}}, a + "/keys.json"},
      {{{"path", "keys.json/"}, {"baseDir", "AppData"}}, a + "/keys.json"},
      {{{"path", "sub/"}, {"baseDir", "AppData"}}, a + "/sub"},
      {{{"path", "sub/../keys.json"}, {"baseDir", "AppData"}}, a + "/keys.json"},
      {{{"path", ".hidden"}, {"baseDir", "AppData"}}, refused + a + "/.hidden"},
      {{{"path", "sub/file"}, {"baseDir", "AppData"}}, refused + a + "/sub/file"},
      {{{"path", "sub/new"}, {"baseDir", "AppData"}}, refused + a + "/sub/new"},
      // ".." out of the directory: resolved when it exists, left as is (and so never
      // matching) when it does not.
      {{{"path", "../../outside.txt"}, {"baseDir", "AppData"}},
       refused + (root / "outside.txt").string()},
      {{{"path", "../x.json"}, {"baseDir", "AppData"}}, refused + a + "/../x.json"},
      {{{"path", "nosuch/../keys.json"}, {"baseDir", "AppData"}},
       refused + a + "/nosuch/../keys.json"},
      // A link pointing out is refused once its target exists.
      {{{"path", "link-out"}, {"baseDir", "AppData"}}, refused + (root / "outside.txt").string()},
      {{{"path", "link-dangling"}, {"baseDir", "AppData"}}, a + "/link-dangling"},
      // An absolute path replaces the base; without a base it must be absolute.
      {{{"path", a + "/keys.json"}, {"baseDir", "AppData"}}, a + "/keys.json"},
      {{{"path", a + "/keys.json"}}, a + "/keys.json"},
      {{{"path", a + "/keys.json"}, {"baseDir", nullptr}}, a + "/keys.json"},
      {{{"path", "/etc/passwd"}, {"baseDir", "AppData"}}, refused + "/etc/passwd"},
      // Letter case matters: a folder named in other case is another folder beside ours.
      {{{"path", upper(a) + "/NEW.JSON"}}, refused + upper(a) + "/NEW.JSON"},
      {{{"path", (app.parent_path() / "COM.MARLUNE.APP" / "x").string()}},
       refused + (app.parent_path() / "COM.MARLUNE.APP" / "x").string()},
      {{{"path", "KEYS.JSON"}, {"baseDir", "AppData"}}, a + "/KEYS.JSON"},
      {{{"path", "keys.json"}},
       "ERROR path `keys.json` must be absolute when no base "
       "directory is given"},
      {{{"path", ""}}, "ERROR path `` must be absolute when no base directory is given"},
      {{{"path", "keys.json"}, {"baseDir", "Home"}},
       "ERROR unsupported base directory `Home`: the only one available is \"AppData\""},
      {{{"path", "keys.json"}, {"baseDir", 3}}, "ERROR argument `baseDir` must be a string"},
      {{{"baseDir", "AppData"}}, "ERROR missing required argument `path`"},
      {{{"path", std::string("keys.json\0/../../../x", 21)}, {"baseDir", "AppData"}},
       "ERROR invalid path: it contains a NUL character"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveOrError(c.args), c.want) << c.args.dump();
  }
}

TEST_F(ResolveTest, DirectoryReachedThroughSymbolicLinkStillWorks) {
  // /home -> /var/home style: existing files resolve to the real location.
  fs::create_directory_symlink(root / "data", root / "alias");
  const fs::path viaLink = root / "alias" / "com.marlune.app";
  const FileScope linked = FileScope::forAppData(viaLink);
  EXPECT_EQ(resolvePath("keys.json", "AppData", linked, viaLink), app / "keys.json");
  EXPECT_EQ(resolvePath("new.json", "AppData", linked, viaLink), viaLink / "new.json");
  EXPECT_THROW(resolvePath(".hidden", "AppData", linked, viaLink), HostError);
}
