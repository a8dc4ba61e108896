#pragma once
// The page's web process holds most of this program's memory, most of it library code that
// no trimming gives back. Once the window has been hidden for a long while, the page is asked
// for its state and its process is ended; the next summon shows a picture of the last frame
// at once and loads the page again, which takes its state back. These are the rules of that
// cycle and the state kept in between: in memory only, since it may hold a private
// conversation.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "json.hpp"

namespace marlune {

using Milliseconds = std::chrono::milliseconds;

// Once a summon only loads the pages into a web process started in advance, a minute hidden
// is long enough to give the memory back.
inline constexpr Milliseconds kDefaultReleaseDelay{60 * 1000};

// The most state kept for a page, as JSON text. A chat with pictures stays well below it (the
// pages bound what its pictures weigh); a page whose state is larger keeps running.
inline constexpr std::size_t kMaxPageStateBytes = 64u * 1024u * 1024u;

// The delay from MARLUNE_RELEASE_AFTER_SECONDS: unset or empty gives the default, "0" never
// ends the page, other whole seconds (fractions allowed, for tests) give that delay. Any
// other text throws HostError.
std::optional<Milliseconds> releaseDelayFrom(const char* text);

class PageKeeper {
 public:
  enum class Phase {
    live,       // the page runs
    asking,     // the page was asked for its state
    ending,     // the page's picture is being taken; its process ends next
    away,       // no page: its state and picture are kept
    restoring,  // the page loads again behind its picture
  };

  // What the platform does after an event. Every step also says what becomes of the one
  // timer, whose expiry is timerFired().
  struct Step {
    enum class Do {
      nothing,
      ask,       // call the page's handler `handler`; it answers with answer()
      snapshot,  // take the picture, then call snapshotTaken() (also when it failed)
      end,       // end the web process (its end is then no crash: see pageEnded())
      restore,   // show the picture over the view and load the page
      unveil,    // the page is there: drop the picture
    };
    Do what = Do::nothing;
    // Armed anew for this long, stopped (zero), or left as it is (none).
    std::optional<Milliseconds> timer;
    std::uint32_t handler = 0;
  };
  using Perform = std::function<void(const Step&)>;

  struct Timing {
    std::optional<Milliseconds> release;  // hidden this long: ask; none: never
    Milliseconds answer{10'000};          // the page's answer comes within this, or never
    Milliseconds restore{10'000};         // the picture goes at the latest after this
    // Started hidden (at login): a page nobody has seen yet is released as soon as it
    // listens, that is once its start-up has ended, instead of after the whole delay.
    bool releaseUnseen = false;
  };

  // `perform` is called for every step other than "nothing, timer left as it is", outside the
  // keeper's lock and on the thread of the event: the page's commands come on worker threads.
  PageKeeper(Timing timing, Perform perform);

  // Window events (main loop).
  void windowHidden();
  void windowShown();
  void timerFired();
  void snapshotTaken();
  // The web process ended. True when it ended because it was asked to (nothing to reload);
  // false for a crash, after which the page is loaded afresh with no state of its own.
  bool pageEnded();
  // The host summons the chat itself while there is no page to do it (the shortcut, `--show`):
  // the page loaded next goes to the chat. False when the page is there.
  bool summonToChat();
  Phase phase() const;
  // The window has been shown since the start.
  bool seen() const;

  // The page's commands (any thread).
  // The page function that answers "your state?"; a page registers it once it has started.
  void listen(std::uint32_t handler);
  // The answer: `releasable` is false while the page holds something it could not take back
  // (a reply streaming in, unsaved input); `state` is kept until the page takes it. A state
  // larger than kMaxPageStateBytes counts as "not releasable".
  void answer(bool releasable, Json state);
  // For the page loaded again: {state, toChat} once, then null. Null for any other page.
  Json take();
  // The page loaded again has painted its state: the picture can go.
  void shown();

 private:
  Step hiddenTimer() const;
  void run(const Step& step) const;

  const Timing timing_;
  const Perform perform_;
  mutable std::mutex mutex_;
  Phase phase_ = Phase::live;
  bool hidden_ = false;  // the platform reports a window that starts hidden
  bool seen_ = false;    // the window has been shown since the start
  std::uint32_t handler_ = 0;
  std::optional<std::string> kept_;  // as JSON text: smaller than the parsed tree
  bool toChat_ = false;
};

}  // namespace marlune
