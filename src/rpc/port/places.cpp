/*
 * Counts held places under one mutex beside a list of arriving calls, each with a shared flag that
 * take sets when it hands that call's place to a call whose request is whole.
 */
#include "rpc/port/places.h"

#include <algorithm>

namespace selvane::rpc::port {

bool ShortCallPlaces::take(std::size_t most, RelayClock::time_point now,
                           std::optional<std::chrono::milliseconds> grace) {
  std::lock_guard lock(mutex_);
  if (held_ < most) {
    ++held_;
    return true;
  }
  if (!grace || arriving_.empty()) return false;
  const auto longest = std::min_element(arriving_.begin(), arriving_.end(),
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
  // The entry with the earliest busy_since is chosen, not the first listed, and only once it has
  // been busy at least the grace.
  if (now - longest->first < *grace) return false;
  // The place changes hands: the count stays.
  longest->second->store(true);
  arriving_.erase(longest);
  return true;
}

ShortCallPlaces::Arriving ShortCallPlaces::arriving(RelayClock::time_point busy_since) {
  auto taken = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  arriving_.emplace_back(busy_since, taken);
  return Arriving{taken, std::prev(arriving_.end())};
}

bool ShortCallPlaces::arrived(const Arriving& call) {
  std::lock_guard lock(mutex_);
  // A taken entry was already erased by take, so its iterator is not touched again.
  if (call.taken->load()) return false;
  arriving_.erase(call.at);
  return true;
}

void ShortCallPlaces::give_back() {
  std::lock_guard lock(mutex_);
  --held_;
}

std::size_t ShortCallPlaces::held() {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace selvane::rpc::port
