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

bool SharedBudget::spend(std::uint64_t connection, double burst, double per_second, double own_share) {
  const auto now = RelayClock::now();
  std::lock_guard lock(mutex_);
  auto& own = spent_[connection];
  const std::chrono::duration<double> elapsed = now - own.at;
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
