/*
 * Converts a configured duration to nanoseconds, capping the seconds at two hundred 365-day years
 * before adding the nanosecond part.
 */
#include "rpc/detail/durations.h"

#include <algorithm>
#include <cstdint>

namespace selvane::rpc::detail {

std::chrono::nanoseconds to_nanoseconds(const config::Duration& d) {
  constexpr std::uint64_t kMaxSecs = 200ull * 365 * 24 * 3600;
  auto secs = std::min(d.secs, kMaxSecs);
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(d.nanos);
}

}  // namespace selvane::rpc::detail
