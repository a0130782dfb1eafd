#pragma once
// The places of short calls without a token (a health Check) over every
// connection of the relay. A call whose request is still arriving holds
// its place only for a while: when every place is held, a call whose
// request is whole takes the place of the arriving call whose connection
// has been busy with such calls the longest, so that peers that open calls
// and never finish them, or reset and reopen them, cannot keep a health
// Check out.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "rpc/port/budget.h"

namespace selvane::rpc::port {

class ShortCallPlaces {
 public:
  // A held place whose request is still arriving. `taken` turns true when
  // a newer call took the place: its call is to be reset, and the place is
  // no longer its to give back.
  struct Arriving {
    std::shared_ptr<std::atomic<bool>> taken;
    std::list<std::pair<RelayClock::time_point, std::shared_ptr<std::atomic<bool>>>>::iterator at;
  };

  // A free place; for a call whose request is whole (`grace` given), else
  // the place of the arriving call busy longest, if busy at least `grace`.
  // False when there is none.
  bool take(std::size_t most, RelayClock::time_point now, std::optional<std::chrono::milliseconds> grace);
  // The place's request is arriving from now on; `busy_since`: when its
  // connection's calls without a token began.
  Arriving arriving(RelayClock::time_point busy_since);
  // Its request arrived whole or its call ended: false when the place was
  // taken meanwhile.
  bool arrived(const Arriving& call);
  // Gives a place back.
  void give_back();
  std::size_t held();

 private:
  std::mutex mutex_;
  std::size_t held_ = 0;
  // In the order they began to arrive.
  std::list<std::pair<RelayClock::time_point, std::shared_ptr<std::atomic<bool>>>> arriving_;
};

}  // namespace selvane::rpc::port
