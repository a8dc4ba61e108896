/*
 * Keeps recent crash times oldest first, so expired ones drop off the front.
 */
#include "crash_limit.hpp"

namespace marlune {

bool CrashLimit::noteCrash(Clock::time_point now) {
  while (!crashes_.empty() && now - crashes_.front() > within_) crashes_.pop_front();
  crashes_.push_back(now);
  return static_cast<int>(crashes_.size()) <= most_;
}

}  // namespace marlune
