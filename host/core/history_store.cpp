/*
 * Keeps conversations and their messages in one SQLite file and lets callers append, stream, page
 * through, search, delete and export them. Most calls check their JSON arguments first, then go
 * through guarded(), which locks mutex_, opens the file on first use and runs the body on db_.
 * Opening also brings an older schema up to date and starts a thread with its own connection that
 * copies the write-ahead log into the file after writes. Damage found on opening or in a guarded
 * body moves the file aside and sets unavailable_, after which guarded calls fail with that
 * message until removeAll() or a new process clears it.
 */
#include "history_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "error.hpp"
#include "fs_util.hpp"
#include "platform.hpp"
#include "utf8.hpp"

namespace fs = std::filesystem;

namespace marlune {
namespace {

// removeAll() picks what to delete by the prefix "history", so this name, the migration copies and
// the files moved aside all have to begin with it.
constexpr const char* kFileName = "history.db";
// Suffixes SQLite adds to the database path for its log, shared memory and rollback journal.
// damaged() renames these along with the file.
constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};
// How long a statement waits for a lock held by another connection before it fails as busy.
constexpr int kBusyTimeoutMs = 5000;
// Markers FTS5 puts around matching words in snippets; split out before the page sees them.
constexpr char kMarkOpen = '\x02';
constexpr char kMarkClose = '\x03';
// Upper bound on the words FTS5 puts in one snippet; FTS5 itself accepts at most 64.
constexpr int kSnippetTokens = 24;
// Conversations exportAll() reads per hold of the lock. A larger batch keeps other calls waiting
// longer and holds more text in memory.
constexpr int kExportBatch = 200;

// One step per schema version; step N turns a version N-1 file into a version N file.
constexpr const char* kSteps[] = {
    // 1: conversations and their messages. Every message carries the assistant and model
    // in force when it was written, since both can change within one conversation.
    R"sql(
CREATE TABLE conversations (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL,
  assistant_id TEXT NOT NULL,
  assistant_name TEXT NOT NULL,
  model TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX conversations_recent ON conversations (updated_at DESC, id DESC);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  conversation_id INTEGER NOT NULL REFERENCES conversations (id),
  role TEXT NOT NULL CHECK (role IN ('system', 'user', 'assistant')),
  content TEXT NOT NULL,
  assistant_id TEXT NOT NULL,
  assistant_name TEXT NOT NULL,
  model TEXT NOT NULL,
  complete INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX messages_by_conversation ON messages (conversation_id, id);
)sql",
    // 2: the word index for search. System prompts repeat in every conversation of an
    // assistant, so only what the user and the assistant said is indexed.
    R"sql(
CREATE VIRTUAL TABLE message_words USING fts5 (
  content, content = 'messages', content_rowid = 'id',
  tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3'
);
CREATE TRIGGER message_words_insert AFTER INSERT ON messages WHEN new.role <> 'system' BEGIN
  INSERT INTO message_words (rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER message_words_delete AFTER DELETE ON messages WHEN old.role <> 'system' BEGIN
  INSERT INTO message_words (message_words, rowid, content) VALUES ('delete', old.id, old.content);
END;
CREATE TRIGGER message_words_update AFTER UPDATE OF content ON messages
WHEN old.role <> 'system' BEGIN
  INSERT INTO message_words (message_words, rowid, content) VALUES ('delete', old.id, old.content);
  INSERT INTO message_words (rowid, content) VALUES (new.id, new.content);
END;
INSERT INTO message_words (rowid, content) SELECT id, content FROM messages WHERE role <> 'system';
)sql",
};
// migrate() indexes kSteps up to kSchemaVersion - 1, so raising the version without adding a step,
// or the reverse, has to stop the build.
static_assert(std::size(kSteps) == HistoryStore::kSchemaVersion);

// What SQLite said, for errors the page shows.
class SqlFailure : public HostError {
 public:
  // Both the message and the code are read from the connection here, so this must be built right
  // after the failing call; another SQLite call on db would replace them.
  SqlFailure(sqlite3* db, const std::string& what)
      : HostError(what + ": " + sqlite3_errmsg(db)), code(sqlite3_extended_errcode(db)) {}
  // The extended result code, which isDamage() reduces to its primary code.
  int code;
};

// The low byte of an extended code is the primary code. SQLITE_CORRUPT_VTAB, for example, is 267,
// and 267 & 0xff is 11, SQLITE_CORRUPT, so damage in the word index counts as well.
bool isDamage(int code) {
  switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

// Lets a statement be finalized on every way out, including a throw from step() or bindValue().
struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Throws rather than returning an empty Stmt, so callers use the result without a check. The -1
// makes SQLite read the text up to its terminating zero.
Stmt prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    throw SqlFailure(db, "history query failed");
  }
  return Stmt(raw);
}

// For fixed SQL without parameters; rows it may produce are discarded because no callback is
// given.
void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw SqlFailure(db, "history statement failed");
  }
}

void bindValue(sqlite3* db, sqlite3_stmt* s, int i, std::int64_t v) {
  if (sqlite3_bind_int64(s, i, v) != SQLITE_OK) throw SqlFailure(db, "history query failed");
}
// SQLITE_TRANSIENT makes SQLite take its own copy during the call. search() depends on that: it
// binds a temporary string that is gone before the statement is stepped.
void bindValue(sqlite3* db, sqlite3_stmt* s, int i, const std::string& v) {
  if (sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    throw SqlFailure(db, "history query failed");
  }
}

// true for a row, false when done; anything else throws.
bool step(sqlite3* db, sqlite3_stmt* s) {
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw SqlFailure(db, "history query failed");
}

// The text is fetched before its length because sqlite3_column_bytes then reports the size of that
// UTF-8 form. A NULL column becomes an empty string.
std::string text(sqlite3_stmt* s, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col))) : "";
}

std::int64_t integer(sqlite3_stmt* s, int col) {
  return sqlite3_column_int64(s, col);
}

// Rolls back unless committed, so a failure half-way leaves nothing behind.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at once, so a busy file shows here and not at the first write
  // after some reads.
  explicit Transaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
  // The result of ROLLBACK is ignored, as a destructor that runs during another exception must not
  // throw. Callers declare the transaction before their main statements, so those are finalized
  // before this runs.
  ~Transaction() {
    if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // db_ is cleared only after COMMIT has succeeded; if COMMIT throws, the destructor still rolls
  // back.
  void commit() {
    exec(db_, "COMMIT");
    db_ = nullptr;
  }

 private:
  sqlite3* db_;
};

// ---- argument checks: the page is trusted no further than its arguments are checked.

std::int64_t idArg(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) throw HostError(std::string("missing required argument `") + name + "`");
  // The JSON library holds signed and unsigned integers apart. An unsigned value is compared as
  // uint64_t because 2^63 and above would come out negative when read as int64_t below.
  if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() <= 0) ||
      (it->is_number_unsigned() &&
       it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    throw HostError(std::string("argument `") + name + "` must be a positive whole number");
  }
  return it->get<std::int64_t>();
}

// The limit counts bytes, not characters, and is checked first so that an oversized argument is
// refused before its content is scanned.
std::string textArg(const Json& args, const char* name, std::size_t maxBytes) {
  auto it = args.find(name);
  if (it == args.end()) throw HostError(std::string("missing required argument `") + name + "`");
  if (!it->is_string()) throw HostError(std::string("argument `") + name + "` must be a string");
  const std::string& s = it->get_ref<const std::string&>();
  if (s.size() > maxBytes) {
    throw HostError(std::string("argument `") + name + "` is longer than " +
                    std::to_string(maxBytes) + " bytes");
  }
  // A zero byte is valid UTF-8, so it needs a test of its own.
  if (s.find('\0') != std::string::npos || !isValidUtf8(s)) {
    throw HostError(std::string("argument `") + name + "` is not valid text");
  }
  return s;
}

// Has no default: a missing flag is an error. append() looks for the key itself before calling
// this, which is what makes `complete` optional there.
bool flagArg(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) throw HostError(std::string("missing required argument `") + name + "`");
  if (!it->is_boolean()) throw HostError(std::string("argument `") + name + "` must be a boolean");
  return it->get<bool>();
}

// Missing and null both mean the fallback; a number out of range is refused, not clamped.
int countArg(const Json& args, const char* name, int fallback, int max) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return fallback;
  // An unsigned value too large for int64_t turns negative in get(), for example 2^64 - 1 becomes
  // -1, and so fails the lower bound.
  if (!it->is_number_integer() || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > max) {
    throw HostError(std::string("argument `") + name + "` must be a whole number from 1 to " +
                    std::to_string(max));
  }
  return static_cast<int>(it->get<std::int64_t>());
}

// The first user message, on one line, cut at a whole character.
std::string titleFrom(const std::string& content) {
  std::string out;
  std::size_t chars = 0;
  // Set while a run of white space waits to be written. It is written as one space only when
  // another character follows, so "  Hi\n\tthere " becomes "Hi there" with nothing at either end.
  bool space = false;
  for (std::size_t i = 0; i < content.size() && chars < HistoryStore::kMaxTitleChars;) {
    const Utf8Step st = decodeUtf8At(content, i);
    // A step of length 0 means the bytes did not decode; skip then says how far to move, which
    // keeps the loop advancing.
    const std::size_t len = st.length ? st.length : st.skip;
    const bool isSpace = st.length == 1 && std::isspace(static_cast<unsigned char>(content[i]));
    if (isSpace || (st.length == 1 && static_cast<unsigned char>(content[i]) < 0x20)) {
      // White space before the first visible character is forgotten, since nothing has been
      // written yet.
      space = !out.empty();
    } else {
      if (space) out += ' ', ++chars;
      space = false;
      out.append(content, i, len);
      ++chars;
    }
    i += len;
  }
  return out;
}

// The user's words as an FTS5 query: every word a quoted string (so nothing the user types
// is FTS syntax) matching words that start with it, all of them required. Words without a
// letter or digit are dropped, since the index would not hold them anyway.
std::string matchExpression(const std::string& query) {
  // The query `foo "bar -- c` gives `"foo"* """bar"* "c"`: two prefixes, a dropped word and a
  // one-character word without the star. The result is empty when no word qualifies, and search()
  // must not run MATCH on that.
  std::string out;
  std::size_t terms = 0;
  std::size_t i = 0;
  // Words past kMaxQueryTerms are ignored; dropped words do not count towards the limit.
  while (i < query.size() && terms < HistoryStore::kMaxQueryTerms) {
    while (i < query.size() && std::isspace(static_cast<unsigned char>(query[i]))) ++i;
    const std::size_t start = i;
    while (i < query.size() && !std::isspace(static_cast<unsigned char>(query[i]))) ++i;
    const std::string word = query.substr(start, i - start);
    bool wordy = false;
    // Any byte of 0x80 or more counts as wordy, so words in other scripts are kept without having
    // to classify them.
    for (unsigned char c : word) wordy = wordy || std::isalnum(c) || c >= 0x80;
    if (!wordy) continue;
    // FTS5 reads strings separated by a space as an implicit AND.
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : word) {
      out += c;
      // Inside an FTS5 string a quote is written as two quotes.
      if (c == '"') out += '"';
    }
    // A word of one character matches that word alone: as a prefix it would match nearly
    // every message and cost a walk through the whole index.
    out += decodeUtf8At(word, 0).length == word.size() ? "\"" : "\"*";
    ++terms;
  }
  return out;
}

// A snippet split at FTS5's markers: [{text, mark}], the marked parts being matched words.
Json snippetParts(const std::string& s) {
  Json parts = Json::array();
  std::string cur;
  bool mark = false;
  auto flush = [&] {
    // Empty pieces are left out, as when a snippet starts with a marked word, so an empty snippet
    // gives an empty array.
    if (!cur.empty()) parts.push_back({{"text", cur}, {"mark", mark}});
    cur.clear();
  };
  for (char c : s) {
    if (c == kMarkOpen || c == kMarkClose) {
      flush();
      mark = c == kMarkOpen;
    } else {
      cur += c;
    }
  }
  flush();
  return parts;
}

// Formats in UTC, whatever the time zone of the machine. With ms at 0 the format "%Y-%m-%d" gives
// 1970-01-01. Output that does not fit the 64 bytes comes back as an empty string, since strftime
// then returns 0.
std::string timestamp(std::int64_t ms, const char* format) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// A created or renamed file has its name on disk only once its folder is synced. This is best
// effort: a failure is ignored, as the file operation itself has already succeeded.
void syncFolder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

HistoryStore::HistoryStore(fs::path folder, Clock clock)
    : folder_(std::move(folder)), clock_(std::move(clock)) {}

HistoryStore::~HistoryStore() {
  close();
}

fs::path HistoryStore::file() const {
  return folder_ / kFileName;
}

// Milliseconds since the Unix epoch, from the injected clock when there is one.
std::int64_t HistoryStore::now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes mutex_ itself, so code that already holds it calls closeFile() instead. A later guarded
// call opens the file again.
void HistoryStore::close() {
  std::lock_guard lock(mutex_);
  closeFile();
}

// Needs mutex_ held and may be called when nothing is open. The checkpointer goes first, so its
// own connection is closed too before the caller renames or deletes the file.
void HistoryStore::closeFile() {
  stopCheckpointer();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// The previous thread must have been joined, because assigning to a joinable std::thread ends the
// process. The flags are set without a lock since the thread that reads them does not exist yet.
void HistoryStore::startCheckpointer() {
  checkpointStop_ = false;
  checkpointDue_ = false;
  checkpointer_ = std::thread([this] { checkpointLoop(); });
}

// Callers hold mutex_ during the join. That cannot deadlock because checkpointLoop() takes only
// checkpointMutex_, and it has to stay that way. The wait lasts as long as a checkpoint already
// running.
void HistoryStore::stopCheckpointer() {
  if (!checkpointer_.joinable()) return;
  {
    std::lock_guard lock(checkpointMutex_);
    checkpointStop_ = true;
  }
  checkpointWake_.notify_all();
  checkpointer_.join();
}

// Called after a commit, because only committed pages can be copied from the log. Setting the flag
// under the lock keeps the wake-up from being lost between the thread's test and its wait.
void HistoryStore::wroteSomething() {
  {
    std::lock_guard lock(checkpointMutex_);
    checkpointDue_ = true;
  }
  checkpointWake_.notify_all();
}

// Runs on its own thread with its own connection and never touches db_. The connection is opened
// at the first write and kept for later rounds.
void HistoryStore::checkpointLoop() {
  sqlite3* db = nullptr;
  std::unique_lock lock(checkpointMutex_);
  while (!checkpointStop_) {
    // The predicate also covers a write that came in while a checkpoint was running: the flag is
    // already set, so the wait returns at once.
    checkpointWake_.wait(lock, [this] { return checkpointStop_ || checkpointDue_; });
    if (checkpointStop_) break;
    // Writes come in bursts (a reply streaming): gather them before copying.
    checkpointWake_.wait_for(lock, std::chrono::milliseconds(300),
                             [this] { return checkpointStop_; });
    if (checkpointStop_) break;
    // Cleared after the pause and before the copy. Writes at 0, 100 and 250 ms share one
    // checkpoint at about 300 ms, while one that lands during the copy sets the flag again and
    // gets another round.
    checkpointDue_ = false;
    // Released while copying so that wroteSomething(), and the caller behind it, does not wait for
    // the disk.
    lock.unlock();
    if (!db && sqlite3_open_v2(file().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                               nullptr) != SQLITE_OK) {
      // SQLite can hand back a handle even when opening fails, and it still has to be closed. The
      // next write tries to open again.
      sqlite3_close_v2(db);
      db = nullptr;
    }
    // PASSIVE: never waits for, nor holds up, the connection that writes.
    if (db) sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
  }
  lock.unlock();
  if (db) sqlite3_close_v2(db);
}

// Returns whether db_ is open, with mutex_ held by the caller. With Need::existing an absent
// folder or file gives false and nothing is created, so reading an empty history leaves no trace
// on disk; with Need::create the result is true or an exception.
bool HistoryStore::ensureOpen(Need need) {
  if (unavailable_) throw HostError(*unavailable_);
  if (db_) return true;
  struct stat st {};
  // lstat does not follow links, so a link in place of the folder is seen as a link and refused
  // below.
  if (::lstat(folder_.c_str(), &st) != 0) {
    if (need == Need::existing) return false;
    createPrivateDirectories(folder_);
  } else if (!S_ISDIR(st.st_mode)) {
    throw HostError("the history folder " + folder_.string() +
                    " is not a folder (a link or a file is in its place)");
  }
  const fs::path path = file();
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a file that is truly absent may lead to creating one; a permission or disk error must
    // not be taken for an empty history.
    if (errno != ENOENT) {
      throw HostError("cannot reach the history file " + path.string() + ": " +
                      std::strerror(errno));
    }
    if (need == Need::existing) return false;
    // Created here rather than by SQLite so it is private from its first byte; the
    // journal files SQLite adds take the same mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      throw HostError("cannot create the history file " + path.string() + ": " +
                      std::strerror(errno));
    }
    ::close(fd);
  } else if (!S_ISREG(st.st_mode)) {
    throw HostError("the history file " + path.string() + " is not a regular file");
  }
  openFile();
  return true;
}

// Expects the file to exist, as the flags hold no CREATE. A new file of zero bytes is an empty
// database to SQLite: it reports version 0 and migrate() fills it.
void HistoryStore::openFile() {
  const fs::path path = file();
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (!raw) throw HostError("cannot open the history file: out of memory");
  // Stored before anything can throw, so that damaged() and the handlers below can close it.
  // SQLite also returns a handle for most failed opens, and the error text is read from it.
  db_ = raw;
  sqlite3_extended_result_codes(db_, 1);
  try {
    if (rc != SQLITE_OK) {
      const int code = sqlite3_extended_errcode(db_);
      // A file that is there but cannot be opened for reading and writing is as good as
      // damaged for this program; it goes aside rather than stand in the way.
      if (isDamage(code) || (code & 0xff) == SQLITE_CANTOPEN || (code & 0xff) == SQLITE_PERM ||
          (code & 0xff) == SQLITE_READONLY) {
        // Does not return: it throws a HostError, which passes through the last handler with db_
        // already null.
        damaged(sqlite3_errmsg(db_));
      }
      throw SqlFailure(db_, "cannot open the history file " + path.string());
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // Defensive mode refuses SQL that could corrupt the file on purpose, such as direct writes to
    // the schema or to the shadow tables of the word index.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // The first read of the file: this is where a file that is not a database shows.
    int version = 0;
    {
      Stmt s = prepare(db_, "PRAGMA user_version");
      if (step(db_, s.get())) version = static_cast<int>(integer(s.get(), 0));
    }
    // Tested before the journal mode is set, because switching to WAL writes to the file.
    if (version > kSchemaVersion) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      // Left exactly as it is: a newer Marlune wrote it and can still read it.
      unavailable_ = "the history file " + path.string() +
                     " was written by a newer Marlune (schema " + std::to_string(version) +
                     ", this one knows " + std::to_string(kSchemaVersion) +
                     "); it is left untouched and history is off";
      throw HostError(*unavailable_);
    }
    {
      Stmt s = prepare(db_, "PRAGMA journal_mode=WAL");
      if (!step(db_, s.get()) || text(s.get(), 0) != "wal") {
        throw HostError("the history file " + path.string() + " cannot use write-ahead logging");
      }
    }
    // A kill loses nothing committed in WAL mode with NORMAL; only a power cut may lose
    // the last commits, and it never corrupts the file.
    exec(db_, "PRAGMA synchronous=NORMAL");
    // Overwrites deleted content with zeros, so the text of a removed conversation does not linger
    // in free pages.
    exec(db_, "PRAGMA secure_delete=ON");
    // SQLite leaves foreign keys unenforced by default, and the setting belongs to the connection,
    // so it is needed on each open.
    exec(db_, "PRAGMA foreign_keys=ON");
    // Search builds its snippets in a temporary table: kept in memory, never in a file.
    exec(db_, "PRAGMA temp_store=MEMORY");
    // The checkpointer thread copies the log into the file; this is only a backstop.
    exec(db_, "PRAGMA wal_autocheckpoint=20000");
    if (version < kSchemaVersion) migrate(version);
    // A quick look at the pages the first screens read, so damage shows here rather than
    // half-way through an answer.
    {
      Stmt s = prepare(db_, "SELECT count(*) FROM (SELECT id FROM conversations LIMIT 1)");
      // The count always gives one row, so its value does not matter; a failed read throws from
      // step().
      step(db_, s.get());
    }
    exec(db_,
         "CREATE VIRTUAL TABLE temp.snippet_words USING fts5 (content, "
         "tokenize = 'unicode61 remove_diacritics 2')");
    // Started last, so the handlers below can close db_ without a running thread to stop.
    startCheckpointer();
  } catch (const SqlFailure& e) {
    // damaged() throws, so the lines after it run only for other failures, such as a busy file,
    // where a later call may try again.
    if (isDamage(e.code)) damaged(e.what());
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  } catch (...) {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

// Brings the file from version `from` to kSchemaVersion. A file that already has tables is copied
// first, and a failed copy stops the update before anything in the original changes.
void HistoryStore::migrate(int from) {
  const fs::path path = file();
  bool empty = true;
  {
    Stmt s = prepare(db_, "SELECT count(*) FROM sqlite_schema");
    if (step(db_, s.get())) empty = integer(s.get(), 0) == 0;
  }
  // Version 0 is what SQLite reports for a file where no version was set, so tables in such a file
  // came from somewhere else.
  if (from == 0 && !empty) {
    throw HostError("the history file " + path.string() +
                    " holds tables this program did not make; it is left untouched");
  }
  if (!empty) {
    // The copy comes first: whatever the migration does, the file as it was stays here.
    const fs::path copy = folder_ / ("history-v" + std::to_string(from) + "-" +
                                     timestamp(now(), "%Y%m%d-%H%M%S") + ".db");
    // O_EXCL refuses to reuse a name, so a second attempt within the same second fails rather than
    // overwriting the first copy.
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      throw HostError("cannot copy the history file before updating it to " + copy.string() + ": " +
                      std::strerror(errno));
    }
    ::close(fd);
    sqlite3* dst = nullptr;
    int rc =
        sqlite3_open_v2(copy.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc == SQLITE_OK) {
      // The backup interface reads through db_, so commits still sitting in the log are copied
      // too; copying the file's bytes would miss them.
      sqlite3_backup* b = sqlite3_backup_init(dst, "main", db_, "main");
      // -1 copies all pages in one step, and SQLITE_DONE means success. A small read of the copy
      // then replaces that code, so rc is SQLITE_OK only if the copy was finished and can be read.
      rc = b ? sqlite3_backup_step(b, -1) : sqlite3_errcode(dst);
      if (b) sqlite3_backup_finish(b);
      if (rc == SQLITE_DONE)
        rc = sqlite3_exec(dst, "PRAGMA user_version", nullptr, nullptr, nullptr);
    }
    // Taken before the close, since the message belongs to the connection.
    const std::string why = dst ? sqlite3_errmsg(dst) : "out of memory";
    sqlite3_close_v2(dst);
    if (rc != SQLITE_OK) {
      std::error_code ec;
      fs::remove(copy, ec);
      throw HostError("cannot copy the history file before updating it to " + copy.string() + ": " +
                      why);
    }
    // The copy and then its folder entry are flushed before the migration starts, so a power cut
    // during the update should still find the copy.
    const int cfd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    if (cfd >= 0) ::fsync(cfd), ::close(cfd);
    syncFolder(folder_);
  }
  // The steps and the version number share one transaction, so the file ends up wholly at the old
  // version or wholly at the new one.
  Transaction t(db_);
  // kSteps[v] leads from version v to v + 1: a new file runs both steps, while a version 1 file
  // runs only kSteps[1].
  for (int v = from; v < kSchemaVersion; ++v) exec(db_, kSteps[v]);
  exec(db_, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  t.commit();
}

// Expects mutex_ held and always throws; callers rely on it not returning.
void HistoryStore::damaged(const std::string& reason) {
  const fs::path path = file();
  // Both connections must be gone before the rename, or they would go on using the file under its
  // new name.
  closeFile();
  const std::string stamp = timestamp(now(), "%Y%m%d-%H%M%S");
  fs::path aside = folder_ / ("history-damaged-" + stamp + ".db");
  // rename() silently replaces its target, so a free name is looked for: the plain stamp, then -2,
  // -3 and so on. symlink_status makes a dangling link count as taken.
  for (int n = 2; fs::exists(fs::symlink_status(aside)); ++n) {
    aside = folder_ / ("history-damaged-" + stamp + "-" + std::to_string(n) + ".db");
  }
  std::string message = "the history file " + path.string() + " could not be read (" + reason + ")";
  if (::rename(path.c_str(), aside.c_str()) == 0) {
    // The journal files belong to the damaged file; left behind, they would be applied to
    // whichever file takes its name next.
    for (const char* suffix : kCompanions) {
      ::rename((path.string() + suffix).c_str(), (aside.string() + suffix).c_str());
    }
    syncFolder(folder_);
    message += "; it was moved to " + aside.string() +
               ". History is not kept until Marlune starts again, which begins a new file";
  } else {
    message += std::string("; it could not be moved aside (") + std::strerror(errno) +
               ") and is left as it is. History is off";
  }
  // From here ensureOpen() throws this message, which also keeps a later append() from quietly
  // starting an empty history in the same run.
  unavailable_ = message;
  throw HostError(message);
}

template <typename F>
auto HistoryStore::guarded(Need need, F&& body) {
  // Held for the whole body, so a body must not call close() or another guarded method, nor wait
  // for the user. The return type is deduced, which is why this definition has to stand before its
  // uses.
  std::lock_guard lock(mutex_);
  // Outside the try because openFile() deals with damage on its own; the body learns from `open`
  // whether there is a database to query.
  const bool open = ensureOpen(need);
  try {
    return body(open);
  } catch (const SqlFailure& e) {
    // The body's statements are already finalized by unwinding when the file is closed here.
    // Ordinary HostErrors, such as an unknown id, do not match this handler and pass on unchanged.
    if (isDamage(e.code)) damaged(e.what());
    throw;
  }
}

// Never opens the file, so damage that no call has run into yet is not reported here.
Json HistoryStore::status() {
  std::lock_guard lock(mutex_);
  if (unavailable_) return {{"exists", true}, {"available", false}, {"problem", *unavailable_}};
  struct stat st {};
  const bool exists = db_ || ::lstat(file().c_str(), &st) == 0;
  return {{"exists", exists}, {"available", true}, {"problem", nullptr}};
}

Json HistoryStore::append(const Json& args) {
  // Everything is checked before the file is touched.
  std::optional<std::int64_t> conversation;
  // A missing or null id means a new conversation.
  if (auto it = args.find("conversationId"); it != args.end() && !it->is_null()) {
    conversation = idArg(args, "conversationId");
  }
  const std::string assistantId = textArg(args, "assistantId", kMaxLabelBytes);
  const std::string assistantName = textArg(args, "assistantName", kMaxLabelBytes);
  const std::string model = textArg(args, "model", kMaxLabelBytes);
  auto msgs = args.find("messages");
  if (msgs == args.end() || !msgs->is_array() || msgs->empty() ||
      msgs->size() > kMaxMessagesPerAppend) {
    throw HostError("argument `messages` must be an array of 1 to " +
                    std::to_string(kMaxMessagesPerAppend) + " messages");
  }
  struct Message {
    std::string role, content;
    bool complete;
  };
  std::vector<Message> messages;
  for (const Json& m : *msgs) {
    if (!m.is_object()) throw HostError("each message must be an object");
    // `complete` starts as true, so only a reply still being written has to send the flag.
    Message msg{textArg(m, "role", 16), textArg(m, "content", kMaxContentBytes), true};
    if (msg.role != "system" && msg.role != "user" && msg.role != "assistant") {
      throw HostError("a message's role must be system, user or assistant");
    }
    if (auto c = m.find("complete"); c != m.end()) msg.complete = flagArg(m, "complete");
    messages.push_back(std::move(msg));
  }

  // The only call that may create the file.
  return guarded(Need::create, [&](bool) -> Json {
    // One time for the whole call, so the conversation and the messages written with it carry the
    // same value.
    const std::int64_t t = now();
    Transaction tx(db_);
    std::int64_t id = 0;
    std::string title;
    if (conversation) {
      Stmt s = prepare(db_, "SELECT title FROM conversations WHERE id = ?1");
      bindValue(db_, s.get(), 1, *conversation);
      if (!step(db_, s.get())) throw HostError("no conversation " + std::to_string(*conversation));
      id = *conversation;
      // The conversation row keeps the assistant and model it began with; a change made since then
      // is recorded only on the new messages.
      title = text(s.get(), 0);
    } else {
      Stmt s = prepare(db_,
                       "INSERT INTO conversations (title, assistant_id, assistant_name, model, "
                       "created_at, updated_at) VALUES ('', ?1, ?2, ?3, ?4, ?4)");
      bindValue(db_, s.get(), 1, assistantId);
      bindValue(db_, s.get(), 2, assistantName);
      bindValue(db_, s.get(), 3, model);
      bindValue(db_, s.get(), 4, t);
      step(db_, s.get());
      id = sqlite3_last_insert_rowid(db_);
    }
    Json ids = Json::array();
    Stmt ins = prepare(db_,
                       "INSERT INTO messages (conversation_id, role, content, assistant_id, "
                       "assistant_name, model, complete, created_at, updated_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)");
    for (const Message& m : messages) {
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      sqlite3_reset(ins.get());
      bindValue(db_, ins.get(), 1, id);
      bindValue(db_, ins.get(), 2, m.role);
      bindValue(db_, ins.get(), 3, m.content);
      bindValue(db_, ins.get(), 4, assistantId);
      bindValue(db_, ins.get(), 5, assistantName);
      bindValue(db_, ins.get(), 6, model);
      bindValue(db_, ins.get(), 7, std::int64_t{m.complete ? 1 : 0});
      bindValue(db_, ins.get(), 8, t);
      step(db_, ins.get());
      // The word index trigger does an insert of its own, but SQLite restores the last rowid when
      // a trigger ends, so this is the message's id.
      ids.push_back(static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_)));
      // The first user message that yields any text names the conversation: system, "Hi", "More"
      // gives "Hi". A title already stored is left as it is.
      if (title.empty() && m.role == "user") title = titleFrom(m.content);
    }
    Stmt up = prepare(db_, "UPDATE conversations SET title = ?2, updated_at = ?3 WHERE id = ?1");
    bindValue(db_, up.get(), 1, id);
    bindValue(db_, up.get(), 2, title);
    bindValue(db_, up.get(), 3, t);
    step(db_, up.get());
    tx.commit();
    // After the commit, as the checkpointer could not copy the pages earlier.
    wroteSomething();
    return {{"conversationId", id}, {"messageIds", ids}};
  });
}

// Replaces the whole content of a reply, not just its new part, so a streaming caller sends the
// full text so far each time.
Json HistoryStore::update(const Json& args) {
  const std::int64_t messageId = idArg(args, "messageId");
  const std::string content = textArg(args, "content", kMaxContentBytes);
  const bool complete = flagArg(args, "complete");
  return guarded(Need::existing, [&](bool open) -> Json {
    if (!open) throw HostError("no message " + std::to_string(messageId));
    const std::int64_t t = now();
    Transaction tx(db_);
    Stmt s = prepare(db_, "SELECT conversation_id, role FROM messages WHERE id = ?1");
    bindValue(db_, s.get(), 1, messageId);
    if (!step(db_, s.get())) throw HostError("no message " + std::to_string(messageId));
    const std::int64_t conversation = integer(s.get(), 0);
    // Only a reply grows while it streams; what the user sent stays as it was sent.
    if (text(s.get(), 1) != "assistant") throw HostError("only a reply can be updated");
    // When text and flag are unchanged no row matches, which spares a rewrite and a new index
    // entry. The conversation below still gets the new time and moves up the list.
    Stmt up = prepare(db_,
                      "UPDATE messages SET content = ?2, complete = ?3, updated_at = ?4 "
                      "WHERE id = ?1 AND (content <> ?2 OR complete <> ?3)");
    bindValue(db_, up.get(), 1, messageId);
    bindValue(db_, up.get(), 2, content);
    bindValue(db_, up.get(), 3, std::int64_t{complete ? 1 : 0});
    bindValue(db_, up.get(), 4, t);
    step(db_, up.get());
    Stmt c = prepare(db_, "UPDATE conversations SET updated_at = ?2 WHERE id = ?1");
    bindValue(db_, c.get(), 1, conversation);
    bindValue(db_, c.get(), 2, t);
    step(db_, c.get());
    tx.commit();
    wroteSomething();
    return nullptr;
  });
}

Json HistoryStore::dropReply(const Json& args) {
  const std::int64_t messageId = idArg(args, "messageId");
  return guarded(Need::existing, [&](bool open) -> Json {
    if (!open) throw HostError("no message " + std::to_string(messageId));
    Transaction tx(db_);
    Stmt s = prepare(db_, "SELECT role, complete FROM messages WHERE id = ?1");
    bindValue(db_, s.get(), 1, messageId);
    if (!step(db_, s.get())) throw HostError("no message " + std::to_string(messageId));
    // What the user sent, and a reply that ended well, are never taken back this way.
    if (text(s.get(), 0) != "assistant" || integer(s.get(), 1) != 0) {
      throw HostError("only an unfinished reply can be dropped");
    }
    // The delete trigger passes the old text to message_words, which stores no text itself and
    // needs it to find the entries to remove. The conversation stays, with its updated time
    // unchanged.
    Stmt del = prepare(db_, "DELETE FROM messages WHERE id = ?1");
    bindValue(db_, del.get(), 1, messageId);
    step(db_, del.get());
    tx.commit();
    wroteSomething();
    return nullptr;
  });
}

Json HistoryStore::list(const Json& args) {
  const int limit = countArg(args, "limit", 50, kMaxPageSize);
  // The cursor holds both sort keys because several conversations can share one time. With rows
  // (100, 7), (100, 5), (90, 9) and a limit of 1, the cursor after the first page is (100, 7) and
  // the next page starts at (100, 5).
  std::optional<std::pair<std::int64_t, std::int64_t>> before;
  if (auto it = args.find("before"); it != args.end() && !it->is_null()) {
    if (!it->is_object()) throw HostError("argument `before` must be an object");
    auto u = it->find("updatedAt");
    if (u == it->end() || !u->is_number_integer()) {
      throw HostError("argument `before.updatedAt` must be a whole number");
    }
    before = {u->get<std::int64_t>(), idArg(*it, "id")};
  }
  return guarded(Need::existing, [&](bool open) -> Json {
    Json items = Json::array();
    if (!open) return {{"items", items}, {"next", nullptr}};
    // Paged by the last row seen rather than by an offset, so a page deep down costs what
    // the first one does.
    const std::string sql =
        std::string(
            "SELECT c.id, c.title, c.assistant_id, c.assistant_name, c.model, "
            "c.created_at, c.updated_at, (SELECT count(*) FROM messages m "
            "WHERE m.conversation_id = c.id AND m.role <> 'system') FROM conversations c ") +
        (before ? "WHERE (c.updated_at, c.id) < (?1, ?2) " : "") +
        "ORDER BY c.updated_at DESC, c.id DESC LIMIT ?3";
    Stmt s = prepare(db_, sql.c_str());
    if (before) {
      bindValue(db_, s.get(), 1, before->first);
      bindValue(db_, s.get(), 2, before->second);
    }
    // One row more than asked for shows whether another page follows. The limit is ?3 in both
    // forms of the query, so its number holds when ?1 and ?2 are absent.
    bindValue(db_, s.get(), 3, std::int64_t{limit} + 1);
    Json next = nullptr;
    while (step(db_, s.get())) {
      if (static_cast<int>(items.size()) == limit) {
        // The extra row is dropped and the cursor taken from the last row kept. The limit is at
        // least 1, so there is such a row.
        const Json& last = items.back();
        next = {{"updatedAt", last["updatedAt"]}, {"id", last["id"]}};
        break;
      }
      items.push_back({{"id", integer(s.get(), 0)},
                       {"title", text(s.get(), 1)},
                       {"assistantId", text(s.get(), 2)},
                       {"assistantName", text(s.get(), 3)},
                       {"model", text(s.get(), 4)},
                       {"createdAt", integer(s.get(), 5)},
                       {"updatedAt", integer(s.get(), 6)},
                       {"messageCount", integer(s.get(), 7)}});
    }
    return {{"items", items}, {"next", next}};
  });
}

// Works in two passes: the stored index finds and ranks messages, then a small temporary index of
// the winners produces their snippets.
Json HistoryStore::search(const Json& args) {
  const std::string query = textArg(args, "query", kMaxQueryBytes);
  const int limit = countArg(args, "limit", kMaxSearchResults, kMaxSearchResults);
  const std::string match = matchExpression(query);
  return guarded(Need::existing, [&](bool open) -> Json {
    Json results = Json::array();
    // A query without a usable word finds nothing; an empty MATCH expression would be a syntax
    // error.
    if (!open || match.empty()) return results;
    // The newest matches, walked in index order so the walk stops early, then ranked.
    std::vector<std::pair<double, std::int64_t>> ranked;
    {
      Stmt s = prepare(db_,
                       "SELECT rowid, rank FROM message_words WHERE message_words MATCH ?1 "
                       "ORDER BY rowid DESC LIMIT ?2");
      bindValue(db_, s.get(), 1, match);
      // Bounds the cost of common words: only this many of the newest matches are ranked, and
      // older ones are not considered.
      bindValue(db_, s.get(), 2, std::int64_t{kRankedMatches});
      while (step(db_, s.get())) {
        ranked.emplace_back(sqlite3_column_double(s.get(), 1), integer(s.get(), 0));
      }
    }
    // FTS5 gives better matches a lower rank, so ascending order puts the best first. The stable
    // sort keeps newer messages ahead among equal ranks.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (static_cast<int>(ranked.size()) > limit) ranked.resize(static_cast<std::size_t>(limit));
    if (ranked.empty()) return results;

    // Snippets come from a small index of just these messages, made with the same word
    // rules, so the marked words are exactly the ones that matched.
    exec(db_, "DELETE FROM temp.snippet_words");
    Stmt row = prepare(db_,
                       "SELECT m.conversation_id, m.role, m.content, c.title, c.updated_at "
                       "FROM messages m JOIN conversations c ON c.id = m.conversation_id "
                       "WHERE m.id = ?1");
    Stmt put = prepare(db_, "INSERT INTO temp.snippet_words (rowid, content) VALUES (?1, ?2)");
    for (const auto& [rank, id] : ranked) {
      sqlite3_reset(row.get());
      bindValue(db_, row.get(), 1, id);
      if (!step(db_, row.get())) continue;
      results.push_back({{"messageId", id},
                         {"conversationId", integer(row.get(), 0)},
                         {"role", text(row.get(), 1)},
                         {"title", text(row.get(), 3)},
                         {"updatedAt", integer(row.get(), 4)},
                         {"snippet", Json::array()}});
      sqlite3_reset(put.get());
      bindValue(db_, put.get(), 1, id);
      bindValue(db_, put.get(), 2, text(row.get(), 2));
      step(db_, put.get());
    }
    // char(2) and char(3) must stay equal to kMarkOpen and kMarkClose, which snippetParts() looks
    // for.
    const std::string sql = "SELECT rowid, snippet(snippet_words, 0, char(2), char(3), '…', " +
                            std::to_string(kSnippetTokens) +
                            ") FROM temp.snippet_words WHERE snippet_words MATCH ?1";
    Stmt snip = prepare(db_, sql.c_str());
    bindValue(db_, snip.get(), 1, match);
    // Rows arrive in no promised order, so they are gathered by message id and matched to the
    // ranked results below.
    std::map<std::int64_t, std::string> snippets;
    while (step(db_, snip.get())) snippets[integer(snip.get(), 0)] = text(snip.get(), 1);
    // Drops the copied message text as soon as it has been used. The same delete before the
    // inserts clears what a search that threw half-way left behind.
    exec(db_, "DELETE FROM temp.snippet_words");
    for (Json& r : results) {
      // operator[] gives an empty string for a message without a snippet, which becomes an empty
      // array.
      r["snippet"] = snippetParts(snippets[r["messageId"].get<std::int64_t>()]);
    }
    return results;
  });
}

// Does not lock or open anything: the caller must be inside guarded() with the file open. An
// unknown id is a plain HostError, which exportAll() tells apart from an SqlFailure.
Json HistoryStore::conversationById(std::int64_t id) {
  Stmt c = prepare(db_,
                   "SELECT id, title, assistant_id, assistant_name, model, created_at, updated_at "
                   "FROM conversations WHERE id = ?1");
  bindValue(db_, c.get(), 1, id);
  if (!step(db_, c.get())) throw HostError("no conversation " + std::to_string(id));
  Json out = {{"id", integer(c.get(), 0)},       {"title", text(c.get(), 1)},
              {"assistantId", text(c.get(), 2)}, {"assistantName", text(c.get(), 3)},
              {"model", text(c.get(), 4)},       {"createdAt", integer(c.get(), 5)},
              {"updatedAt", integer(c.get(), 6)}};
  Json messages = Json::array();
  // Ids grow as messages are added, so ordering by id gives the order in which they were written.
  Stmt m = prepare(db_,
                   "SELECT id, role, content, assistant_id, assistant_name, model, complete, "
                   "created_at, updated_at FROM messages WHERE conversation_id = ?1 ORDER BY id");
  bindValue(db_, m.get(), 1, id);
  while (step(db_, m.get())) {
    messages.push_back({{"id", integer(m.get(), 0)},
                        {"role", text(m.get(), 1)},
                        {"content", text(m.get(), 2)},
                        {"assistantId", text(m.get(), 3)},
                        {"assistantName", text(m.get(), 4)},
                        {"model", text(m.get(), 5)},
                        {"complete", integer(m.get(), 6) != 0},
                        {"createdAt", integer(m.get(), 7)},
                        {"updatedAt", integer(m.get(), 8)}});
  }
  out["messages"] = std::move(messages);
  return out;
}

Json HistoryStore::open(const Json& args) {
  const std::int64_t id = idArg(args, "id");
  return guarded(Need::existing, [&](bool open) -> Json {
    if (!open) throw HostError("no conversation " + std::to_string(id));
    return conversationById(id);
  });
}

Json HistoryStore::remove(const Json& args) {
  const std::int64_t id = idArg(args, "id");
  return guarded(Need::existing, [&](bool open) -> Json {
    if (!open) return false;
    Transaction tx(db_);
    // Messages go first because the foreign key forbids deleting a conversation they still refer
    // to.
    Stmt m = prepare(db_, "DELETE FROM messages WHERE conversation_id = ?1");
    bindValue(db_, m.get(), 1, id);
    step(db_, m.get());
    Stmt c = prepare(db_, "DELETE FROM conversations WHERE id = ?1");
    bindValue(db_, c.get(), 1, id);
    step(db_, c.get());
    // Counts only the statement just run, the delete on conversations, and leaves out rows changed
    // by triggers. An unknown id thus gives false and not an error.
    const bool removed = sqlite3_changes(db_) > 0;
    tx.commit();
    wroteSomething();
    return removed;
  });
}

// Works without guarded(), which would refuse while unavailable_ is set, and deletes files rather
// than rows so that it also helps with a file SQLite cannot read.
Json HistoryStore::removeAll() {
  std::lock_guard lock(mutex_);
  closeFile();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder_, ec))) return nullptr;
  // The companions go before the file: a WAL left without its file would be applied to
  // the next file of that name.
  std::vector<fs::path> doomed;
  // Paths are collected first so the folder does not change while it is being walked.
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 is a prefix test. It takes in the database, its journals, the
    // migration copies and the damaged files.
    if (name.rfind("history", 0) == 0) doomed.push_back(entry.path());
  }
  // A companion's path is its database path plus a suffix, so longest first puts history.db-wal
  // before history.db.
  std::sort(doomed.begin(), doomed.end(), [](const fs::path& a, const fs::path& b) {
    return a.string().size() > b.string().size();
  });
  for (const fs::path& p : doomed) {
    // A file that has gone meanwhile is fine; any other failure stops here, with the remaining
    // files and unavailable_ left as they were.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      throw HostError("could not delete " + p.string() + ": " + std::strerror(errno));
    }
  }
  syncFolder(folder_);
  // Deleting everything is also the way out after a damaged file was moved aside.
  unavailable_.reset();
  return nullptr;
}

// Oldest first, so when exported names collide the oldest conversation gets the name without a
// number.
std::vector<std::int64_t> HistoryStore::allIds() {
  return guarded(Need::existing, [&](bool open) {
    std::vector<std::int64_t> ids;
    if (!open) return ids;
    Stmt s = prepare(db_, "SELECT id FROM conversations ORDER BY created_at, id");
    while (step(db_, s.get())) ids.push_back(integer(s.get(), 0));
    return ids;
  });
}

// Returns saved as false when the user cancels the dialog; a failure to read or write is thrown
// instead.
Json HistoryStore::exportOne(const Json& args, FileChooser& chooser) {
  const std::int64_t id = idArg(args, "id");
  const Json conversation = guarded(Need::existing, [&](bool open) -> Json {
    if (!open) throw HostError("no conversation " + std::to_string(id));
    return conversationById(id);
  });
  // Asked without the lock held: the user may take their time.
  const auto target = chooser.chooseSaveFile(historyFileName(conversation));
  if (!target) return {{"saved", false}};
  writeFileAtomic(*target, historyMarkdown(conversation));
  return {{"saved", true}};
}

// Reads in batches under the lock and writes the files without it, so other calls get their turn.
// 450 conversations are read as 200, 200 and 50.
Json HistoryStore::exportAll(FileChooser& chooser) {
  const auto folder = chooser.chooseFolder();
  if (!folder) return {{"saved", 0}, {"cancelled", true}};
  std::set<std::string> used;
  std::int64_t saved = 0;
  const std::vector<std::int64_t> ids = allIds();
  for (std::size_t start = 0; start < ids.size(); start += kExportBatch) {
    std::vector<Json> batch;
    guarded(Need::existing, [&](bool open) {
      // The file can be deleted between two batches; `open` is then false and the batch stays
      // empty.
      for (std::size_t i = start; open && i < ids.size() && i < start + kExportBatch; ++i) {
        try {
          batch.push_back(conversationById(ids[i]));
        } catch (const SqlFailure&) {
          throw;
        } catch (const HostError&) {
          // Deleted meanwhile: nothing to export.
        }
      }
      return 0;
    });
    for (const Json& c : batch) {
      // Never over an existing file: the folder may hold an earlier export.
      const std::string name = historyFileName(c);
      // Cuts the ".md" that historyFileName() always adds, so the number goes before it: "x.md",
      // "x (2).md", "x (3).md".
      const std::string stem = name.substr(0, name.size() - 3);
      std::string chosen = name;
      std::error_code ec;
      for (int n = 2; used.count(chosen) || fs::exists(fs::symlink_status(*folder / chosen, ec));
           ++n) {
        chosen = stem + " (" + std::to_string(n) + ").md";
      }
      used.insert(chosen);
      writeFileAtomic(*folder / chosen, historyMarkdown(c));
      ++saved;
    }
  }
  return {{"saved", saved}};
}

// Takes the JSON made by conversationById(). Title and names pass through titleFrom() so that a
// line break in them cannot split a heading.
std::string historyMarkdown(const Json& c) {
  std::string out = "# " + titleFrom(c.value("title", std::string())) + "\n\n";
  const std::string assistant = c.value("assistantName", std::string());
  out += "Assistant: " + assistant + " · Model: " + c.value("model", std::string()) +
         " · Started: " + timestamp(c.value("createdAt", std::int64_t{0}), "%Y-%m-%d %H:%M UTC") +
         "\n";
  for (const Json& m : c.value("messages", Json::array())) {
    const std::string role = m.value("role", std::string());
    // Uses the name stored with the message, as the assistant can change within a conversation,
    // and falls back to the conversation's name only if the key is missing.
    std::string heading = role == "user"     ? "You"
                          : role == "system" ? "System prompt"
                                             : titleFrom(m.value("assistantName", assistant));
    if (role == "assistant" && heading.empty()) heading = "Assistant";
    out += "\n## " + heading + "\n\n";
    const std::string content = m.value("content", std::string());
    out += content;
    // Makes sure the next heading starts on its own line.
    if (content.empty() || content.back() != '\n') out += '\n';
  }
  return out;
}

// Gives the UTC start date, the cleaned title and ".md". For the title `What/why: a "test"?` and a
// createdAt of 0 the result is "1970-01-01 What why a test.md".
std::string historyFileName(const Json& c) {
  std::string name = timestamp(c.value("createdAt", std::int64_t{0}), "%Y-%m-%d") + " ";
  const std::string title = titleFrom(c.value("title", std::string()));
  std::string cleaned;
  std::size_t chars = 0;
  // Counts characters read from the title, not those kept, so replaced ones use up the limit as
  // well.
  for (std::size_t i = 0; i < title.size() && chars < 60;) {
    const Utf8Step st = decodeUtf8At(title, i);
    const std::size_t len = st.length ? st.length : st.skip;
    const unsigned char b = static_cast<unsigned char>(title[i]);
    // Characters that some file system or file manager refuses or misreads.
    if (len == 1 && (b < 0x20 || b == ' ' || std::strchr("/\\:*?\"<>|", b))) {
      // A run of refused characters and spaces becomes a single space, with none at the start.
      if (!cleaned.empty() && cleaned.back() != ' ') cleaned += ' ';
    } else if (st.length) {
      cleaned.append(title, i, len);
    }
    ++chars;
    i += len;
  }
  while (!cleaned.empty() && (cleaned.back() == ' ' || cleaned.back() == '.')) cleaned.pop_back();
  // Spaces and dots are trimmed at both ends; a title such as "..." ends up empty and gets the
  // fixed word below.
  while (!cleaned.empty() && (cleaned.front() == ' ' || cleaned.front() == '.'))
    cleaned.erase(0, 1);
  name += cleaned.empty() ? std::string("Conversation") : cleaned;
  return name + ".md";
}

}  // namespace marlune
