#pragma once
// Loading the pages again after the web process crashes is right once in a while; a page or
// an engine that crashes at every load would otherwise restart for ever, burning the CPU.
#include <chrono>
#include <deque>

namespace marlune {

class CrashLimit {
 public:
  using Clock = std::chrono::steady_clock;
  CrashLimit(int most, Clock::duration within) : most_(most), within_(within) {}

  // Notes a crash at `now`: true while no more than `most` crashes fell within the last
  // `within`, so the pages may be loaded again.
  bool noteCrash(Clock::time_point now);
  // The user asked to try again: earlier crashes no longer count.
  void reset() { crashes_.clear(); }

 private:
  int most_;
  Clock::duration within_;
  std::deque<Clock::time_point> crashes_;
};

}  // namespace marlune
