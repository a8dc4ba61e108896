#pragma once
// The SQL access layer the pages reach over the bridge: SQLite databases in the
// application-data directory, named by their URL ("sqlite:marlune.db"), one statement
// per request with positional values that are only ever bound, never spliced.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "json.hpp"

struct sqlite3;

namespace marlune {

// The page is trusted, but it renders provider text: its SQL is confined like untrusted
// SQL (no other database files, no extensions, no raw-pointer functions, no schema
// surgery, bounded sizes and running time), and every refusal is an error text.
class SqlLayer {
 public:
  // A statement still running after this long is interrupted, so the lock is released.
  static constexpr std::chrono::milliseconds kStatementTimeLimit{5000};
  // Upper bounds on one statement's text and on any one value (text or blob).
  static constexpr int kMaxSqlLength = 1 << 20;
  static constexpr int kMaxValueLength = 4 << 20;
  // Upper bound on the approximate size of one select's answer.
  static constexpr std::size_t kMaxResultBytes = 64u << 20;

  explicit SqlLayer(std::filesystem::path appDataDir,
                    std::chrono::milliseconds statementTimeLimit = kStatementTimeLimit);
  ~SqlLayer();
  SqlLayer(const SqlLayer&) = delete;
  SqlLayer& operator=(const SqlLayer&) = delete;

  // Opens (creating when missing) the database file named by `url` and registers it
  // under the URL text, replacing an earlier registration. Answers the URL text.
  std::string load(const std::string& url);

  // Runs one statement; answers [rowsAffected, lastInsertRowid].
  Json execute(const std::string& db, const std::string& query, const Json& values);

  // Runs one query; answers an array of row objects, members in column order.
  Json select(const std::string& db, const std::string& query, const Json& values);

  // Closes one database (true when it was loaded), or every one when `db` is empty.
  bool close(const std::optional<std::string>& db);
  void closeAll();

 private:
  sqlite3* connection(const std::string& db) const;  // caller holds mutex_
  void startClock();                                 // caller holds mutex_
  // Throws the error of `db`'s last call; file problems name the file (`path` until open).
  [[noreturn]] void fail(sqlite3* db, const std::filesystem::path& path = {}) const;
  static int onProgress(void* self);
  static int authorize(void* self, int action, const char* a, const char* b, const char*,
                       const char*);

  std::filesystem::path appDataDir_;
  std::chrono::milliseconds timeLimit_;
  std::chrono::steady_clock::time_point deadline_{};
  bool timedOut_ = false;
  std::string refused_;  // what the authorizer last refused, for the error text
  // One lock over all databases, held for the whole of each request: requests run one
  // at a time, in the order they arrive, and never see half of another's work.
  std::mutex mutex_;
  std::map<std::string, sqlite3*> dbs_;
};

}  // namespace marlune
