#include "rpc/port/budget.h"

#include <algorithm>
#include <cmath>

namespace selvane::rpc::port {

bool Budget::spend(double amount, double burst, double per_second) {
  const auto now = RelayClock::now();
  const std::chrono::duration<double> elapsed = now - at_;
  at_ = now;
  left_ = std::min(burst, left_ + elapsed.count() * per_second);
  if (left_ < amount) return false;
  left_ -= amount;
  return true;
}

bool SharedBudget::spend(std::uint64_t connection, RelayClock::time_point opened, double burst,
                         double per_second, double own_share) {
  const auto now = RelayClock::now();
  std::lock_guard lock(mutex_);
  // A connection starts as if it had spent its whole share when it opened:
  // a peer that reconnects each time it is ended earns no fresh share, while
  // a connection that has been open a while has its share.
  auto it = spent_.try_emplace(connection, Spent{own_share, opened}).first;
  auto& own = it->second;
  const std::chrono::duration<double> elapsed = now - std::min(own.at, now);
  const double half_life = per_second > 0 ? burst / per_second : 1;
  own.amount = own.amount * std::exp2(-elapsed.count() / half_life) + 1;
  own.at = now;
  return budget_.spend(1, burst, per_second) || own.amount <= own_share;
}

void SharedBudget::forget(std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  spent_.erase(connection);
}

}  // namespace selvane::rpc::port
