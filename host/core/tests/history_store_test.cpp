/*
 * Tests HistoryStore, the SQLite-backed record of conversations, mostly by calling its JSON
 * methods directly and once through the dispatcher. Conversations start with append, grow by
 * further appends and updates to a reply, and are read back through open, list, search and export.
 * Other tests work on the file itself: they build an old, a newer or a damaged database, or kill a
 * writing process, then see how a new store treats it. A fixture clock that moves one second per
 * reading keeps times and ordering predictable.
 */
#include "history_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "dispatcher.hpp"
#include "error.hpp"
#include "platform.hpp"
#include "sql_layer.hpp"
#include "temp_env.hpp"

namespace fs = std::filesystem;
using marlune::HistoryStore;
using marlune::HostError;
using marlune::Json;
using marlune::testing::errorOf;
using marlune::testing::listDir;
using marlune::testing::readFile;
using marlune::testing::writeFile;

namespace {

constexpr const char* kChatGpt = "b94a0b73-d193-4be9-ad1d-41e4aeeb38c2";

// Stands in for the file dialogs with answers set in advance. An empty optional means the user
// cancelled, which is the state it starts in, and suggested keeps the last file name the store
// proposed.
class FakeChooser : public marlune::FileChooser {
 public:
  std::optional<fs::path> file, folder;
  std::string suggested;
  std::optional<fs::path> chooseSaveFile(const std::string& name) override {
    suggested = name;
    return file;
  }
  std::optional<fs::path> chooseFolder() override { return folder; }
};

Json msg(const char* role, const std::string& content, bool complete = true) {
  return {{"role", role}, {"content", content}, {"complete", complete}};
}

// A null conversation starts a new one; an id from an earlier append continues that one. The model
// belongs to the single call, so it may differ from the one the conversation began with.
Json appendArgs(Json conversation, Json messages, const char* model = "gpt-4") {
  return {{"conversationId", conversation},
          {"messages", messages},
          {"assistantId", kChatGpt},
          {"assistantName", "ChatGPT"},
          {"model", model}};
}

// Looks at the file through its own read-only connection, because opening it with a HistoryStore
// would migrate it and change the very number being read. Gives -1 when no row comes back.
int userVersion(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
  const int v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return v;
}

// Joins the rows of SQLite's integrity check; a sound database yields the single row "ok", so
// anything else in the result is a reported problem. The connection is read-write so that SQLite
// can recover a write-ahead log left by a killed process.
std::string integrity(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr);
  std::string out;
  while (sqlite3_step(s) == SQLITE_ROW)
    out += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  fs::path folder() const { return tmp_.path() / "com.marlune.app" / "history"; }
  std::unique_ptr<HistoryStore> store() {
    // Every reading moves the clock on by 1000 ms, so no two readings are equal and later writes
    // sort after earlier ones. The lambda holds the fixture's this pointer, so a store must not
    // outlive the test.
    return std::make_unique<HistoryStore>(folder(), [this] { return clock_ += 1000; });
  }
  marlune::testing::TempDir tmp_;
  std::int64_t clock_ = 1'800'000'000'000;
};

TEST_F(HistoryStoreTest, SavesAConversationAsItHappensAndContinuesIt) {
  auto h = store();
  // The title comes from the user's message, not from the system prompt before it, and has its
  // whitespace folded: "  What is\n  WAL?  " gives "What is WAL?". The content itself keeps every
  // space.
  const Json first = h->append(appendArgs(
      nullptr, {msg("system", "You are a helpful assistant"), msg("user", "  What is\n  WAL?  ")}));
  const Json id = first["conversationId"];
  ASSERT_EQ(first["messageIds"].size(), 2u);
  // A streamed reply starts as an empty, incomplete message whose id the later updates refer to.
  // Each update carries the whole text so far and replaces the old one: "Write-ahead" becomes
  // "Write-ahead logging.", not both joined together.
  const Json reply = h->append(appendArgs(id, {msg("assistant", "", false)}));
  const Json replyId = reply["messageIds"][0];
  h->update({{"messageId", replyId}, {"content", "Write-ahead"}, {"complete", false}});
  h->update({{"messageId", replyId}, {"content", "Write-ahead logging."}, {"complete", true}});
  // Continued later, with another model.
  h->append(appendArgs(id, {msg("user", "And in SQLite?")}, "gpt-3.5-turbo"));

  const Json c = h->open({{"id", id}});
  EXPECT_EQ(c["title"], "What is WAL?");
  EXPECT_EQ(c["assistantId"], kChatGpt);
  EXPECT_EQ(c["assistantName"], "ChatGPT");
  // The conversation keeps the model it was started with, although the last message was sent with
  // another one and records that itself.
  EXPECT_EQ(c["model"], "gpt-4");
  ASSERT_EQ(c["messages"].size(), 4u);
  const char* roles[] = {"system", "user", "assistant", "user"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c["messages"][i]["role"], roles[i]);
  EXPECT_EQ(c["messages"][1]["content"], "  What is\n  WAL?  ");  // stored exactly as sent
  EXPECT_EQ(c["messages"][2]["content"], "Write-ahead logging.");
  EXPECT_EQ(c["messages"][2]["complete"], true);
  EXPECT_EQ(c["messages"][3]["model"], "gpt-3.5-turbo");
  EXPECT_LT(c["messages"][1]["createdAt"], c["messages"][3]["createdAt"]);
  EXPECT_GT(c["updatedAt"], c["createdAt"]);

  // What the user sent is not rewritten, and an unknown message is an error.
  EXPECT_NE(
      errorOf([&] {
        // Index 1 is the user's message, since ids come back in the order the messages were sent.
        // Updates are meant for replies, so this one has to fail.
        h->update({{"messageId", first["messageIds"][1]}, {"content", "x"}, {"complete", true}});
      }),
      "");
  EXPECT_NE(errorOf([&] {
              h->update({{"messageId", 999}, {"content", "x"}, {"complete", true}});
            }),
            "");
  EXPECT_NE(errorOf([&] { h->append(appendArgs(999, {msg("user", "lost?")})); }), "");
  EXPECT_EQ(h->open({{"id", id}})["messages"].size(), 4u);
}

TEST_F(HistoryStoreTest, DropsAFailedReplyButNothingElse) {
  auto h = store();
  const Json first = h->append(appendArgs(nullptr, {msg("user", "Tell me about otters")}));
  const Json id = first["conversationId"];
  const Json failed = h->append(appendArgs(id, {msg("assistant", "", false)}))["messageIds"][0];
  h->update({{"messageId", failed}, {"content", "Otters are half"}, {"complete", false}});
  const Json good = h->append(appendArgs(id, {msg("assistant", "", false)}))["messageIds"][0];
  h->update({{"messageId", good}, {"content", "Otters are mustelids."}, {"complete", true}});

  // The reply can be dropped because its last update still had complete set to false. The finished
  // reply that follows it stays and moves up to index 1.
  EXPECT_EQ(h->dropReply({{"messageId", failed}}), nullptr);
  const Json c = h->open({{"id", id}});
  ASSERT_EQ(c["messages"].size(), 2u);
  EXPECT_EQ(c["messages"][1]["content"], "Otters are mustelids.");
  // Gone from the word index too.
  EXPECT_EQ(h->search({{"query", "half"}}), Json::array());

  // A finished reply, what the user sent, a message that is not there: refused, kept.
  for (const Json& target : {good, first["messageIds"][0], failed, Json(999)}) {
    SCOPED_TRACE(target.dump());
    EXPECT_NE(errorOf([&] { h->dropReply({{"messageId", target}}); }), "");
  }
  EXPECT_NE(errorOf([&] { h->dropReply({{"messageId", "1; DROP TABLE messages"}}); }), "");
  EXPECT_EQ(h->open({{"id", id}})["messages"].size(), 2u);
}

TEST_F(HistoryStoreTest, ListsNewestFirstPageByPage) {
  auto h = store();
  std::vector<Json> ids;
  for (int i = 0; i < 7; ++i) {
    ids.push_back(h->append(
        appendArgs(nullptr, {msg("user", "question " + std::to_string(i))}))["conversationId"]);
  }
  // Continuing the oldest brings it to the top.
  h->append(appendArgs(ids[0], {msg("user", "again")}));

  std::vector<std::string> titles;
  Json before = nullptr;
  int pages = 0;
  // Each page hands over a cursor for the next one, and null marks the end. With seven
  // conversations and a limit of 3 the pages hold 3, 3 and 1 items. The bound of 10 stops the test
  // from looping forever if the cursor never became null.
  do {
    const Json page = h->list({{"limit", 3}, {"before", before}});
    EXPECT_LE(page["items"].size(), 3u);
    for (const Json& item : page["items"]) titles.push_back(item["title"]);
    before = page["next"];
    ++pages;
  } while (!before.is_null() && pages < 10);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"question 0", "question 6", "question 5", "question 4",
                                      "question 3", "question 2", "question 1"}));
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(h->list({{"limit", 1}})["items"][0]["messageCount"], 2);
}

TEST_F(HistoryStoreTest, WritesNothingUntilTheFirstAppendAndKeepsTheFilePrivate) {
  auto h = store();
  // Before the first append there is no file, and each reading call has to cope with that: list
  // and search give empty arrays, remove gives false, and open fails because it has nothing to
  // return.
  const Json status = h->status();
  EXPECT_EQ(status["exists"], false);
  EXPECT_EQ(h->list({})["items"], Json::array());
  EXPECT_EQ(h->search({{"query", "anything"}}), Json::array());
  EXPECT_EQ(h->remove({{"id", 1}}), false);
  EXPECT_NE(errorOf([&] { h->open({{"id", 1}}); }), "");
  // Checks the parent of the history folder, so that even an empty application folder created on
  // the way would be noticed.
  EXPECT_FALSE(fs::exists(folder().parent_path())) << "reading created a folder";

  h->append(appendArgs(nullptr, {msg("user", "hello")}));
  EXPECT_EQ(h->status()["exists"], true);
  EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Goes over every file in the folder, since the write-ahead log and its shared-memory companion
  // can reveal conversation text just as the main file does.
  for (const std::string& name : listDir(folder())) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::status(folder() / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // The two companion files are present because the store is still open here; SQLite normally
  // removes them when the last connection closes.
  EXPECT_EQ(listDir(folder()),
            (std::vector<std::string>{"history.db", "history.db-shm", "history.db-wal"}));
}

TEST_F(HistoryStoreTest, RefusesHostileArgumentsAndChangesNothing) {
  auto h = store();
  const Json id = h->append(appendArgs(nullptr, {msg("user", "hello")}))["conversationId"];
  // Both strings are exactly one byte over their limit, so a check that is off by one would let
  // them through.
  const std::string big(HistoryStore::kMaxContentBytes + 1, 'a');
  const std::string longLabel(HistoryStore::kMaxLabelBytes + 1, 'a');
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"no messages", [&] { h->append(appendArgs(nullptr, Json::array())); }},
      {"too many messages",
       [&] {
         h->append(appendArgs(
             nullptr, {msg("user", "a"), msg("user", "b"), msg("user", "c"), msg("user", "d")}));
       }},
      {"unknown role", [&] { h->append(appendArgs(nullptr, {msg("tool", "x")})); }},
      {"content too large", [&] { h->append(appendArgs(nullptr, {msg("user", big)})); }},
      {"content with NUL",
       [&] { h->append(appendArgs(nullptr, {msg("user", std::string("a\0b", 3))})); }},
      {"content not a string",
       [&] {
         h->append(appendArgs(nullptr, {{{"role", "user"}, {"content", 5}}}));
       }},
      {"label too long",
       [&] {
         Json a = appendArgs(nullptr, {msg("user", "x")});
         a["assistantName"] = longLabel;
         h->append(a);
       }},
      {"conversation id as text", [&] { h->append(appendArgs("1", {msg("user", "x")})); }},
      {"negative conversation id", [&] { h->append(appendArgs(-1, {msg("user", "x")})); }},
      {"fractional id",
       [&] {
         h->open({{"id", 1.5}});
       }},
      {"huge id",
       [&] {
         // This is 2^64 - 1, the largest unsigned 64-bit value. Converted carelessly to a signed
         // 64-bit id it would turn into -1 instead of being refused.
         h->open({{"id", 18446744073709551615ull}});
       }},
      {"missing id", [&] { h->remove(Json::object()); }},
      {"page size too large",
       [&] {
         h->list({{"limit", HistoryStore::kMaxPageSize + 1}});
       }},
      {"page size zero",
       [&] {
         h->list({{"limit", 0}});
       }},
      {"cursor not an object",
       [&] {
         h->list({{"before", "x"}});
       }},
      {"query too long",
       [&] {
         h->search({{"query", std::string(HistoryStore::kMaxQueryBytes + 1, 'a')}});
       }},
      {"query not text",
       [&] {
         h->search({{"query", Json::array({"a"})}});
       }},
      {"update without flag",
       [&] {
         h->update({{"messageId", 1}, {"content", "x"}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(errorOf(c.call), "");
  }
  // After all the refused calls the store must still hold one conversation with one message. This
  // also catches a call that failed only after it had written a part, such as a conversation
  // without its messages.
  const Json page = h->list({});
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["id"], id);
  EXPECT_EQ(h->open({{"id", id}})["messages"].size(), 1u);
}

TEST_F(HistoryStoreTest, SearchFindsWordsAndPrefixesAndMarksThem) {
  auto h = store();
  // Gives each conversation the same system prompt with the word "zebra", so a search that
  // included system prompts would find all three.
  const auto add = [&](const std::string& q, const std::string& a) {
    const Json id = h->append(appendArgs(
        nullptr, {msg("system", "You are a zebra whisperer"), msg("user", q)}))["conversationId"];
    h->append(appendArgs(id, {msg("assistant", a)}));
    return id.get<std::int64_t>();
  };
  const auto cafe = add("Where is the best café?", "Try the Résumé Bar near the station.");
  const auto html =
      add("What does <b>bold</b> do?", "It makes text <script>alert(1)</script> bold.");
  const auto fts = add("Explain NEAR(a b) and \"quoted\" OR NOT terms", "title:x ^start col*");

  struct Case {
    std::string query;
    std::vector<std::int64_t> conversations;  // in any order
  };
  // Users type plain words, so characters and words with a meaning in SQLite's full-text query
  // syntax must neither cause an error nor act as operators. "NEAR(a" looks for the words "near"
  // and "a", and a query without any word, such as a lone quote or star, finds nothing. Several
  // words must all occur in the same message.
  const Case cases[] = {
      {"station", {cafe}},
      {"stat", {cafe}},            // a prefix
      {"sta", {cafe, fts}},        // of "station" and "start"
      {"STATION", {cafe}},         // case
      {"cafe", {cafe}},            // accent typed without it
      {"résumé", {cafe}},          // and with it
      {"resume bar", {cafe}},      // every word required
      {"resume zebra", {}},        // system prompts are not searched
      {"nothingmatchesthis", {}},  // no match
      {"", {}},
      {"   \t ", {}},
      {"<b>bold</b>", {html}},
      {"<script>", {html}},
      {"\"", {}},
      {"NEAR(a", {fts}},
      {"\"quoted\" OR", {fts}},
      {"NOT", {fts}},
      {"title:x", {fts}},
      {"^start", {fts}},
      {"col*", {fts}},
      {"*", {}},
      {"b", {html, fts}},  // one character: that word alone, not "bold", "best", "bar"
      {"AND", {fts}},      // the word "and", not an operator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("query: " + c.query);
    Json results;
    ASSERT_EQ(errorOf([&] { results = h->search({{"query", c.query}}); }), "");
    std::vector<std::int64_t> found;
    // Results are given per message, so a conversation can appear more than once. Sorting and
    // removing duplicates leaves the set of conversations, which is all the table states.
    for (const Json& r : results) found.push_back(r["conversationId"]);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    EXPECT_EQ(found, c.conversations);
  }

  const Json r = h->search({{"query", "caf"}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["title"], "Where is the best café?");
  EXPECT_EQ(r[0]["role"], "user");
  // The snippet arrives as pieces of text with a flag instead of as markup. Joining all pieces
  // restores the original text, and the flagged ones show that typing "caf" marks the whole word
  // "café".
  std::string marked, whole;
  for (const Json& part : r[0]["snippet"]) {
    whole += part["text"].get<std::string>();
    if (part["mark"] == true) marked += part["text"].get<std::string>();
  }
  EXPECT_EQ(marked, "café");
  EXPECT_EQ(whole, "Where is the best café?");
  // Provider text comes back as it was; the page shows it as text.
  const Json h2 = h->search({{"query", "alert"}});
  ASSERT_EQ(h2.size(), 1u);
  std::string text;
  for (const Json& part : h2[0]["snippet"]) text += part["text"].get<std::string>();
  EXPECT_NE(text.find("<script>alert(1)</script>"), std::string::npos);
  // Both hits lie in the first conversation: "the" occurs in its question and in its answer.
  EXPECT_EQ(h->search({{"query", "the"}, {"limit", 2}}).size(), 2u);
}

TEST_F(HistoryStoreTest, DeletesOneOrEverything) {
  auto h = store();
  const Json keep =
      h->append(appendArgs(nullptr, {msg("user", "keep this apple")}))["conversationId"];
  const Json drop =
      h->append(appendArgs(nullptr, {msg("user", "drop this apple")}))["conversationId"];
  EXPECT_EQ(h->remove({{"id", drop}}), true);
  // Deleting something already gone is an ordinary false, not an error, whereas opening it fails.
  // The search that follows shows that the word index lost the deleted message too.
  EXPECT_EQ(h->remove({{"id", drop}}), false);
  EXPECT_NE(errorOf([&] { h->open({{"id", drop}}); }), "");
  const Json found = h->search({{"query", "apple"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["conversationId"], keep);

  // Removes the files themselves, not just the rows, and leaves the folder empty. The same store
  // object stays usable: the next append creates the file again.
  h->removeAll();
  EXPECT_EQ(listDir(folder()), std::vector<std::string>{});
  EXPECT_EQ(h->list({})["items"], Json::array());
  EXPECT_EQ(h->status()["exists"], false);
  // History can start again afterwards.
  h->append(appendArgs(nullptr, {msg("user", "fresh")}));
  EXPECT_EQ(h->list({})["items"].size(), 1u);
}

TEST_F(HistoryStoreTest, ExportsMarkdownExactlyAsWritten) {
  auto h = store();
  // The clock adds 1000 before it returns, so starting one step early makes the first reading land
  // on noon exactly. The date ends up in the document header and in the suggested file names, so
  // this must be set before the first append.
  clock_ = 1'781'611'200'000 - 1000;  // 2026-06-16 12:00 UTC at the first call
  const std::string reply =
      "Here:\n\n```cpp\nint main() { return 0; }\n```\n\nand $$e^{i\\pi} + 1 = 0$$ and $x_1$.";
  const Json id =
      h->append(appendArgs(nullptr, {msg("system", "Be brief"),
                                     msg("user", "Show code/math: *now*?\n")}))["conversationId"];
  h->append(appendArgs(id, {msg("assistant", reply)}));

  // Each section ends in a single newline whether or not the message had one: the user's text ends
  // in "\n" and gains no second one, while the reply has none and receives it. Otherwise the text
  // is copied as it is, including the code fence and formulas.
  const std::string expected =
      "# Show code/math: *now*?\n"
      "\n"
      "Assistant: ChatGPT · Model: gpt-4 · Started: 2026-06-16 12:00 UTC\n"
      "\n## System prompt\n\nBe brief\n"
      "\n## You\n\nShow code/math: *now*?\n"
      "\n## ChatGPT\n\n" +
      reply + "\n";
  EXPECT_EQ(marlune::historyMarkdown(h->open({{"id", id}})), expected);

  FakeChooser chooser;
  const fs::path out = tmp_.path() / "out";
  fs::create_directories(out);
  EXPECT_EQ(h->exportOne({{"id", id}}, chooser)["saved"], false);  // cancelled
  // The name is the start date plus the title with the characters unsuited to file names taken
  // out: "Show code/math: *now*?" becomes "Show code math now".
  EXPECT_EQ(chooser.suggested, "2026-06-16 Show code math now.md");
  EXPECT_EQ(listDir(out), std::vector<std::string>{});
  chooser.file = out / "mine.md";
  EXPECT_EQ(h->exportOne({{"id", id}}, chooser)["saved"], true);
  EXPECT_EQ(readFile(out / "mine.md"), expected);

  // Export all: one file per conversation, never over a file already there.
  h->append(appendArgs(nullptr, {msg("user", "Show code/math: *now*?")}));
  // A title that looks like a path has to end up as a plain name inside the chosen folder; it
  // comes out as "etc passwd".
  h->append(appendArgs(nullptr, {msg("user", "../../etc/passwd")}));
  // Takes the name that two of the conversations would get, so those two have to move on to "(2)"
  // and "(3)".
  writeFile(out / "2026-06-16 Show code math now.md", "earlier");
  EXPECT_EQ(h->exportAll(chooser)["cancelled"], true);
  chooser.folder = out;
  EXPECT_EQ(h->exportAll(chooser)["saved"], 3);
  EXPECT_EQ(listDir(out), (std::vector<std::string>{
                              "2026-06-16 Show code math now (2).md",
                              "2026-06-16 Show code math now (3).md",
                              "2026-06-16 Show code math now.md",
                              "2026-06-16 etc passwd.md",
                              "mine.md",
                          }));
  EXPECT_EQ(readFile(out / "2026-06-16 Show code math now.md"), "earlier");
  // The conversation started first received the lower number. The one with the same title has no
  // reply, so comparing the whole text tells the two apart.
  EXPECT_EQ(readFile(out / "2026-06-16 Show code math now (2).md"), expected);
}

TEST_F(HistoryStoreTest, MigratesAnEarlierVersionAfterCopyingIt) {
  fs::create_directories(folder());
  const fs::path file = folder() / "history.db";
  {
    // Builds the old file with SQLite directly, because a HistoryStore would create the current
    // schema. The connection is closed before the store is used, so nothing else holds the file
    // during the migration.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string sql = readFile(fs::path(MARLUNE_TEST_FIXTURES) / "history-v1.sql");
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  auto h = store();
  const Json found = h->search({{"query", "cafe"}});
  ASSERT_EQ(found.size(), 1u);  // the old messages are in the new word index
  EXPECT_EQ(found[0]["conversationId"], 1);
  EXPECT_EQ(h->search({{"query", "helpful"}}), Json::array());
  EXPECT_EQ(h->list({})["items"][0]["title"], "Plan a week of training");
  EXPECT_EQ(h->open({{"id", 1}})["messages"].size(), 3u);
  h->close();
  EXPECT_EQ(userVersion(file), HistoryStore::kSchemaVersion);

  // The copy made first holds the file as it was.
  std::vector<std::string> copies;
  for (const std::string& name : listDir(folder())) {
    // The copy's name carries the version it was taken from, which is how it is told apart from
    // the migrated file.
    if (name.rfind("history-v1-", 0) == 0) copies.push_back(name);
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(userVersion(folder() / copies[0]), 1);
  // Constructed before its folder and file exist. This works because a store opens its file on
  // first use and not in the constructor.
  HistoryStore copy(folder() / "copy");
  fs::create_directories(folder() / "copy");
  fs::copy_file(folder() / copies[0], folder() / "copy" / "history.db");
  EXPECT_EQ(copy.open({{"id", 1}})["messages"].size(), 3u);  // migrated on its own open
  EXPECT_EQ(copy.list({})["items"].size(), 2u);
}

TEST_F(HistoryStoreTest, LeavesAFileOfANewerVersionUntouched) {
  fs::create_directories(folder());
  const fs::path file = folder() / "history.db";
  {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // Version 7 stands for a future schema, so kSchemaVersion has to stay below 7 for this test to
    // mean anything.
    sqlite3_exec(db,
                 "CREATE TABLE future (x); INSERT INTO future VALUES (1); PRAGMA user_version=7",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  const std::string before = readFile(file);
  auto h = store();
  const std::string error = errorOf([&] { h->list({}); });
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
  EXPECT_NE(error.find(file.string()), std::string::npos) << error;
  // Writing meets the same refusal as reading, with the same text, so an append cannot slip past
  // the version check.
  EXPECT_EQ(errorOf([&] { h->append(appendArgs(nullptr, {msg("user", "x")})); }), error);
  // The store is destroyed before the bytes are compared, so a change made while closing would be
  // caught too. The listing then rules out companion files and a migration copy.
  h.reset();
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(listDir(folder()), std::vector<std::string>{"history.db"});
}

TEST_F(HistoryStoreTest, MovesADamagedFileAsideAndNeverWritesOverIt) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"not a database", [](const fs::path& f) { writeFile(f, std::string(8192, 'x')); }},
      {"pages overwritten",
       [](const fs::path& f) {
         // The first 4096 bytes are kept, so the file still begins like a SQLite database and the
         // damage shows only when later pages are read. The size check makes sure that there are
         // enough later pages to spoil. Being inside a lambda, a failed ASSERT_GT leaves the
         // lambda alone and not the test.
         std::string bytes = readFile(f);
         ASSERT_GT(bytes.size(), 3 * 4096u);
         for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
         writeFile(f, bytes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    {
      auto h = store();
      // Forty messages of 400 characters make the file grow well past the few pages that the
      // second kind of damage needs.
      for (int i = 0; i < 40; ++i) {
        h->append(appendArgs(nullptr, {msg("user", std::string(400, 'a' + i % 26))}));
      }
      h->close();
      sqlite3* db = nullptr;  // fold the WAL into the file so the damage hits the data
      sqlite3_open(h->file().c_str(), &db);
      sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
    const fs::path file = folder() / "history.db";
    c.damage(file);
    const std::string damagedBytes = readFile(file);

    auto h = store();
    std::string error = errorOf([&] { h->list({}); });
    // Depending on which pages are hit, listing may still succeed and the damage appear only when
    // search reads the word index. Either call may be the one that reports it.
    if (error.empty()) error = errorOf([&] { h->search({{"query", "aaa"}}); });
    ASSERT_NE(error, "");
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
    EXPECT_NE(error.find("moved to"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(file));
    std::vector<std::string> aside;
    for (const std::string& name : listDir(folder())) {
      // Companion files may have been moved along under similar names; leaving them out makes
      // aside hold the main database file alone.
      if (name.rfind("history-damaged-", 0) == 0 && name.find("-wal") == std::string::npos &&
          name.find("-shm") == std::string::npos) {
        aside.push_back(name);
      }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(error.find(aside[0]), std::string::npos) << error;
    // The moved file must be the damaged one byte for byte, with no attempt at repair, so that its
    // contents can still be examined or rescued.
    EXPECT_EQ(readFile(folder() / aside[0]), damagedBytes);
    // For the rest of this run the store says so instead of starting over.
    EXPECT_EQ(errorOf([&] { h->append(appendArgs(nullptr, {msg("user", "x")})); }), error);
    EXPECT_EQ(h->status()["available"], false);
    EXPECT_FALSE(fs::exists(file));
    h.reset();
    // The next run begins a new file beside the damaged one.
    auto next = store();
    next->append(appendArgs(nullptr, {msg("user", "new start")}));
    EXPECT_EQ(next->list({})["items"].size(), 1u);
    EXPECT_EQ(readFile(folder() / aside[0]), damagedBytes);
  }
}

// A child process saves a streamed reply the way the page does (an update at most every
// few milliseconds here, standing for the 2 s) and reports each acknowledged write on a
// pipe; it is killed with SIGKILL at a random moment. After each kill the file must be
// sound and hold every acknowledged message, and the reply at least as far as its last
// acknowledged update.
TEST_F(HistoryStoreTest, AKillDuringAStreamedReplyLosesNothingAcknowledged) {
  // The fixed seed gives the same series of delays on every run, although where exactly each kill
  // strikes still depends on the machine.
  std::mt19937 random(42);
  std::vector<std::string> acknowledged;                      // user messages
  std::vector<std::pair<std::int64_t, std::size_t>> replies;  // id, acknowledged length
  for (int round = 0; round < 12; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // Opened after the fork, in the child alone. A SQLite connection must not be carried across
      // a fork, which is also why the parent opens no store until the rounds are over.
      HistoryStore h(folder());
      std::string content;
      // Has no exit condition: the child ends by SIGKILL, or by _exit when the pipe fails, and so
      // never returns into the test framework's copy in this process.
      for (int n = 0;; ++n) {
        const std::string question =
            "round " + std::to_string(round) + " question " + std::to_string(n);
        const Json ids = h.append(appendArgs(nullptr, {msg("user", question)}));
        const Json reply =
            h.append(appendArgs(ids["conversationId"], {msg("assistant", "", false)}));
        const std::string line = "U " + question + "\n";
        // Written only after append has returned, so a line in the pipe proves that the store had
        // already reported the message as saved.
        if (write(fds[1], line.data(), line.size()) < 0) _exit(1);
        content.clear();
        for (int k = 0; k < 40; ++k) {
          content += "token" + std::to_string(k) + " ";
          h.update(
              {{"messageId", reply["messageIds"][0]}, {"content", content}, {"complete", k == 39}});
          const std::string ack =
              "R " + reply["messageIds"][0].dump() + " " + std::to_string(content.size()) + "\n";
          if (write(fds[1], ack.data(), ack.size()) < 0) _exit(1);
        }
      }
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 120));
    ::kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string lines;
    char buf[4096];
    // The child is dead and the parent has closed its own write end, so the loop first drains what
    // the pipe still holds and then meets the end of file instead of blocking.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      lines.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    std::size_t pos = 0;
    // Takes complete lines alone; a last line without its newline does not count as acknowledged.
    while ((pos = lines.find('\n')) != std::string::npos) {
      const std::string line = lines.substr(0, pos);
      lines.erase(0, pos + 1);
      if (line.rfind("U ", 0) == 0) acknowledged.push_back(line.substr(2));
      if (line.rfind("R ", 0) == 0) {
        // For "R 12 345" the search from position 2 finds the space at index 4, so the id is the
        // two characters "12" and the acknowledged length is 345.
        const auto space = line.find(' ', 2);
        const std::int64_t id = std::stoll(line.substr(2, space - 2));
        const std::size_t len = std::stoull(line.substr(space + 1));
        // Acknowledgements for one reply follow each other, so a repeated id just raises the
        // length of the last entry. "R 12 7" followed by "R 12 14" leaves one entry with length
        // 14.
        if (!replies.empty() && replies.back().first == id) {
          replies.back().second = len;
        } else {
          replies.emplace_back(id, len);
        }
      }
    }
  }
  ASSERT_FALSE(acknowledged.empty());
  // Runs before any store opens the file again, so a problem cannot be moved aside or hidden by
  // the store's own handling of damage.
  EXPECT_EQ(integrity(folder() / "history.db"), "ok");
  auto h = store();
  std::set<std::string> titles;
  std::map<std::int64_t, std::size_t> stored;  // message id -> length of its content
  Json before = nullptr;
  do {
    const Json page = h->list({{"limit", 100}, {"before", before}});
    for (const Json& item : page["items"]) {
      titles.insert(item["title"].get<std::string>());
      const Json conversation = h->open({{"id", item["id"]}});
      for (const Json& m : conversation["messages"]) {
        stored[m["id"].get<std::int64_t>()] = m["content"].get<std::string>().size();
      }
    }
    before = page["next"];
  } while (!before.is_null());
  // Round and question number make each question unique, and being short single-line texts they
  // serve unchanged as titles, so a missing title means a lost conversation.
  for (const std::string& q : acknowledged) EXPECT_TRUE(titles.count(q)) << q;
  for (const auto& [id, length] : replies) {
    ASSERT_TRUE(stored.count(id)) << id;
    // The stored text may be longer than acknowledged: an update can be committed just before the
    // kill strikes, with no time left to report it. Shorter would mean that a reported write was
    // lost.
    EXPECT_GE(stored[id], length) << id;
  }
}

TEST_F(HistoryStoreTest, IsReachedOnlyThroughItsCommands) {
  HistoryStore h(folder());
  FakeChooser chooser;
  marlune::Dispatcher d;
  marlune::CommandServices services;
  // The services hold plain pointers, so the store and the chooser are declared before the
  // dispatcher and outlive it.
  services.history = &h;
  services.fileChooser = &chooser;
  marlune::addCommands(d, services);
  const std::string page = "marlune://localhost/history";
  // Uses EXPECT_TRUE because the ASSERT macros return without a value and cannot be used in a
  // lambda that returns one. After a failure the test therefore carries on with whatever value the
  // outcome holds.
  const auto ok = [&](const char* cmd, const Json& args) {
    const auto out = d.dispatch(page, cmd, args);
    EXPECT_TRUE(out.ok) << cmd << ": " << out.error;
    return out.value;
  };
  const Json id =
      ok("history.append", appendArgs(nullptr, {msg("user", "over the bridge")}))["conversationId"];
  EXPECT_EQ(ok("history.list", Json::object())["items"].size(), 1u);
  EXPECT_EQ(ok("history.search", {{"query", "bridg"}}).size(), 1u);
  EXPECT_EQ(ok("history.open", {{"id", id}})["title"], "over the bridge");
  // The chooser has no file set, so the command itself succeeds and reports a cancelled export.
  EXPECT_EQ(ok("history.export", {{"id", id}})["saved"], false);
  const Json reply = ok("history.append", appendArgs(id, {msg("assistant", "", false)}));
  EXPECT_EQ(ok("history.dropReply", {{"messageId", reply["messageIds"][0]}}), nullptr);
  EXPECT_EQ(ok("history.delete", {{"id", id}}), true);
  EXPECT_FALSE(d.dispatch(page, "history.append", Json::array()).ok);
  EXPECT_FALSE(d.dispatch("https://evil.example/", "history.list", Json::object()).ok);

  // The pages' own SQL cannot open the history file.
  marlune::SqlLayer sql(tmp_.path() / "com.marlune.app");
  // Spells the same target in several ways: directly, with a leading "./", in another letter case,
  // and as the folder alone. Comparing against a single spelling would miss the others.
  for (const char* url : {"sqlite:history/history.db", "sqlite:./history/history.db",
                          "sqlite:History/history.db", "sqlite:history"}) {
    SCOPED_TRACE(url);
    EXPECT_NE(errorOf([&] { sql.load(url); }), "");
  }
}

}  // namespace
