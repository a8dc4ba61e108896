/*
 * Drives a Dispatcher with small lambda handlers to pin down what stands between a page and a
 * handler: the page's origin, the registered name and the shape of the arguments. Refusals and
 * handler exceptions both come back as an Outcome whose error text is compared, whereas
 * registering a name a second time throws HostError at once.
 */
#include "dispatcher.hpp"

#include <gtest/gtest.h>

#include "error.hpp"

using namespace marlune;

TEST(Dispatcher, OnlyOwnOriginAndListedCommandsGetThrough) {
  Dispatcher d;
  int runs = 0;
  d.add("appVersion", [&runs](const Json&) -> Json {
    ++runs;
    return "0.3.0";
  });

  for (const char* page : {"marlune://localhost.evil/", "https://x", "", "marlune://localhostx",
                           "marlune://other/", "http://localhost/", "MARLUNE://localhost/"}) {
    const Outcome o = d.dispatch(page, "appVersion", Json::object());
    EXPECT_FALSE(o.ok) << page;
    EXPECT_NE(o.error.find("origin"), std::string::npos) << page << ": " << o.error;
  }
  EXPECT_EQ(runs, 0);

  for (const char* page :
       {"marlune://localhost", "marlune://localhost/", "marlune://localhost/settings"}) {
    EXPECT_EQ(d.dispatch(page, "appVersion", nullptr).value, "0.3.0") << page;
  }
  EXPECT_EQ(runs, 3);

  EXPECT_EQ(d.dispatch("marlune://localhost/", "hideWindow", Json::object()).error,
            "API `hideWindow` is not in the allow-list");
  // Null passed as arguments above, an array does not; runs staying at 3 shows the refusal comes
  // before the handler.
  EXPECT_FALSE(d.dispatch("marlune://localhost/", "appVersion", Json::array()).ok);
  EXPECT_EQ(runs, 3);
}

TEST(Dispatcher, HandlerFailuresBecomeErrorTexts) {
  Dispatcher d;
  d.add("fails", [](const Json&) -> Json { throw HostError("exact text"); });
  d.add("needsText", [](const Json& a) -> Json { return stringArg(a, "text"); });
  EXPECT_EQ(d.dispatch("marlune://localhost/", "fails", Json::object()).error, "exact text");
  EXPECT_EQ(d.dispatch("marlune://localhost/", "needsText", Json::object()).error,
            "missing required argument `text`");
  EXPECT_EQ(d.dispatch("marlune://localhost/", "needsText", {{"text", 1}}).error,
            "argument `text` must be a string");
}

TEST(Dispatcher, ANameAddedTwiceIsRefused) {
  Dispatcher d;
  d.add("appVersion", [](const Json&) -> Json { return "first"; });
  EXPECT_THROW(d.add("appVersion", [](const Json&) -> Json { return "second"; }), HostError);
  EXPECT_EQ(d.dispatch("marlune://localhost/", "appVersion", nullptr).value, "first");
}
