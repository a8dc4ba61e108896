#include "ask.hpp"

#include <gtest/gtest.h>

#include <string>

#include "commands.hpp"
#include "dispatcher.hpp"
#include "utf8.hpp"

using namespace marlune;

TEST(AskText, CleansTheSelectionForTheMessageBox) {
  const struct {
    std::string raw;
    std::string text;
  } cases[] = {
      {"plain words", "plain words"},
      {"", ""},
      {" \t\r\n \n", ""},
      // Windows and old Mac line breaks become "\n"; blank lines inside stay.
      {"one\r\ntwo\rthree\n\nfour", "one\ntwo\nthree\n\nfour"},
      // Blank lines around go; the first line keeps its indentation, the end its last word.
      {"\n  \n    indented();\n  more();  \n\n \t", "    indented();\n  more();"},
      // Ill-formed UTF-8 (a lone continuation, an overlong form, a surrogate, a cut-off
      // sequence) and control characters are dropped; tabs and well-formed text are kept.
      {"a\x80"
       "b\xC0\xAF"
       "c\xED\xA0\x80"
       "d\te\xE2\x82",
       "abcd\te"},
      {std::string("nul\0inside\x1b[31mred\x7f\xC2\x85!", 22), "nulinside[31mred!"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const AskText ask = askTextFrom(c.raw);
    EXPECT_EQ(ask.text, c.text);
    EXPECT_FALSE(ask.cut);
    EXPECT_EQ(hasAskableText(c.raw), !c.text.empty());
  }
}

TEST(AskText, CutsAtTheLimitBetweenCharacters) {
  // "é" is two bytes: a limit falling inside one cuts before it.
  const struct {
    std::string raw;
    std::size_t limit;
    std::string text;
    bool cut;
  } cases[] = {
      {"abcdef", 6, "abcdef", false},
      {"abcdefg", 6, "abcdef", true},
      {"abcd\xC3\xA9z", 5, "abcd", true},
      {"abcd\xC3\xA9", 6, "abcd\xC3\xA9", false},
      // Only white space past the limit: nothing of the selection was lost.
      {"abcdef \n\n  ", 6, "abcdef", false},
      // White space up to the limit, a word beyond it: cut, and the white space goes.
      {"abc   def", 5, "abc", true},
      // Dropped bytes count for nothing.
      {"ab\x80\x80\x80\x80"
       "cd",
       4, "abcd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const AskText ask = askTextFrom(c.raw, c.limit);
    EXPECT_EQ(ask.text, c.text);
    EXPECT_EQ(ask.cut, c.cut);
  }

  // The real limit, with a selection of 300 KB of three-byte characters and binary noise.
  std::string big;
  while (big.size() < 300 * 1024) big += "\xE2\x82\xAC\x01\xFF line\n";
  const AskText ask = askTextFrom(big);
  EXPECT_TRUE(ask.cut);
  EXPECT_LE(ask.text.size(), kAskTextLimit);
  EXPECT_GT(ask.text.size(), kAskTextLimit - 4);
  EXPECT_TRUE(isValidUtf8(ask.text));
}

TEST(AskInbox, HoldsTheLatestAskUntilThePageTakesIt) {
  AskInbox inbox;
  EXPECT_TRUE(inbox.take().is_null());
  // No page listens yet (it is starting): the ask waits.
  EXPECT_FALSE(inbox.put({"first", false}, 1.0));
  EXPECT_FALSE(inbox.put({"second", true}, 2.5, 1.5));
  inbox.listen(7);
  EXPECT_EQ(
      inbox.take(),
      Json::parse(R"({"text":"second","cut":true,"limit":102400,"shownAt":2.5,"heldBack":1.5})"));
  EXPECT_TRUE(inbox.take().is_null()) << "taken once";

  EXPECT_EQ(inbox.put({"", false}, 3.0), 7u);
  inbox.forgetListener();
  EXPECT_FALSE(inbox.put({"third", false}, 4.0));

  // Through the bridge, as the page calls it.
  const CommandServices services{.asks = &inbox};
  Dispatcher dispatcher;
  addCommands(dispatcher, services);
  const std::string page = "marlune://localhost/";
  Outcome r = dispatcher.dispatch(page, "ask.take", Json::object());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["text"], "third");
  r = dispatcher.dispatch(page, "ask.listen", {{"handler", 12}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(inbox.put({"x", false}, 5.0), 12u);
  EXPECT_FALSE(dispatcher.dispatch(page, "ask.listen", {{"handler", "12"}}).ok);
}
