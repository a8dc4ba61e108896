#pragma once
// The SQL access layer the pages reach over the bridge: SQLite databases in the
// application-data directory, named by their URL ("sqlite:marlune.db"), one statement
// per request with positional values that are only ever bound, never spliced.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "json.hpp"

struct sqlite3;

namespace marlune {

class SqlLayer {
 public:
  explicit SqlLayer(std::filesystem::path appDataDir);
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

  std::filesystem::path appDataDir_;
  // One lock over all databases, held for the whole of each request: requests run one
  // at a time, in the order they arrive, and never see half of another's work.
  std::mutex mutex_;
  std::map<std::string, sqlite3*> dbs_;
};

}  // namespace marlune
