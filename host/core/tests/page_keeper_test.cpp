#include "page_keeper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands.hpp"
#include "error.hpp"

using namespace marlune;
using namespace std::chrono_literals;

namespace {

// Steps as short text: "ask 5, timer 10000", "end", "timer 0".
std::string describe(const PageKeeper::Step& s) {
  using Do = PageKeeper::Step::Do;
  std::string text;
  switch (s.what) {
    case Do::nothing:
      break;
    case Do::ask:
      text = "ask " + std::to_string(s.handler);
      break;
    case Do::snapshot:
      text = "snapshot";
      break;
    case Do::end:
      text = "end";
      break;
    case Do::restore:
      text = "restore";
      break;
    case Do::unveil:
      text = "unveil";
      break;
  }
  if (s.timer) text += (text.empty() ? "" : ", ") + ("timer " + std::to_string(s.timer->count()));
  return text;
}

struct PageKeeperTest : ::testing::Test {
  std::vector<std::string> steps;
  PageKeeper keeper{{.release = 60'000ms, .answer = 2'000ms, .restore = 3'000ms},
                    [this](const PageKeeper::Step& s) { steps.push_back(describe(s)); }};

  // The steps since the last call.
  std::vector<std::string> taken() { return std::exchange(steps, {}); }
  using Strings = std::vector<std::string>;

  // Hidden with a page listening, asked and answered "releasable": the page is away.
  void endThePage(const Json& state) {
    keeper.listen(5);
    keeper.windowHidden();
    keeper.timerFired();
    keeper.answer(true, state);
    keeper.snapshotTaken();
    ASSERT_TRUE(keeper.pageEnded());
    ASSERT_EQ(keeper.phase(), PageKeeper::Phase::away);
    steps.clear();
  }
};

}  // namespace

TEST(ReleaseDelay, ReadFromTheEnvironmentText) {
  EXPECT_EQ(releaseDelayFrom(nullptr), kDefaultReleaseDelay);
  EXPECT_EQ(releaseDelayFrom(""), kDefaultReleaseDelay);
  EXPECT_EQ(kDefaultReleaseDelay, 60s);
  EXPECT_EQ(releaseDelayFrom("0"), std::nullopt);
  EXPECT_EQ(releaseDelayFrom("0.000"), std::nullopt);
  EXPECT_EQ(releaseDelayFrom("2"), 2000ms);
  EXPECT_EQ(releaseDelayFrom("0.25"), 250ms);
  EXPECT_EQ(releaseDelayFrom("1.5009"), 1500ms);
  for (const char* bad : {"-1", "abc", "1.", ".5", "5s", " 5", "1e3", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(releaseDelayFrom(bad), HostError);
  }
}

TEST_F(PageKeeperTest, HiddenLongEnoughTheStateIsKeptAndComesBackOnceAfterTheSummon) {
  keeper.windowHidden();
  EXPECT_EQ(taken(), Strings{"timer 60000"});
  // No page listens yet: nothing to ask, try again later.
  keeper.timerFired();
  EXPECT_EQ(taken(), Strings{"timer 60000"});

  keeper.listen(5);
  keeper.timerFired();
  EXPECT_EQ(taken(), Strings{"ask 5, timer 2000"});
  keeper.answer(true, {{"route", "/"}, {"text", "draft"}});
  EXPECT_EQ(taken(), Strings{"snapshot, timer 0"});
  EXPECT_EQ(keeper.take(), nullptr) << "only for the page loaded again";
  keeper.snapshotTaken();
  EXPECT_EQ(taken(), Strings{"end"});
  EXPECT_TRUE(keeper.pageEnded()) << "asked for: no crash";
  EXPECT_TRUE(keeper.summonToChat());

  keeper.windowShown();
  EXPECT_EQ(taken(), Strings{"restore, timer 3000"});
  EXPECT_EQ(keeper.take(), Json::parse(R"({"state":{"route":"/","text":"draft"},"toChat":true})"));
  EXPECT_EQ(keeper.take(), nullptr);
  keeper.shown();
  EXPECT_EQ(taken(), Strings{"unveil, timer 0"});
  EXPECT_EQ(keeper.phase(), PageKeeper::Phase::live);
  EXPECT_FALSE(keeper.summonToChat());

  // The next page must listen before it is asked.
  keeper.windowHidden();
  keeper.timerFired();
  EXPECT_EQ(taken(), (Strings{"timer 60000", "timer 60000"}));
}

TEST_F(PageKeeperTest, APageThatCannotGoOrDoesNotAnswerStaysUntilTheNextChance) {
  keeper.listen(5);
  keeper.windowHidden();
  keeper.timerFired();
  keeper.answer(false, nullptr);
  EXPECT_EQ(taken(), (Strings{"timer 60000", "ask 5, timer 2000", "timer 60000"}));
  EXPECT_EQ(keeper.phase(), PageKeeper::Phase::live);

  keeper.timerFired();
  keeper.timerFired();  // no answer in time
  EXPECT_EQ(taken(), (Strings{"ask 5, timer 2000", "timer 60000"}));
  keeper.answer(true, nullptr);  // too late
  EXPECT_TRUE(taken().empty());
  EXPECT_EQ(keeper.phase(), PageKeeper::Phase::live);
}

TEST_F(PageKeeperTest, AStateTooLargeToKeepLeavesThePageRunning) {
  keeper.listen(5);
  keeper.windowHidden();
  keeper.timerFired();
  keeper.answer(true, {{"route", "/"}, {"text", std::string(kMaxPageStateBytes, 'x')}});
  EXPECT_EQ(taken(), (Strings{"timer 60000", "ask 5, timer 2000", "timer 60000"}));
  EXPECT_EQ(keeper.phase(), PageKeeper::Phase::live);

  // Next time it fits: kept.
  keeper.timerFired();
  keeper.answer(true, {{"route", "/"}, {"text", std::string(1 << 20, 'x')}});
  EXPECT_EQ(taken(), (Strings{"ask 5, timer 2000", "snapshot, timer 0"}));
}

TEST_F(PageKeeperTest, TheWindowComingBackCancelsAtEveryStepBeforeTheEnd) {
  keeper.listen(5);
  // Shown while the page is asked: its answer is dropped.
  keeper.windowHidden();
  keeper.timerFired();
  keeper.windowShown();
  keeper.answer(true, {{"text", "x"}});
  EXPECT_EQ(taken(), (Strings{"timer 60000", "ask 5, timer 2000", "timer 0"}));

  // Shown while the picture is taken: the page is not ended.
  keeper.windowHidden();
  keeper.timerFired();
  keeper.answer(true, {{"text", "x"}});
  keeper.windowShown();
  keeper.snapshotTaken();
  EXPECT_EQ(taken(), (Strings{"timer 60000", "ask 5, timer 2000", "snapshot, timer 0", "timer 0"}));
  EXPECT_EQ(keeper.phase(), PageKeeper::Phase::live);

  // A timer left over from before the window came back does nothing.
  keeper.timerFired();
  EXPECT_TRUE(taken().empty());
  EXPECT_FALSE(keeper.pageEnded()) << "an end nobody asked for is a crash";
}

TEST_F(PageKeeperTest, ACrashIsNoDeliberateEndAndDropsWhatWasKept) {
  endThePage({{"text", "private"}});
  keeper.windowShown();
  EXPECT_EQ(taken(), Strings{"restore, timer 3000"});
  // The loaded page crashes before it took its state: it starts afresh, picture gone.
  EXPECT_FALSE(keeper.pageEnded());
  EXPECT_EQ(taken(), Strings{"unveil, timer 0"});
  EXPECT_EQ(keeper.take(), nullptr);
  EXPECT_EQ(keeper.phase(), PageKeeper::Phase::live);
}

TEST_F(PageKeeperTest, ThePictureGoesAfterItsTimeEvenIfThePageNeverSaysItPainted) {
  endThePage({{"text", "x"}});
  keeper.windowShown();
  keeper.windowHidden();  // hidden again while the page loads: counted once it is there
  EXPECT_EQ(taken(), Strings{"restore, timer 3000"});
  keeper.timerFired();
  EXPECT_EQ(taken(), Strings{"unveil, timer 60000"});
  keeper.shown();  // late: nothing more to do
  EXPECT_TRUE(taken().empty());
  EXPECT_FALSE(keeper.summonToChat());
}

TEST(PageKeeper, AStartAtLoginGoesOnceItsPageHasStartedUnlessTheWindowWasSeen) {
  struct Case {
    const char* name;
    bool releaseUnseen;
    bool shownFirst;
    std::vector<std::string> onListen;
  };
  for (const Case& c : std::vector<Case>{
           {"login start, never shown", true, false, {"timer 1"}},
           {"login start, shown and hidden again", true, true, {}},
           {"plain start", false, false, {}},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> steps;
    PageKeeper keeper({.release = 60'000ms, .releaseUnseen = c.releaseUnseen},
                      [&](const PageKeeper::Step& s) { steps.push_back(describe(s)); });
    if (c.shownFirst) keeper.windowShown();
    keeper.windowHidden();
    EXPECT_EQ(keeper.seen(), c.shownFirst);
    steps.clear();
    keeper.listen(5);
    EXPECT_EQ(steps, c.onListen);
    if (c.onListen.empty()) continue;
    // The short timer asks as the full one would.
    steps.clear();
    keeper.timerFired();
    EXPECT_EQ(steps, std::vector<std::string>{"ask 5, timer 10000"});
    // A page loaded again later (restored) listens too: no second early release.
    keeper.answer(true, Json::object());
    keeper.snapshotTaken();
    ASSERT_TRUE(keeper.pageEnded());
    keeper.windowShown();
    keeper.shown();
    keeper.windowHidden();
    steps.clear();
    keeper.listen(6);
    EXPECT_TRUE(steps.empty());
  }
}

TEST(PageKeeper, NeverWhenTurnedOff) {
  std::vector<PageKeeper::Step> steps;
  PageKeeper keeper({.release = std::nullopt},
                    [&](const PageKeeper::Step& s) { steps.push_back(s); });
  keeper.listen(5);
  keeper.windowHidden();
  keeper.timerFired();
  keeper.windowShown();
  for (const PageKeeper::Step& s : steps) {
    EXPECT_EQ(s.what, PageKeeper::Step::Do::nothing);
    EXPECT_EQ(s.timer, 0ms);
  }
  EXPECT_EQ(keeper.phase(), PageKeeper::Phase::live);
}

TEST_F(PageKeeperTest, BridgeCommands) {
  const CommandServices services{.pageKeeper = &keeper};
  Dispatcher dispatcher;
  addCommands(dispatcher, services);
  const std::string page = "marlune://localhost/";

  Outcome r = dispatcher.dispatch(page, "pageState.listen", {{"handler", 5}});
  ASSERT_TRUE(r.ok) << r.error;
  for (const char* bad : {R"({"handler":-1})", R"({"handler":"5"})", R"({})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(dispatcher.dispatch(page, "pageState.listen", Json::parse(bad)).ok);
  }
  keeper.windowHidden();
  keeper.timerFired();
  r = dispatcher.dispatch(page, "pageState.keep", {{"releasable", "yes"}});
  EXPECT_EQ(r.error, "argument `releasable` must be a boolean");
  r = dispatcher.dispatch(page, "pageState.keep",
                          Json::parse(R"({"releasable":true,"state":{"text":"ünïcode"}})"));
  ASSERT_TRUE(r.ok) << r.error;
  keeper.snapshotTaken();
  keeper.pageEnded();
  keeper.windowShown();
  r = dispatcher.dispatch(page, "pageState.take", Json::object());
  EXPECT_EQ(r.value, Json::parse(R"({"state":{"text":"ünïcode"},"toChat":false})"));
  r = dispatcher.dispatch(page, "pageState.shown", Json::object());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(keeper.phase(), PageKeeper::Phase::live);
}
