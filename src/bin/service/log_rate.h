#pragma once
// A budget of log lines for the lines an outside caller can cause at will
// (a refused request): the first `per_second` lines of each second are
// written, the others only counted, and the count is reported in one line
// with the first line of a later second.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace selvane::service {

class LogRate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogRate(std::size_t per_second) : per_second_(per_second) {}

  struct Turn {
    bool write = false;           // write this line
    std::uint64_t held_back = 0;  // lines not written before it: report them first
  };
  // One more line to write at `now`.
  Turn take(Clock::time_point now = Clock::now());

 private:
  const std::size_t per_second_;
  std::mutex mutex_;
  Clock::time_point window_start_{};
  std::size_t written_ = 0;
  std::uint64_t held_back_ = 0;
};

}  // namespace selvane::service
