#pragma once
// Budgets that refill at a steady rate up to a burst: what the port lets a
// peer spend on work no call pays for.
#include <chrono>
#include <limits>
#include <mutex>

namespace selvane::rpc::port {

using RelayClock = std::chrono::steady_clock;

// A budget that refills at a steady rate up to its burst.
class Budget {
 public:
  // Full, whatever the burst.
  Budget() : Budget(std::numeric_limits<double>::infinity(), RelayClock::now()) {}
  Budget(double burst, RelayClock::time_point now) : left_(burst), at_(now) {}
  // False when `amount` is more than is left.
  bool spend(double amount, double burst, double per_second);

 private:
  double left_;
  RelayClock::time_point at_;
};

// A budget the connections of every worker spend from.
class SharedBudget {
 public:
  bool spend(double amount, double burst, double per_second) {
    std::lock_guard lock(mutex_);
    return budget_.spend(amount, burst, per_second);
  }

 private:
  std::mutex mutex_;
  Budget budget_;
};

}  // namespace selvane::rpc::port
