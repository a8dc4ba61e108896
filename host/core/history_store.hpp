#pragma once
// The conversation history the user opted into: a SQLite file of the host's own, in a
// folder of the application-data directory that the pages' file and SQL commands cannot
// reach. The pages only ever use the typed operations below; none of them takes SQL.
//
// The file is opened at the first operation that needs it and created only by the first
// append, so while history is off nothing is written, and start-up does not grow with it.
// A file SQLite cannot read is moved aside (never written over) and the store then
// answers every operation with the same error, which names both paths.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"

struct sqlite3;

namespace marlune {

class FileChooser;

// The history's folder inside the application-data directory.
inline constexpr const char* kHistoryFolderName = "history";

class HistoryStore {
 public:
  // Version 1 holds the conversations and messages; version 2 adds the word index.
  static constexpr int kSchemaVersion = 2;

  // Bounds on what one request may carry or ask for.
  static constexpr std::size_t kMaxContentBytes = 4u << 20;
  static constexpr std::size_t kMaxLabelBytes = 256;  // assistant id and name, model
  static constexpr std::size_t kMaxMessagesPerAppend = 3;
  static constexpr std::size_t kMaxQueryBytes = 512;
  static constexpr std::size_t kMaxQueryTerms = 16;
  static constexpr int kMaxPageSize = 100;
  static constexpr int kMaxSearchResults = 50;
  static constexpr std::size_t kMaxTitleChars = 100;
  // Search ranks the newest this many matches by relevance: a word found in tens of
  // thousands of messages is answered in milliseconds, and older matches of rarer words
  // still come first among them.
  static constexpr int kRankedMatches = 500;

  using Clock = std::function<std::int64_t()>;  // milliseconds since the epoch

  // `folder` holds the file "history.db" and its companions; created (0700) on first append.
  explicit HistoryStore(std::filesystem::path folder, Clock clock = {});
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path file() const;

  // Each operation takes its bridge arguments as they came and checks every one of them;
  // a bad one fails with a HostError and changes nothing.

  // {conversationId: null|id, messages: [{role, content, complete?}], assistantId,
  //  assistantName, model} -> {conversationId, messageIds: [...]}. Without a conversation
  // id a new conversation starts, titled by its first user message.
  Json append(const Json& args);
  // {messageId, content, complete} -> null: the streaming reply as far as it has come.
  Json update(const Json& args);
  // {messageId} -> null: a reply that failed before it ended is taken out again, as the chat
  // takes it out of the conversation. Only an unfinished reply can be dropped.
  Json dropReply(const Json& args);
  // {limit, before?: {updatedAt, id}} -> {items: [...], next: cursor|null}, newest first.
  Json list(const Json& args);
  // {query, limit} -> [{conversationId, messageId, role, title, updatedAt, snippet: [{text,
  // mark}]}]
  Json search(const Json& args);
  // {id} -> the conversation with all its messages, oldest first.
  Json open(const Json& args);
  // {id} -> whether it was there.
  Json remove(const Json& args);
  // Removes the file, its companions, its backups and any file moved aside: all history.
  Json removeAll();
  // {id}: asks `chooser` for a file and writes the conversation there as Markdown.
  // -> {saved: bool} (false when the user cancelled).
  Json exportOne(const Json& args, FileChooser& chooser);
  // Asks for a folder and writes every conversation into it -> {saved: count}|{saved: 0,
  // cancelled: true}.
  Json exportAll(FileChooser& chooser);
  // -> {exists, available, problem}: whether a file is there and usable, without creating it.
  Json status();

  // Closes the file (the next operation opens it again).
  void close();

 private:
  enum class Need { existing, create };
  // Opens the file when needed; false when it does not exist and `need` is existing.
  bool ensureOpen(Need need);  // caller holds mutex_
  void openFile();             // caller holds mutex_
  void migrate(int from);      // caller holds mutex_
  // Moves the file and its companions aside, closes it and makes the store unavailable.
  [[noreturn]] void damaged(const std::string& reason);  // caller holds mutex_
  template <typename F>
  auto guarded(Need need, F&& body);
  std::int64_t now() const;
  void closeFile();  // caller holds mutex_
  // Checkpoints run on a thread and connection of their own, so no append waits for the
  // write-ahead log to be copied into the file.
  void startCheckpointer();
  void stopCheckpointer();
  void wroteSomething();
  void checkpointLoop();
  Json conversationById(std::int64_t id);  // caller holds mutex_, file open
  std::vector<std::int64_t> allIds();

  std::filesystem::path folder_;
  Clock clock_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::optional<std::string> unavailable_;  // why history cannot be used in this run

  std::thread checkpointer_;
  std::mutex checkpointMutex_;
  std::condition_variable checkpointWake_;
  bool checkpointStop_ = false;
  bool checkpointDue_ = false;
};

// The conversation (as `open` answers it) as Markdown: a title line, then each message
// under a heading naming its speaker, its text exactly as written.
std::string historyMarkdown(const Json& conversation);

// "2026-12-16 Title words.md": a file name that is safe on any common file system.
std::string historyFileName(const Json& conversation);

}  // namespace marlune
