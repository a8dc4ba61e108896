// History benchmark: builds a large generated history with the store itself, then times
// what the user waits for. Not a test: it prints figures against the goals.
//
//   marlune_history_bench generate FOLDER [conversations]   (10 messages each)
//   marlune_history_bench measure FOLDER
//   marlune_history_bench kills FOLDER [rounds]
//
// "kills" saves streamed replies in a child process and kills it with SIGKILL at random
// moments, then checks the file (integrity_check) and that every acknowledged write is there.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "history_store.hpp"

namespace fs = std::filesystem;
using marlune::HistoryStore;
using marlune::Json;
using Clock = std::chrono::steady_clock;

namespace {

// Time this thread spent on the processor: on a machine shared with other work, wall time
// also counts the waits for a core.
double cpuMs() {
  // Seconds and nanoseconds both become milliseconds: 2 s and 500,000 ns give 2000.5.
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Nearest rank on a sorted copy, so the caller's samples keep their order. With 30 samples and p =
// 0.95 the index is 0.95 * 29 + 0.5 = 28.05, cut to 28, the second largest; p = 1 gives the
// maximum. No samples give 0.
double percentile(std::vector<double> xs, double p) {
  std::sort(xs.begin(), xs.end());
  if (xs.empty()) return 0;
  const std::size_t i =
      std::min(xs.size() - 1, static_cast<std::size_t>(p * (xs.size() - 1) + 0.5));
  return xs[i];
}

// Wall and processor time of one kind of call.
struct Times {
  std::vector<double> wall, cpu;
  // Runs `f` once and hands back its result, so a timed call can be used in place of the plain
  // one; `f` must return a value. The processor clock is read inside the wall interval and covers
  // the calling thread only.
  template <typename F>
  auto operator()(F&& f) {
    const auto t0 = Clock::now();
    const double c0 = cpuMs();
    auto out = f();
    cpu.push_back(cpuMs() - c0);
    wall.push_back(ms(Clock::now() - t0));
    return out;
  }
};

// The verdict compares the wall time at percentile `p` with the goal; the processor time is
// printed for comparison and does not decide it.
void report(const char* what, const Times& t, double goal, double p) {
  const double v = percentile(t.wall, p);
  std::printf(
      "%-32s wall p50 %6.2f  p%.0f %7.2f  max %7.2f ms | cpu p%.0f %6.2f ms  (goal p%.0f <= %.0f "
      "ms: %s)\n",
      what, percentile(t.wall, 0.5), p * 100, v, percentile(t.wall, 1.0), p * 100,
      percentile(t.cpu, p), p * 100, goal, v <= goal ? "met" : "MISSED");
}

// Words drawn with a Zipf-like skew from a generated vocabulary plus some real ones, so
// that common words match a large share of the messages and rare ones a handful.
class Words {
 public:
  // The 24 real words come first, where pick() lands most often. The rest are two to four random
  // syllables, and duplicates are kept. The generator is held by reference: it must outlive this
  // object, and every draw moves the caller's sequence on.
  explicit Words(std::mt19937& rng) : rng_(rng) {
    const char* real[] = {"the",      "café",   "résumé",  "naïve",    "function", "return",
                          "database", "sqlite", "search",  "history",  "window",   "coffee",
                          "training", "plan",   "essay",   "grammar",  "python",   "rust",
                          "monday",   "garden", "formula", "integral", "matrix",   "kernel"};
    for (const char* w : real) vocab_.push_back(w);
    const char* syll[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vo", "zi", "pa", "qu", "ber"};
    while (vocab_.size() < 20000) {
      std::string w;
      const int n = 2 + static_cast<int>(rng_() % 3);
      for (int i = 0; i < n; ++i) w += syll[rng_() % std::size(syll)];
      vocab_.push_back(w);
    }
  }
  const std::string& pick() {
    // Inverse-power sampling: index ~ N * u^3 favours the front of the list.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    // With 20000 words, u = 0.5 gives 0.125 * 19999, index 2499, so half of the picks fall in the
    // first 2500 words. About one pick in ten is a real word.
    return vocab_[static_cast<std::size_t>(u * u * u * (vocab_.size() - 1))];
  }
  // Adds whole words until the size is reached, so the result can run past `bytes` by part of a
  // word but never cuts one. About one separator in twelve ends a sentence and a line.
  std::string text(std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
      if (!out.empty()) out += rng_() % 12 == 0 ? ".\n" : " ";
      out += pick();
    }
    return out;
  }
  const std::vector<std::string>& vocab() const { return vocab_; }

 private:
  std::mt19937& rng_;
  std::vector<std::string> vocab_;
};

// A null conversation starts a new one; the caller takes its id from the result of append.
Json args(Json conversation, Json messages) {
  return {{"conversationId", conversation},
          {"messages", messages},
          {"assistantId", "b94a0b73-d193-4be9-ad1d-41e4aeeb38c2"},
          {"assistantName", "ChatGPT"},
          {"model", "gpt-4"}};
}

Json msg(const char* role, const std::string& content, bool complete = true) {
  return {{"role", role}, {"content", content}, {"complete", complete}};
}

// The fixed seed makes repeated runs draw the same sequence of random numbers.
int generate(const fs::path& folder, int conversations) {
  std::mt19937 rng(7);
  Words words(rng);
  std::int64_t t = 1'700'000'000'000;
  // The store gets a made-up clock that moves on 1.5 s whenever it is asked. It refers to `t`,
  // which is therefore declared before the store and outlives it.
  HistoryStore store(folder, [&t] { return t += 1500; });
  std::size_t bytes = 0;
  const auto start = Clock::now();
  for (int c = 0; c < conversations; ++c) {
    Json id = nullptr;
    // Five turns of a question and an answer make the 10 messages per conversation that the
    // closing line multiplies by.
    for (int turn = 0; turn < 5; ++turn) {
      const std::string q = words.text(60 + rng() % 240);
      const std::string a = words.text(250 + rng() % 1100);
      bytes += q.size() + a.size();
      const Json out = store.append(args(id, {msg("user", q)}));
      id = out["conversationId"];
      store.append(args(id, {msg("assistant", a)}));
    }
    if ((c + 1) % 1000 == 0) {
      std::fprintf(stderr, "  %d conversations, %.1f MB of text, %.0f s\n", c + 1, bytes / 1e6,
                   ms(Clock::now() - start) / 1000);
    }
  }
  store.close();
  std::error_code ec;
  std::printf("generated %d conversations, %d messages, %.1f MB of text; file %.1f MB\n",
              conversations, conversations * 10, bytes / 1e6,
              fs::file_size(store.file(), ec) / 1e6);
  return 0;
}

int measure(const fs::path& folder) {
  std::mt19937 rng(11);
  Words words(rng);

  // First screen: a store not yet open, as when the History page is first shown.
  Times firstScreen;
  // Each pass makes a new store, so no pass profits from an earlier object. Only the list call is
  // timed; the constructor runs before the clock starts.
  for (int i = 0; i < 30; ++i) {
    HistoryStore store(folder);
    const Json page = firstScreen([&] { return store.list({{"limit", 50}}); });
    if (page["items"].size() != 50) std::fprintf(stderr, "first screen: short page\n");
  }

  HistoryStore store(folder);
  std::vector<std::string> queries;
  for (int i = 0; i < 300; ++i) {
    std::string q;
    // The six kinds take turns, so 300 queries hold 50 of each.
    switch (i % 6) {
      case 0:  // a common word
        q = words.vocab()[rng() % 50];
        break;
      case 1:  // a rarer word
        q = words.vocab()[2000 + rng() % 15000];
        break;
      case 2:  // two words
        q = words.vocab()[rng() % 500] + " " + words.vocab()[rng() % 5000];
        break;
      case 3: {  // a prefix being typed
        const std::string& w = words.vocab()[rng() % 3000];
        // Always shorter than the word: six bytes give a prefix of 2 to 5. The max keeps the
        // modulus from being zero for a word of two bytes.
        q = w.substr(0, 2 + rng() % std::max<std::size_t>(1, w.size() - 2));
        break;
      }
      case 4: {  // accents typed without them
        static const char* const plain[] = {"cafe", "resume", "naive"};
        q = plain[rng() % 3];
        break;
      }
      default:  // a phrase of three words, the last one half typed
        q = words.vocab()[rng() % 300] + " " + words.vocab()[rng() % 300] + " " +
            words.vocab()[rng() % 300].substr(0, 3);
        break;
    }
    queries.push_back(q);
  }
  Times search;
  std::size_t hits = 0;
  for (const std::string& q : queries) {
    hits += search([&] { return store.search({{"query", q}, {"limit", 50}}); }).size();
  }

  Times listDeep;
  Json before = nullptr;
  for (int i = 0; i < 40; ++i) {
    // Each page's "next" is the following call's "before"; the first call passes null and starts
    // at the top.
    before = listDeep([&] { return store.list({{"limit", 50}, {"before", before}}); })["next"];
  }

  // Appends as a conversation goes: the question, the reply started, two updates while it
  // streams and the last one.
  Times appendTimes, updateTimes;
  // 400 rounds give 800 append samples and 1200 update samples, enough for the 99th percentile to
  // rest on more than the single slowest call.
  for (int i = 0; i < 400; ++i) {
    const std::string question = words.text(200);
    const Json c = appendTimes([&] {
      return store.append(
          args(nullptr, {msg("system", "You are a helpful assistant"), msg("user", question)}));
    });
    const Json r = appendTimes(
        [&] { return store.append(args(c["conversationId"], {msg("assistant", "", false)})); });
    std::string reply;
    for (int k = 0; k < 3; ++k) {
      reply += words.text(400);
      updateTimes([&] {
        // An update carries the whole reply so far, not just the new part, and the third one marks
        // it complete.
        return store.update(
            {{"messageId", r["messageIds"][0]}, {"content", reply}, {"complete", k == 2}});
      });
    }
  }
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("history of %.1f MB (%s); load average %.1f on %u cores\n",
              fs::file_size(store.file()) / 1e6, store.file().c_str(), load[0],
              std::thread::hardware_concurrency());
  report("search, best 50 (300 queries)", search, 30, 0.95);
  std::printf("  %.1f results per query on average\n", static_cast<double>(hits) / queries.size());
  report("first screen (open + 50 rows)", firstScreen, 50, 0.95);
  report("later pages (50 rows each)", listDeep, 50, 0.95);
  report("append a message", appendTimes, 5, 0.99);
  report("update a streaming reply", updateTimes, 5, 0.99);
  // The measurement's own conversations are not left in the generated history.
  for (int i = 0; i < 400; ++i) {
    // Relies on list giving the most recently written conversation first. The count must match the
    // number of conversations appended above: a larger one would eat into the generated history.
    const Json page = store.list({{"limit", 1}});
    store.remove({{"id", page["items"][0]["id"]}});
  }
  return 0;
}

// Every round works on the file the previous kill left behind, so reopening after a crash is
// exercised as well. What the child reports through a pipe is compared with the file once all
// rounds are over.
int kills(const fs::path& folder, int rounds) {
  std::mt19937 rng(5);
  std::set<std::string> acknowledged;
  std::map<std::int64_t, std::size_t> replies;
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    if (pipe(fds) != 0) return 2;
    // The parent has no store open while it forks: an SQLite connection must not be carried into a
    // child process.
    const pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
      ::close(fds[0]);
      HistoryStore h(folder);
      std::mt19937 crng(round);
      Words words(crng);
      // Endless on purpose: the child leaves only by SIGKILL, or by _exit when the pipe fails.
      for (int n = 0;; ++n) {
        const std::string question =
            "kill round " + std::to_string(round) + " n" + std::to_string(n);
        const Json ids = h.append(args(nullptr, {msg("user", question)}));
        std::string line = "U " + question + "\n";
        // Written only after append has returned, so a line in the pipe means the store had
        // accepted the message. A kill between the two leaves a message that is stored but not
        // expected.
        if (write(fds[1], line.data(), line.size()) < 0) _exit(1);
        const Json reply = h.append(args(ids["conversationId"], {msg("assistant", "", false)}));
        std::string content;
        for (int k = 0; k < 20; ++k) {
          content += words.text(200);
          h.update(
              {{"messageId", reply["messageIds"][0]}, {"content", content}, {"complete", k == 19}});
          line = "R " + reply["messageIds"][0].dump() + " " + std::to_string(content.size()) + "\n";
          if (write(fds[1], line.data(), line.size()) < 0) _exit(1);
        }
      }
    }
    ::close(fds[1]);
    // Between 30 and 329 ms, so the kill falls at varying points of opening, appending and
    // updating.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 300));
    ::kill(pid, SIGKILL);
    // Waits until the child is really gone, so that its locks and open files cannot reach into the
    // next round.
    waitpid(pid, nullptr, 0);
    std::string out;
    char buf[4096];
    // Ends at end of file, which comes only because the parent closed its own write end too.
    // Reading this late cannot hang: a child facing a full pipe just blocks in write until it is
    // killed.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // Takes complete lines only; a tail without a newline is not counted as acknowledged.
    for (std::size_t pos; (pos = out.find('\n')) != std::string::npos; out.erase(0, pos + 1)) {
      const std::string line = out.substr(0, pos);
      if (line.rfind("U ", 0) == 0) acknowledged.insert(line.substr(2));
      if (line.rfind("R ", 0) == 0) {
        const auto sp = line.find(' ', 2);
        // "R 42 612" has its second space at 4, so the id is 42 and the length 612. Later lines
        // for the same id overwrite earlier ones, leaving the last acknowledged length.
        replies[std::stoll(line.substr(2, sp - 2))] = std::stoull(line.substr(sp + 1));
      }
    }
  }
  sqlite3* db = nullptr;
  // Checked through SQLite directly, so the result does not depend on the store's own reading
  // code.
  sqlite3_open((folder / "history.db").c_str(), &db);
  std::string integrity;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr);
  // A sound file gives the single row "ok"; problems come as other rows, and the joined text then
  // differs from "ok".
  while (sqlite3_step(s) == SQLITE_ROW)
    integrity += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  std::size_t missing = 0, short_ = 0;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM messages WHERE role = 'user' AND content = ?1", -1,
                     &s, nullptr);
  for (const std::string& q : acknowledged) {
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, q.c_str(), -1, SQLITE_TRANSIENT);
    // Exactly one copy is expected, as round and n make each question unique within a run. A
    // doubled question counts as missing too, which is one reason the conversations are removed at
    // the end.
    if (sqlite3_step(s) != SQLITE_ROW || sqlite3_column_int(s, 0) != 1) ++missing;
  }
  sqlite3_finalize(s);
  // The cast makes length count bytes, as content.size() did; on text it counts characters, and
  // "café" would be 4 instead of 5.
  sqlite3_prepare_v2(db, "SELECT length(CAST(content AS BLOB)) FROM messages WHERE id = ?1", -1, &s,
                     nullptr);
  for (const auto& [id, len] : replies) {
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, id);
    // Longer than acknowledged is fine: the kill may have come after an update was stored but
    // before its line was written.
    if (sqlite3_step(s) != SQLITE_ROW ||
        static_cast<std::size_t>(sqlite3_column_int64(s, 0)) < len) {
      ++short_;
    }
  }
  sqlite3_finalize(s);
  // The kill test's own conversations go again.
  sqlite3_close(db);
  HistoryStore h(folder);
  for (;;) {
    // A search returns at most 50 results, so it is repeated until nothing is found.
    const Json found = h.search({{"query", "kill round"}, {"limit", 50}});
    if (found.empty()) break;
    for (const Json& r : found) h.remove({{"id", r["conversationId"]}});
  }
  std::printf(
      "%d kills during streamed replies: integrity_check %s; %zu acknowledged questions, "
      "%zu missing; %zu replies, %zu shorter than acknowledged\n",
      rounds, integrity.c_str(), acknowledged.size(), missing, replies.size(), short_);
  // The exit status is 0 only when all three checks hold, so a script can rely on it.
  return integrity == "ok" && missing == 0 && short_ == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s generate|measure|kills FOLDER [count]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path folder = argv[2];
  // Also catches a count that std::stoi cannot read, which ends with status 1; wrong usage gives
  // 2.
  try {
    if (mode == "generate") return generate(folder, argc > 3 ? std::stoi(argv[3]) : 10000);
    if (mode == "measure") return measure(folder);
    if (mode == "kills") return kills(folder, argc > 3 ? std::stoi(argv[3]) : 100);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
