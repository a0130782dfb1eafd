/*
 * Each take call locks the mutex and restarts the window once a second or more has passed since it
 * began. It then hands out one unit of the per-second budget, or counts the line as held back.
 */
#include "bin/service/log_rate.h"

#include <utility>

namespace selvane::service {

LogRate::Turn LogRate::take(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Turn turn;
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    written_ = 0;
    turn.held_back = std::exchange(held_back_, 0);
  }
  if (written_ < per_second_) {
    ++written_;
    turn.write = true;
  } else {
    ++held_back_;
  }
  return turn;
}

}  // namespace selvane::service
