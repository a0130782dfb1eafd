#include "rpc/port/budget.h"

#include <algorithm>
#include <cmath>

namespace selvane::rpc::port {

double Budget::left(double burst, double per_second) {
  const auto now = RelayClock::now();
  const std::chrono::duration<double> elapsed = now - at_;
  at_ = now;
  left_ = std::min(burst, left_ + elapsed.count() * per_second);
  return left_;
}

bool Budget::spend(double amount, double burst, double per_second) {
  if (left(burst, per_second) < amount) return false;
  left_ -= amount;
  return true;
}

SharedBudget::Spent& SharedBudget::faded_locked(std::uint64_t connection, RelayClock::time_point opened,
                                                const Terms& terms, RelayClock::time_point now) {
  // A connection starts as if it had spent most of its share when it
  // opened: a peer that reconnects earns little fresh share, while a
  // connection that has been open a while has its share.
  auto& own = spent_.try_emplace(connection, Spent{terms.own_share - terms.own_share_at_open, opened}).first->second;
  const std::chrono::duration<double> elapsed = now - std::min(own.at, now);
  const double half_life = terms.per_second > 0 ? terms.burst / terms.per_second : 1;
  own.amount *= std::exp2(-elapsed.count() / half_life);
  own.at = now;
  return own;
}

bool SharedBudget::spend(std::uint64_t connection, RelayClock::time_point opened, const Terms& terms) {
  const auto now = RelayClock::now();
  std::lock_guard lock(mutex_);
  auto& own = faded_locked(connection, opened, terms, now);
  own.amount += 1;
  return budget_.spend(1, terms.burst, terms.per_second) || own.amount <= terms.own_share;
}

bool SharedBudget::allows(std::uint64_t connection, RelayClock::time_point opened, const Terms& terms) {
  const auto now = RelayClock::now();
  std::lock_guard lock(mutex_);
  return budget_.left(terms.burst, terms.per_second) >= 1 ||
         faded_locked(connection, opened, terms, now).amount <= terms.own_share;
}

void SharedBudget::forget(std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  spent_.erase(connection);
}

}  // namespace selvane::rpc::port
