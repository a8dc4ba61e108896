#include "page_keeper.hpp"

#include <string_view>
#include <utility>

#include "error.hpp"

namespace marlune {

std::optional<Milliseconds> releaseDelayFrom(const char* text) {
  if (!text || !*text) return kDefaultReleaseDelay;
  // By hand rather than strtod: the desktop's locale may spell the decimal point otherwise.
  const std::string_view s(text);
  const auto fail = [&]() -> HostError {
    return HostError("MARLUNE_RELEASE_AFTER_SECONDS must be a number of seconds, not \"" +
                     std::string(s) + "\"");
  };
  long long whole = 0, fraction = 0, scale = 1000;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    whole = whole * 10 + (s[i] - '0');
    if (whole > 365LL * 24 * 3600) throw fail();  // a year is "never" enough
  }
  if (i == 0) throw fail();
  if (i < s.size()) {
    if (s[i] != '.' || i + 1 == s.size()) throw fail();
    for (++i; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') throw fail();
      if (scale > 1) fraction += (s[i] - '0') * (scale /= 10);
    }
  }
  const Milliseconds delay{whole * 1000 + fraction};
  if (delay.count() == 0) return std::nullopt;
  return delay;
}

PageKeeper::PageKeeper(Timing timing, Perform perform)
    : timing_(timing), perform_(std::move(perform)) {}

void PageKeeper::run(const Step& step) const {
  if (step.what != Step::Do::nothing || step.timer) perform_(step);
}

PageKeeper::Step PageKeeper::hiddenTimer() const {
  // Hidden again (or still): count the whole delay anew. Shown: nothing to count.
  Step s;
  s.timer = hidden_ && timing_.release ? *timing_.release : Milliseconds{0};
  return s;
}

void PageKeeper::windowHidden() {
  Step s;
  {
    std::lock_guard lock(mutex_);
    if (hidden_) return;
    hidden_ = true;
    // While the page loads again, its painting decides; see shown().
    if (phase_ == Phase::live) s = hiddenTimer();
  }
  run(s);
}

void PageKeeper::windowShown() {
  Step s;
  {
    std::lock_guard lock(mutex_);
    seen_ = true;
    if (!hidden_) return;
    hidden_ = false;
    switch (phase_) {
      case Phase::live:
        s.timer = Milliseconds{0};
        break;
      case Phase::asking:
      case Phase::ending:
        // Too late: the page stays, and the answer or picture is dropped when it comes.
        phase_ = Phase::live;
        kept_.reset();
        s.timer = Milliseconds{0};
        break;
      case Phase::away:
        phase_ = Phase::restoring;
        s.what = Step::Do::restore;
        s.timer = timing_.restore;
        break;
      case Phase::restoring:
        break;
    }
  }
  run(s);
}

void PageKeeper::timerFired() {
  Step s;
  {
    std::lock_guard lock(mutex_);
    switch (phase_) {
      case Phase::live:
        if (!hidden_ || !timing_.release) break;
        if (handler_ == 0) {
          // No page listens yet (it is starting, or its start-up stopped): try later.
          s.timer = *timing_.release;
          break;
        }
        phase_ = Phase::asking;
        s.what = Step::Do::ask;
        s.handler = handler_;
        s.timer = timing_.answer;
        break;
      case Phase::asking:
        // No answer: the page is busy or broken. Leave it as it is until the next chance.
        phase_ = Phase::live;
        s = hiddenTimer();
        break;
      case Phase::restoring:
        // The page never said it painted (its start-up failed, say): show what there is.
        phase_ = Phase::live;
        s = hiddenTimer();
        s.what = Step::Do::unveil;
        break;
      case Phase::ending:
      case Phase::away:
        break;
    }
  }
  run(s);
}

void PageKeeper::answer(bool releasable, Json state) {
  Step s;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::asking || !hidden_) return;  // late, or the window came back
    std::string text;
    if (releasable) text = state.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (!releasable || text.size() > kMaxPageStateBytes) {
      phase_ = Phase::live;
      s = hiddenTimer();
    } else {
      phase_ = Phase::ending;
      kept_ = std::move(text);
      s.what = Step::Do::snapshot;
      s.timer = Milliseconds{0};
    }
  }
  run(s);
}

void PageKeeper::snapshotTaken() {
  Step s;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::ending) return;
    phase_ = Phase::away;
    toChat_ = false;
    handler_ = 0;  // the page that registered it is about to go
    s.what = Step::Do::end;
  }
  run(s);
}

bool PageKeeper::pageEnded() {
  Step s;
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::away) return true;
    // A crash: the page comes back empty, and nothing kept belongs to it.
    const bool veiled = phase_ == Phase::restoring;
    phase_ = Phase::live;
    handler_ = 0;
    kept_.reset();
    s = hiddenTimer();
    if (veiled) s.what = Step::Do::unveil;
  }
  run(s);
  return false;
}

bool PageKeeper::summonToChat() {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::away && phase_ != Phase::restoring) return false;
  toChat_ = true;
  return true;
}

PageKeeper::Phase PageKeeper::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

bool PageKeeper::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void PageKeeper::listen(std::uint32_t handler) {
  Step s;
  {
    std::lock_guard lock(mutex_);
    handler_ = handler;
    // The first page of a hidden start has ended its start-up: nobody has seen it, so it
    // goes now (on the next turn of the loop, once its command is answered).
    if (timing_.releaseUnseen && !seen_ && hidden_ && phase_ == Phase::live && timing_.release) {
      s.timer = Milliseconds{1};
    }
  }
  run(s);
}

Json PageKeeper::take() {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::restoring || !kept_) return nullptr;
  Json state = Json::parse(*kept_, nullptr, false);
  kept_.reset();
  const bool toChat = std::exchange(toChat_, false);
  if (state.is_discarded()) return nullptr;
  return Json{{"state", std::move(state)}, {"toChat", toChat}};
}

void PageKeeper::shown() {
  Step s;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::restoring) return;
    phase_ = Phase::live;
    kept_.reset();  // a page that did not take it will not
    s = hiddenTimer();
    s.what = Step::Do::unveil;
  }
  run(s);
}

}  // namespace marlune
