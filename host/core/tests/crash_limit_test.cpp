#include "crash_limit.hpp"

#include <gtest/gtest.h>

using namespace marlune;
using namespace std::chrono_literals;

TEST(CrashLimit, ReloadsUntilTooManyCrashesFallWithinTheWindow) {
  CrashLimit limit(3, 60s);
  const auto t = CrashLimit::Clock::time_point{} + 1000s;
  EXPECT_TRUE(limit.noteCrash(t));
  EXPECT_TRUE(limit.noteCrash(t + 10s));
  EXPECT_TRUE(limit.noteCrash(t + 20s));
  EXPECT_FALSE(limit.noteCrash(t + 30s));  // the fourth within a minute
  // Crashes older than the window no longer count: only t+30s is left besides these.
  EXPECT_TRUE(limit.noteCrash(t + 81s));
  EXPECT_TRUE(limit.noteCrash(t + 82s));
  EXPECT_FALSE(limit.noteCrash(t + 83s));
  limit.reset();
  EXPECT_TRUE(limit.noteCrash(t + 84s));
}

TEST(CrashLimit, SpreadOutCrashesAlwaysReload) {
  CrashLimit limit(3, 60s);
  auto t = CrashLimit::Clock::time_point{} + 1000s;
  for (int i = 0; i < 20; ++i, t += 25s) EXPECT_TRUE(limit.noteCrash(t)) << i;
}
