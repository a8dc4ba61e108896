#include "sql_layer.hpp"

#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include "dispatcher.hpp"
#include "error.hpp"
#include "history_store.hpp"

namespace fs = std::filesystem;

namespace marlune {
namespace {

constexpr std::string_view kUrlPrefix = "sqlite:";
constexpr int kBusyTimeoutMs = 5000;  // another process may hold the file briefly
constexpr int kProgressSteps = 1000;  // virtual machine steps between clock checks

// Functions that take or give raw pointers, or load code.
constexpr std::string_view kRefusedFunctions[] = {"fts3_tokenizer", "load_extension", "fts5"};
// Pragmas that edit the schema as text or move where files go.
constexpr std::string_view kRefusedPragmas[] = {"writable_schema", "temp_store_directory",
                                                "data_store_directory"};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

HostError dbError(sqlite3* db) {
  return HostError("error returned from database: (code: " +
                   std::to_string(sqlite3_extended_errcode(db)) + ") " + sqlite3_errmsg(db));
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

struct DbDeleter {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbDeleter>;

// The file the URL names, inside appDataDir. Anything that would leave the directory
// is refused: the page chooses the name, and it must not reach other files.
fs::path databasePath(const fs::path& appDataDir, const std::string& url) {
  if (url.compare(0, kUrlPrefix.size(), kUrlPrefix) != 0) {
    throw HostError("invalid database URL `" + url + "`: it must start with \"sqlite:\"");
  }
  const std::string name = url.substr(kUrlPrefix.size());
  if (name.empty()) throw HostError("invalid database URL `" + url + "`: no file name");
  if (name.find('\0') != std::string::npos) {
    throw HostError("invalid database URL: the file name contains a NUL character");
  }
  const fs::path rel(name);
  if (rel.has_root_path()) {
    throw HostError("invalid database URL `" + url +
                    "`: the file name must be relative to the application-data directory");
  }
  for (const auto& part : rel) {
    if (part == "..") {
      throw HostError("invalid database URL `" + url +
                      "`: the file name must stay inside the application-data directory");
    }
  }
  const fs::path normal = rel.lexically_normal();
  // The history is the host's own: the pages reach it through its typed commands only.
  if (!normal.empty() && equalsIgnoreCase(normal.begin()->string(), kHistoryFolderName)) {
    throw HostError("invalid database URL `" + url + "`: the history folder is not open to SQL");
  }
  if (normal.filename().empty() || normal.filename() == ".") {
    throw HostError("invalid database URL `" + url + "`: no file name");
  }
  return appDataDir / normal;
}

// Prepares the one statement of `query`. Leading empty statements (";") are skipped;
// anything but whitespace, comments and semicolons after the statement is refused, so
// one request can never run more than one statement.
template <typename Fail>
Stmt prepareSingle(sqlite3* db, const std::string& query, Fail&& fail) {
  if (query.find('\0') != std::string::npos) {
    // SQLite stops reading at a NUL byte and would silently ignore the rest.
    throw HostError("the query contains a NUL character");
  }
  if (query.size() >= static_cast<std::size_t>(INT_MAX)) throw HostError("the query is too long");
  const char* p = query.data();
  const char* const end = p + query.size();

  Stmt stmt;
  while (p < end && !stmt) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &raw, &tail);
    stmt.reset(raw);
    if (rc != SQLITE_OK) fail();
    if (!stmt && tail == p) break;
    p = tail;
  }
  if (!stmt) throw HostError("the query holds no SQL statement");

  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &raw, &tail);
    const Stmt extra(raw);
    if (rc != SQLITE_OK || extra || tail == p) {
      throw HostError("only one SQL statement is allowed per request");
    }
    p = tail;
  }
  return stmt;
}

// "$N" or "?N" (N from 1) names values[N-1]. SQLite numbers "$N" parameters by first
// appearance, so the name, not the index, decides which value a parameter takes.
std::optional<std::size_t> positionalNumber(const char* name) {
  if (!name || (name[0] != '$' && name[0] != '?')) return std::nullopt;
  std::size_t n = 0;
  std::size_t digits = 0;
  for (const char* c = name + 1; *c; ++c, ++digits) {
    if (*c < '0' || *c > '9' || digits >= 9) return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(*c - '0');
  }
  if (digits == 0 || n == 0) return std::nullopt;
  return n;
}

void bindText(sqlite3* db, sqlite3_stmt* stmt, int index, const std::string& text) {
  if (sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    throw dbError(db);
  }
}

// Missing values bind NULL, as SQLite leaves any unbound parameter.
void bindValues(sqlite3* db, sqlite3_stmt* stmt, const Json& values) {
  if (!values.is_null() && !values.is_array()) throw HostError("`values` must be an array");
  const std::size_t available = values.is_array() ? values.size() : 0;
  const int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i) {
    // Anonymous "?" and other names take the value at SQLite's own index.
    const std::size_t number = positionalNumber(sqlite3_bind_parameter_name(stmt, i))
                                   .value_or(static_cast<std::size_t>(i));
    if (number > available) {
      if (sqlite3_bind_null(stmt, i) != SQLITE_OK) throw dbError(db);
      continue;
    }
    const Json& v = values[number - 1];
    if (v.is_null()) {
      if (sqlite3_bind_null(stmt, i) != SQLITE_OK) throw dbError(db);
    } else if (v.is_string()) {
      bindText(db, stmt, i, v.get_ref<const std::string&>());
    } else {
      // Numbers, booleans, arrays and objects arrive as their compact JSON text; column
      // affinity turns "1" into the integer 1 where the column wants one.
      bindText(db, stmt, i, v.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  }
}

Json columnValue(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt, col);
      if (!std::isfinite(d)) return nullptr;  // JSON has no infinity or NaN
      return d;
    }
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      const int len = sqlite3_column_bytes(stmt, col);
      return text ? std::string(text, static_cast<std::size_t>(len)) : std::string();
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, col));
      const int len = sqlite3_column_bytes(stmt, col);
      Json arr = Json::array();
      for (int k = 0; k < len; ++k) arr.push_back(static_cast<unsigned>(bytes[k]));
      return arr;
    }
    default:
      return nullptr;
  }
}

}  // namespace

SqlLayer::SqlLayer(fs::path appDataDir, std::chrono::milliseconds statementTimeLimit)
    : appDataDir_(std::move(appDataDir)), timeLimit_(statementTimeLimit) {}

void SqlLayer::startClock() {
  deadline_ = std::chrono::steady_clock::now() + timeLimit_;
  timedOut_ = false;
  refused_.clear();
}

int SqlLayer::onProgress(void* self) {
  auto* layer = static_cast<SqlLayer*>(self);
  if (std::chrono::steady_clock::now() < layer->deadline_) return 0;
  layer->timedOut_ = true;
  return 1;  // interrupts the statement
}

int SqlLayer::authorize(void* self, int action, const char* a, const char* b, const char*,
                        const char*) {
  auto* layer = static_cast<SqlLayer*>(self);
  const std::string_view first = a ? a : "";
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      layer->refused_ = "other database files cannot be attached";
      return SQLITE_DENY;
    case SQLITE_FUNCTION: {
      const std::string_view name = b ? b : "";
      for (std::string_view f : kRefusedFunctions) {
        if (equalsIgnoreCase(name, f)) {
          layer->refused_ = "the function " + std::string(f) + " is not available";
          return SQLITE_DENY;
        }
      }
      return SQLITE_OK;
    }
    case SQLITE_PRAGMA:
      for (std::string_view p : kRefusedPragmas) {
        if (equalsIgnoreCase(first, p)) {
          layer->refused_ = "PRAGMA " + std::string(p) + " is not available";
          return SQLITE_DENY;
        }
      }
      return SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

void SqlLayer::fail(sqlite3* db, const fs::path& path) const {
  const int code = sqlite3_extended_errcode(db);
  if (timedOut_ && (code & 0xff) == SQLITE_INTERRUPT) {
    throw HostError("error returned from database: (code: " + std::to_string(code) +
                    ") the statement ran longer than " + std::to_string(timeLimit_.count()) +
                    " ms and was stopped");
  }
  if ((code & 0xff) == SQLITE_AUTH && !refused_.empty()) {
    throw HostError("error returned from database: (code: " + std::to_string(code) +
                    ") not authorized: " + refused_);
  }
  std::string text = dbError(db).what();
  // Problems of the file itself say which file, so the user knows where to look.
  switch (code & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_PERM:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: {
      const char* file = sqlite3_db_filename(db, "main");
      const std::string shown = file && *file ? file : path.string();
      if (!shown.empty()) text += " (database file " + shown + ")";
      break;
    }
    default:
      break;
  }
  throw HostError(text);
}

SqlLayer::~SqlLayer() {
  closeAll();
}

sqlite3* SqlLayer::connection(const std::string& db) const {
  auto it = dbs_.find(db);
  if (it == dbs_.end()) throw HostError("database " + db + " not loaded");
  return it->second;
}

std::string SqlLayer::load(const std::string& url) {
  const fs::path given = databasePath(appDataDir_, url);
  std::lock_guard lock(mutex_);

  std::error_code ec;
  fs::create_directories(appDataDir_, ec);
  if (ec) {
    throw HostError("could not create the application-data directory " + appDataDir_.string() +
                    ": " + ec.message());
  }
  // The folder's own location may run through links (/home -> /var/home); inside it the
  // database and its companion files must not, or a planted link would redirect them.
  const fs::path dir = fs::canonical(appDataDir_, ec);
  if (ec) {
    throw HostError("could not resolve the application-data directory " + appDataDir_.string() +
                    ": " + ec.message());
  }
  // Lexically: fs::relative would resolve the very links this is meant to catch.
  const fs::path rel = given.lexically_relative(appDataDir_);
  const fs::path path = dir / rel;
  // SQLite refuses a link as the file itself; folders on the way must not be links either.
  fs::path walk = dir;
  for (const fs::path& part : rel.parent_path()) {
    walk /= part;
    struct stat st {};
    if (::lstat(walk.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw HostError("cannot open database " + url + ": " + walk.string() +
                      " is a symbolic link, which is not followed");
    }
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    struct stat st {};
    const std::string companion = path.string() + suffix;
    if (::lstat(companion.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      throw HostError("cannot open database " + url + ": " + companion +
                      " is a symbolic link, which is not followed");
    }
    if (!S_ISREG(st.st_mode)) {
      throw HostError("cannot open database " + url + ": " + companion + " is not a regular file");
    }
  }

  // An empty file is a database without a journal mode of its own yet, so it is
  // treated like a missing one; a file with content keeps the mode it has.
  const auto size = fs::file_size(path, ec);
  const bool fresh = ec || size == 0;

  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  Db conn(raw);
  if (!conn) throw HostError("error returned from database: out of memory");
  sqlite3* c = conn.get();
  sqlite3_extended_result_codes(c, 1);
  if (rc != SQLITE_OK) fail(c, path);
  sqlite3_busy_timeout(c, kBusyTimeoutMs);
  // SQLite's own defences for SQL it does not trust.
  for (auto [op, value] :
       {std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1}, std::pair{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
        std::pair{SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
        std::pair{SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0}}) {
    if (sqlite3_db_config(c, op, value, nullptr) != SQLITE_OK) throw dbError(c);
  }
  sqlite3_limit(c, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(c, SQLITE_LIMIT_SQL_LENGTH, kMaxSqlLength);
  sqlite3_limit(c, SQLITE_LIMIT_LENGTH, kMaxValueLength);
  sqlite3_set_authorizer(c, &SqlLayer::authorize, this);
  sqlite3_progress_handler(c, kProgressSteps, &SqlLayer::onProgress, this);
  startClock();
  if (fresh && sqlite3_exec(c, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(c, path);
  }

  // Only now, with the new connection ready, does it replace an earlier one: a failed
  // load leaves the registration as it was.
  auto [it, inserted] = dbs_.try_emplace(url, nullptr);
  if (!inserted) sqlite3_close_v2(it->second);
  it->second = conn.release();
  return url;
}

Json SqlLayer::execute(const std::string& db, const std::string& query, const Json& values) {
  std::lock_guard lock(mutex_);
  sqlite3* conn = connection(db);
  startClock();
  const Stmt stmt = prepareSingle(conn, query, [this, conn] { fail(conn); });
  bindValues(conn, stmt.get(), values);

  const sqlite3_int64 totalBefore = sqlite3_total_changes64(conn);
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) fail(conn);
  // sqlite3_changes64 keeps the count of the last INSERT/UPDATE/DELETE, so a statement
  // that changed nothing (a CREATE, a SELECT) would otherwise report an older count.
  const sqlite3_int64 affected =
      sqlite3_total_changes64(conn) == totalBefore ? 0 : sqlite3_changes64(conn);
  return Json::array({static_cast<std::int64_t>(affected),
                      static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn))});
}

Json SqlLayer::select(const std::string& db, const std::string& query, const Json& values) {
  std::lock_guard lock(mutex_);
  sqlite3* conn = connection(db);
  startClock();
  const Stmt stmt = prepareSingle(conn, query, [this, conn] { fail(conn); });
  bindValues(conn, stmt.get(), values);

  const int columns = sqlite3_column_count(stmt.get());
  Json rows = Json::array();
  std::size_t bytes = 0;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    Json row = Json::object();
    for (int c = 0; c < columns; ++c) {
      const char* name = sqlite3_column_name(stmt.get(), c);
      // A blob answers one JSON number per byte, several times its own size in memory.
      const int type = sqlite3_column_type(stmt.get(), c);
      const std::size_t len = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), c));
      bytes += 16 + (type == SQLITE_BLOB ? len * 16 : len);
      if (bytes > kMaxResultBytes) {
        throw HostError("error returned from database: the result is larger than " +
                        std::to_string(kMaxResultBytes >> 20) + " MB");
      }
      row[name ? name : ""] = columnValue(stmt.get(), c);
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) fail(conn);
  return rows;
}

bool SqlLayer::close(const std::optional<std::string>& db) {
  if (!db) {
    closeAll();
    return true;
  }
  std::lock_guard lock(mutex_);
  auto it = dbs_.find(*db);
  if (it == dbs_.end()) return false;
  sqlite3_close_v2(it->second);
  dbs_.erase(it);
  return true;
}

void SqlLayer::closeAll() {
  std::lock_guard lock(mutex_);
  for (auto& [name, conn] : dbs_) sqlite3_close_v2(conn);
  dbs_.clear();
}

}  // namespace marlune
