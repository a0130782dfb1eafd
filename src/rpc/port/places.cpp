#include "rpc/port/places.h"

namespace selvane::rpc::port {

bool ShortCallPlaces::take(std::size_t most, RelayClock::time_point now,
                           std::optional<std::chrono::milliseconds> grace) {
  std::lock_guard lock(mutex_);
  if (held_ < most) {
    ++held_;
    return true;
  }
  if (!grace || arriving_.empty() || now - arriving_.front().first < *grace) return false;
  // The place changes hands: the count stays.
  arriving_.front().second->store(true);
  arriving_.pop_front();
  return true;
}

ShortCallPlaces::Arriving ShortCallPlaces::arriving(RelayClock::time_point opened) {
  auto taken = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  arriving_.emplace_back(opened, taken);
  return Arriving{taken, std::prev(arriving_.end())};
}

bool ShortCallPlaces::arrived(const Arriving& call) {
  std::lock_guard lock(mutex_);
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
