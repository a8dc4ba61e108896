/*
 * Checks how the base directories follow from HOME and the three XDG variables. Each row of one
 * table is installed in the environment, then the three lookup functions and the application's own
 * data directory are compared with the expected paths, or all four must throw HostError.
 */
#include "app_paths.hpp"

#include <gtest/gtest.h>

#include "error.hpp"
#include "temp_env.hpp"

using namespace marlune;
using marlune::testing::ScopedEnv;

TEST(AppPaths, XdgVariablesWinWhenAbsoluteElseHomeDefaults) {
  struct Case {
    std::optional<std::string> home, data, config, cache;
    const char* wantData;  // nullptr: must throw
    const char* wantConfig;
    const char* wantCache;
  };
  const Case cases[] = {
      {"/h", std::nullopt, std::nullopt, std::nullopt, "/h/.local/share", "/h/.config",
       "/h/.cache"},
      {"/h", "/d", "/c", "/k", "/d", "/c", "/k"},
      // Relative or empty XDG values are ignored.
      {"/h", "rel/data", "", "./k", "/h/.local/share", "/h/.config", "/h/.cache"},
      // XDG alone is enough.
      {std::nullopt, "/d", "/c", "/k", "/d", "/c", "/k"},
      // Nothing usable.
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr, nullptr, nullptr},
      {"relative-home", "x", std::nullopt, std::nullopt, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Built inside the loop, so one row's environment is gone before the next row installs its
    // own.
    ScopedEnv env{{"HOME", c.home},
                  {"XDG_DATA_HOME", c.data},
                  {"XDG_CONFIG_HOME", c.config},
                  {"XDG_CACHE_HOME", c.cache}};
    SCOPED_TRACE(c.home.value_or("<unset>") + " " + c.data.value_or("<unset>"));
    // A null wantData stands for the whole row: "relative-home" with data "x" offers no absolute
    // path, so all four calls must throw.
    if (!c.wantData) {
      EXPECT_THROW(xdgDataHome(), HostError);
      EXPECT_THROW(xdgConfigHome(), HostError);
      EXPECT_THROW(xdgCacheHome(), HostError);
      EXPECT_THROW(appDataDir(), HostError);
      continue;
    }
    EXPECT_EQ(xdgDataHome(), c.wantData);
    EXPECT_EQ(xdgConfigHome(), c.wantConfig);
    EXPECT_EQ(xdgCacheHome(), c.wantCache);
    EXPECT_EQ(appDataDir(), std::filesystem::path(c.wantData) / "com.marlune.app");
  }
}
