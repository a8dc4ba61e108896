#include "sql_layer.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "dispatcher.hpp"
#include "error.hpp"
#include "temp_env.hpp"

namespace fs = std::filesystem;
using marlune::Dispatcher;
using marlune::HostError;
using marlune::Json;
using marlune::SqlLayer;

namespace {

class SqlLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    // Not created in advance: loading must create it with its parents.
    appData_ = root_ / "share" / "com.marlune.app";
  }

  // The error text a call fails with, or "" when it succeeds.
  template <typename F>
  static std::string errorOf(F&& f) {
    try {
      f();
    } catch (const HostError& e) {
      return e.what();
    }
    return "";
  }

  marlune::testing::TempDir tmp_;
  fs::path root_;
  fs::path appData_;
};

constexpr const char* kDb = "sqlite:test.db";

TEST_F(SqlLayerTest, BindsEveryJsonTypeAsNullOrText) {
  SqlLayer sql(appData_);
  sql.load(kDb);
  // A column without affinity keeps exactly what was bound.
  sql.execute(kDb, "CREATE TABLE t (n INTEGER PRIMARY KEY, v)", Json::array());
  const Json values =
      Json::parse(R"([null, "text", 1, 2.5, -7, true, false, [1, "a"], {"k": 1}, ""])");
  const Json expected = Json::parse(
      R"([null, "text", "1", "2.5", "-7", "true", "false", "[1,\"a\"]", "{\"k\":1}", ""])");
  for (std::size_t i = 0; i < values.size(); ++i) {
    sql.execute(kDb, "INSERT INTO t (n, v) VALUES ($1, $2)", Json::array({i, values[i]}));
  }
  const Json rows = sql.select(kDb, "SELECT v, typeof(v) AS type FROM t ORDER BY n", Json::array());
  ASSERT_EQ(rows.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i].dump());
    EXPECT_EQ(rows[i]["v"], expected[i]);
    EXPECT_EQ(rows[i]["type"], values[i].is_null() ? "null" : "text");
  }
}

TEST_F(SqlLayerTest, ReadsEveryStorageClassInColumnOrder) {
  SqlLayer sql(appData_);
  sql.load(kDb);
  const Json rows = sql.select(kDb,
                               "SELECT 9223372036854775807 AS big, -3 AS neg, 1.5 AS real, "
                               "9e999 AS inf, -9e999 AS ninf, 'héllo' AS text, x'0102ff' AS blob, "
                               "x'' AS empty, NULL AS absent",
                               Json::array());
  ASSERT_EQ(rows.size(), 1u);
  const Json& row = rows[0];
  std::vector<std::string> names;
  for (const auto& [key, value] : row.items()) names.push_back(key);
  EXPECT_EQ(names, (std::vector<std::string>{"big", "neg", "real", "inf", "ninf", "text", "blob",
                                             "empty", "absent"}));
  EXPECT_TRUE(row["big"].is_number_integer());
  EXPECT_EQ(row["big"].get<std::int64_t>(), INT64_MAX);
  EXPECT_EQ(row["neg"], -3);
  EXPECT_EQ(row["real"], 1.5);
  EXPECT_TRUE(row["inf"].is_null());
  EXPECT_TRUE(row["ninf"].is_null());
  EXPECT_EQ(row["text"], "héllo");
  EXPECT_EQ(row["blob"], Json::array({1, 2, 255}));
  EXPECT_EQ(row["empty"], Json::array());
  EXPECT_TRUE(row["absent"].is_null());
}

TEST_F(SqlLayerTest, PositionalParametersFollowTheirNumber) {
  SqlLayer sql(appData_);
  sql.load(kDb);
  sql.execute(kDb, "CREATE TABLE p (a TEXT, b TEXT)", Json::array());
  sql.execute(kDb, "INSERT INTO p (a, b) VALUES ($1, $2)", Json::array({"A", "B"}));
  sql.execute(kDb, "INSERT INTO p (a, b) VALUES ($1, $2)", Json::array({"B", "A"}));

  struct Case {
    const char* query;
    Json values;
    Json expected;
  };
  const Case cases[] = {
      {"SELECT a, b FROM p WHERE a = $2 AND b = $1", Json::array({"B", "A"}),
       Json::parse(R"([{"a":"A","b":"B"}])")},
      {"SELECT a, b FROM p WHERE a = ?2 AND b = ?1", Json::array({"B", "A"}),
       Json::parse(R"([{"a":"A","b":"B"}])")},
      {"SELECT $2 AS x, $1 AS y, $2 AS z", Json::array({"one", "two"}),
       Json::parse(R"([{"x":"two","y":"one","z":"two"}])")},
      {"SELECT ? AS x, ? AS y", Json::array({"one", "two"}),
       Json::parse(R"([{"x":"one","y":"two"}])")},
      // Too few values: the rest bind NULL.
      {"SELECT $1 AS x, $2 AS y", Json::array({"one"}), Json::parse(R"([{"x":"one","y":null}])")},
      // A value is data, never SQL.
      {"SELECT a FROM p WHERE a = $1", Json::array({"A' OR '1'='1"}), Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(sql.select(kDb, c.query, c.values), c.expected);
  }
}

TEST_F(SqlLayerTest, ErrorTexts) {
  SqlLayer sql(appData_);
  sql.load(kDb);
  sql.execute(kDb, "CREATE TABLE u (id TEXT NOT NULL PRIMARY KEY, name TEXT NOT NULL)",
              Json::array());
  sql.execute(kDb, "INSERT INTO u VALUES ($1, $2)", Json::array({"x", "n"}));

  struct Case {
    const char* db;
    const char* query;
    Json values;
    const char* error;
  };
  const Case cases[] = {
      {kDb, "INSERT INTO u VALUES ($1, $2)", Json::array({"x", "n"}),
       "error returned from database: (code: 1555) UNIQUE constraint failed: u.id"},
      {kDb, "INSERT INTO u VALUES ($1, $2)", Json::array({"y", nullptr}),
       "error returned from database: (code: 1299) NOT NULL constraint failed: u.name"},
      {kDb, "SELEC 1", Json::array(),
       "error returned from database: (code: 1) near \"SELEC\": syntax error"},
      {kDb, "SELECT * FROM missing", Json::array(),
       "error returned from database: (code: 1) no such table: missing"},
      {"sqlite:other.db", "SELECT 1", Json::array(), "database sqlite:other.db not loaded"},
      {kDb, "SELECT 1", Json("not an array"), "`values` must be an array"},
      {kDb, "  -- nothing\n", Json::array(), "the query holds no SQL statement"},
      {kDb, "INSERT INTO u VALUES ('z', 'z'); DELETE FROM u", Json::array(),
       "only one SQL statement is allowed per request"},
      {kDb, "SELECT 1; SELECT * FROM missing", Json::array(),
       "only one SQL statement is allowed per request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(errorOf([&] { sql.execute(c.db, c.query, c.values); }), c.error);
    EXPECT_EQ(errorOf([&] { sql.select(c.db, c.query, c.values); }), c.error);
  }
  // Text after a NUL byte would be silently ignored by SQLite; refused instead.
  EXPECT_EQ(
      errorOf([&] { sql.execute(kDb, std::string("DELETE FROM u\0 WHERE 0", 22), Json::array()); }),
      "the query contains a NUL character");

  // Nothing of the refused requests ran.
  EXPECT_EQ(sql.select(kDb, "SELECT id, name FROM u", Json::array()),
            Json::parse(R"([{"id":"x","name":"n"}])"));
  // Whitespace, comments and semicolons after the one statement are fine.
  EXPECT_EQ(sql.select(kDb, ";  SELECT 1 AS one; ; -- done\n /* c */ ", Json::array()),
            Json::parse(R"([{"one":1}])"));
}

TEST_F(SqlLayerTest, NewFileIsWalAndExistingFileKeepsItsMode) {
  {
    SqlLayer sql(appData_);
    EXPECT_EQ(sql.load("sqlite:fresh.db"), "sqlite:fresh.db");
    EXPECT_TRUE(fs::exists(appData_ / "fresh.db"));
    EXPECT_EQ(sql.select("sqlite:fresh.db", "PRAGMA journal_mode", Json::array()),
              Json::parse(R"([{"journal_mode":"wal"}])"));
    sql.execute("sqlite:fresh.db", "CREATE TABLE k (v)", Json::array());
    sql.execute("sqlite:fresh.db", "INSERT INTO k VALUES ('kept')", Json::array());
  }  // the destructor closes it

  // A database made elsewhere in rollback-journal mode.
  fs::create_directories(appData_);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((appData_ / "old.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE o (v)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);

  SqlLayer sql(appData_);
  sql.load("sqlite:old.db");
  EXPECT_EQ(sql.select("sqlite:old.db", "PRAGMA journal_mode", Json::array()),
            Json::parse(R"([{"journal_mode":"delete"}])"));
  sql.load("sqlite:fresh.db");
  EXPECT_EQ(sql.select("sqlite:fresh.db", "SELECT v FROM k", Json::array()),
            Json::parse(R"([{"v":"kept"}])"));
}

TEST_F(SqlLayerTest, ReloadReplacesAndCloseForgets) {
  SqlLayer sql(appData_);
  sql.load(kDb);
  sql.execute(kDb, "CREATE TABLE r (v)", Json::array());
  sql.execute(kDb, "INSERT INTO r VALUES (1)", Json::array());
  EXPECT_EQ(sql.load(kDb), kDb);
  EXPECT_EQ(sql.select(kDb, "SELECT count(*) AS n FROM r", Json::array()),
            Json::parse(R"([{"n":1}])"));
  // The replacing connection is a new one: its last insert rowid starts afresh.
  EXPECT_EQ(sql.execute(kDb, "CREATE TABLE r2 (v)", Json::array()), Json::array({0, 0}));

  sql.load("sqlite:second.db");
  EXPECT_TRUE(sql.close(std::string(kDb)));
  EXPECT_FALSE(sql.close(std::string(kDb)));
  EXPECT_EQ(errorOf([&] { sql.select(kDb, "SELECT 1", Json::array()); }),
            "database sqlite:test.db not loaded");
  EXPECT_EQ(sql.select("sqlite:second.db", "SELECT 1 AS x", Json::array()).size(), 1u);
  EXPECT_TRUE(sql.close(std::nullopt));
  EXPECT_EQ(errorOf([&] { sql.select("sqlite:second.db", "SELECT 1", Json::array()); }),
            "database sqlite:second.db not loaded");
}

TEST_F(SqlLayerTest, RefusesUrlsThatLeaveTheDataDirectory) {
  SqlLayer sql(appData_);
  const char* refused[] = {
      "sqlite:",          "sqlite:../escape.db", "sqlite:a/../../escape.db",
      "sqlite:/tmp/x.db", "sqlite://escape.db",  "sqlite:sub/..",
      "sqlite:.",         "marlune.db",          "postgres:marlune.db",
  };
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    EXPECT_NE(errorOf([&] { sql.load(url); }), "");
    EXPECT_EQ(errorOf([&] { sql.select(url, "SELECT 1", Json::array()); }),
              std::string("database ") + url + " not loaded");
  }
  EXPECT_FALSE(fs::exists(appData_.parent_path() / "escape.db"));
  EXPECT_FALSE(fs::exists(appData_ / "escape.db"));
  EXPECT_EQ(errorOf([&] { sql.load("sqlite:../escape.db"); }),
            "invalid database URL `sqlite:../escape.db`: the file name must stay inside the "
            "application-data directory");

  // Relative names inside the directory are fine; only the first colon separates.
  EXPECT_EQ(sql.load("sqlite:./dot.db"), "sqlite:./dot.db");
  EXPECT_TRUE(fs::exists(appData_ / "dot.db"));
  EXPECT_EQ(sql.load("sqlite:a:b.db"), "sqlite:a:b.db");
  EXPECT_TRUE(fs::exists(appData_ / "a:b.db"));
}

TEST_F(SqlLayerTest, ConcurrentRequestsAreSerialised) {
  SqlLayer sql(appData_);
  sql.load(kDb);
  sql.execute(kDb, "CREATE TABLE c (id INTEGER PRIMARY KEY, thread INTEGER, n INTEGER)",
              Json::array());
  constexpr int kThreads = 4;
  constexpr int kInserts = 200;
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kInserts; ++i) {
          const Json r =
              sql.execute(kDb, "INSERT INTO c (thread, n) VALUES ($1, $2)", Json::array({t, i}));
          if (r[0] != 1) throw HostError("rowsAffected " + r.dump());
          // Interleaved reads see whole statements only.
          sql.select(kDb, "SELECT count(*) FROM c", Json::array());
        }
      } catch (const std::exception& e) {
        errors[t] = e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(
      sql.select(kDb, "SELECT count(*) AS n, count(DISTINCT thread) AS t FROM c", Json::array()),
      Json::parse(R"([{"n":800,"t":4}])"));
}

TEST_F(SqlLayerTest, BotsTableThroughTheDispatcher) {
  SqlLayer sql(appData_);
  const marlune::CommandServices commands{.sql = &sql};
  Dispatcher dispatcher;
  marlune::addCommands(dispatcher, commands);
  const std::string page = "marlune://localhost/";
  const char* db = "sqlite:marlune.db";
  const char* insert =
      "INSERT INTO bots (guid, name, prompt, avatar, enabled) VALUES ($1, $2, $3, $4, $5)";
  const char* guidA = "b94a0b73-d193-4be9-ad1d-41e4aeeb38c2";
  const char* guidZ = "8af20942-d4b7-4de3-b948-d557c82bf70b";

  // One request after another, as the bots page sends them: the reply each must get, or
  // the error text when `error` is set ("" for any error).
  struct Step {
    const char* cmd;
    Json args;
    Json reply;
    const char* error = nullptr;
  };
  const Step steps[] = {
      {"sql.load", {{"db", db}}, db},
      {"sql.execute",
       {{"db", db},
        {"query",
         "CREATE TABLE IF NOT EXISTS bots (guid TEXT NOT NULL PRIMARY KEY, "
         "name TEXT NOT NULL, prompt TEXT NOT NULL, avatar TEXT NOT NULL, "
         "enabled INTEGER NOT NULL)"},
        {"values", Json::array()}},
       Json::array({0, 0})},
      {"sql.execute",
       {{"db", db},
        {"query", insert},
        {"values", Json::array({guidA, "apple", "p1", "256-3.webp", 1})}},
       Json::array({1, 1})},
      {"sql.execute",
       {{"db", db},
        {"query", insert},
        {"values", Json::array({guidZ, "Zebra", "p2", "256-11.webp", 1})}},
       Json::array({1, 2})},
      {"sql.execute",
       {{"db", db}, {"query", insert}, {"values", Json::array({guidA, "dup", "p", "a", 1})}},
       nullptr,
       "error returned from database: (code: 1555) UNIQUE constraint failed: bots.guid"},
      {"sql.execute",
       {{"db", db}, {"query", insert}, {"values", Json::array({"g", nullptr, "p", "a", 1})}},
       nullptr,
       "error returned from database: (code: 1299) NOT NULL constraint failed: bots.name"},
      {"sql.select",
       {{"db", "sqlite:nope.db"}, {"query", "SELECT 1"}},
       nullptr,
       "database sqlite:nope.db not loaded"},
      // Rows keep their members in column order.
      {"sql.select",
       {{"db", db}, {"query", "SELECT * FROM bots ORDER BY name"}, {"values", Json::array()}},
       Json::parse(
           R"([{"guid":"8af20942-d4b7-4de3-b948-d557c82bf70b","name":"Zebra","prompt":"p2",)"
           R"("avatar":"256-11.webp","enabled":1},)"
           R"({"guid":"b94a0b73-d193-4be9-ad1d-41e4aeeb38c2","name":"apple","prompt":"p1",)"
           R"("avatar":"256-3.webp","enabled":1}])")},
      {"sql.select",
       {{"db", db},
        {"query", "SELECT typeof(enabled) AS t FROM bots WHERE guid = $1"},
        {"values", Json::array({guidA})}},
       Json::parse(R"([{"t":"integer"}])")},
      // Lookups are exact: an upper-case GUID finds nothing.
      {"sql.select",
       {{"db", db},
        {"query", "SELECT * FROM bots WHERE guid = $1"},
        {"values", Json::array({"B94A0B73-D193-4BE9-AD1D-41E4AEEB38C2"})}},
       Json::array()},
      // Update by $5, values in a different order from their appearance.
      {"sql.execute",
       {{"db", db},
        {"query",
         "UPDATE bots SET name = $1, prompt = $2, avatar = $3, enabled = $4 WHERE guid = $5"},
        {"values", Json::array({"Apple", "p9", "256-1.webp", 0, guidA})}},
       Json::array({1, 2})},
      {"sql.select",
       {{"db", db},
        {"query", "SELECT name, enabled FROM bots WHERE guid = $1"},
        {"values", Json::array({guidA})}},
       Json::parse(R"([{"name":"Apple","enabled":0}])")},
      // Deleting nothing is no error, and reports no stale count.
      {"sql.execute",
       {{"db", db},
        {"query", "DELETE FROM bots WHERE guid = $1"},
        {"values", Json::array({"none"})}},
       Json::array({0, 2})},
      {"sql.close", {{"db", db}}, true},
      {"sql.close", Json::object(), true},
      {"sql.execute", {{"db", db}, {"query", 1}}, nullptr, ""},
  };
  for (const Step& step : steps) {
    const auto out = dispatcher.dispatch(page, step.cmd, step.args);
    if (step.error) {
      EXPECT_FALSE(out.ok) << step.cmd << " " << step.args.dump();
      if (*step.error) {
        EXPECT_EQ(out.error, step.error) << step.cmd;
      }
    } else {
      EXPECT_TRUE(out.ok) << step.cmd << " " << step.args.dump() << ": " << out.error;
      EXPECT_EQ(out.value, step.reply) << step.cmd << " " << step.args.dump();
    }
    if (std::string_view(step.cmd) == "sql.load") {
      EXPECT_TRUE(fs::exists(appData_ / "marlune.db"));
    }
  }
}

// SQL from a page taken over by hostile content: each statement fails with an error text,
// creates or reads nothing outside the data folder, and leaves the host and the database
// working.
TEST_F(SqlLayerTest, HostileStatementsAreRefusedWithAnErrorText) {
  using namespace std::chrono_literals;
  SqlLayer sql(appData_, 300ms);
  sql.load(kDb);
  sql.execute(kDb, "CREATE TABLE bots (guid TEXT NOT NULL PRIMARY KEY, name TEXT NOT NULL)",
              Json::array());
  sql.execute(kDb, "INSERT INTO bots VALUES ('g', 'n')", Json::array());

  // Another program's database beside the folder.
  const fs::path other = root_ / "other.db";
  {
    sqlite3* o = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &o), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(o, "CREATE TABLE secret (v); INSERT INTO secret VALUES ('s3cret')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(o);
  }
  const std::string outside = (root_ / "outside.db").string();
  const std::string desktop = (root_ / "autostart" / "x.desktop").string();
  fs::create_directories(root_ / "autostart");
  const std::string big(20'000'000, 'x');

  struct Case {
    std::string query;
    Json values = Json::array();
    const char* mentions = "";
  };
  const Case cases[] = {
      {"ATTACH DATABASE '" + outside + "' AS e", {}, "attached"},
      {"CREATE TABLE e.t (x)"},
      {"ATTACH '" + other.string() + "' AS o", {}, "attached"},
      {"SELECT v FROM o.secret"},
      {"ATTACH 'file:" + outside + "?mode=rwc' AS u", {}, "attached"},
      {"DETACH DATABASE main"},
      {"VACUUM INTO '" + desktop + "'"},
      {"VACUUM main INTO $1", Json::array({outside})},
      {"SELECT fts3_tokenizer('simple')", {}, "fts3_tokenizer"},
      {"SELECT fts3_tokenizer('bogus', x'4141414141414141')", {}, "fts3_tokenizer"},
      {"CREATE VIRTUAL TABLE v USING fts3(x, tokenize=bogus)"},
      {"SELECT load_extension('/lib/x86_64-linux-gnu/libc.so.6')", {}, "load_extension"},
      {"PRAGMA writable_schema = ON", {}, "writable_schema"},
      {"UPDATE sqlite_master SET sql = 'garbage' WHERE name = 'bots'"},
      {"PRAGMA temp_store_directory = '" + root_.string() + "'"},
      {"SELECT zeroblob(20000000)", {}, "too big"},
      {"SELECT randomblob(20000000)", {}, "too big"},
      {"SELECT length($1)", Json::array({big}), "too big"},
      {"SELECT '" + big + "'", {}, "too long"},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r",
       {},
       "ran longer"},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
       "SELECT n, zeroblob(1000) FROM r",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 120));
    for (bool asSelect : {false, true}) {
      const std::string error = errorOf([&] {
        asSelect ? sql.select(kDb, c.query, c.values) : sql.execute(kDb, c.query, c.values);
      });
      EXPECT_NE(error, "") << (asSelect ? "select" : "execute");
      EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
      EXPECT_EQ(error.find("s3cret"), std::string::npos);
    }
  }

  // Nothing new outside the folder, and the folder's database still answers.
  std::vector<std::string> outsideFiles;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.path().string().rfind(appData_.string(), 0) != 0) outsideFiles.push_back(e.path());
  }
  std::sort(outsideFiles.begin(), outsideFiles.end());
  EXPECT_EQ(outsideFiles,
            (std::vector<std::string>{(root_ / "autostart").string(), (root_ / "other.db").string(),
                                      (root_ / "share").string()}))
      << ::testing::PrintToString(outsideFiles);
  EXPECT_EQ(sql.select(kDb, "SELECT name FROM bots", Json::array()),
            Json::parse(R"([{"name":"n"}])"));

  // The schema survives a reopen (no "malformed database schema").
  sql.closeAll();
  SqlLayer again(appData_);
  again.load(kDb);
  EXPECT_EQ(again.select(kDb, "SELECT count(*) AS n FROM bots", Json::array()),
            Json::parse(R"([{"n":1}])"));
}

// A link planted in the folder in place of the database or its log is not followed.
TEST_F(SqlLayerTest, LoadRefusesLinksInsideTheFolder) {
  fs::create_directories(appData_);
  const fs::path target = root_ / "target.db";
  fs::create_symlink(target, appData_ / "link.db");
  fs::create_symlink(root_ / "target.db-wal", appData_ / "plain.db-wal");
  fs::create_directory(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", appData_ / "sub");

  SqlLayer sql(appData_);
  for (const char* url : {"sqlite:link.db", "sqlite:plain.db", "sqlite:sub/x.db"}) {
    SCOPED_TRACE(url);
    EXPECT_NE(errorOf([&] { sql.load(url); }), "");
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(root_ / "target.db-wal"));
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

}  // namespace
