#include "rpc/port/budget.h"

#include <algorithm>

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

}  // namespace selvane::rpc::port
