#pragma once
// Budgets that refill at a steady rate up to a burst: what the port lets a
// peer spend on work no call pays for.
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_map>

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
  // What is left now.
  double left(double burst, double per_second);

 private:
  double left_;
  RelayClock::time_point at_;
};

// A budget the connections of every worker spend from, with what each
// spent of it lately. Once it is empty, a connection pays only when it
// spent more than its own share lately: none is held to account for what
// the others spent.
class SharedBudget {
 public:
  struct Terms {
    double burst;
    double per_second;
    // What a connection may have spent lately once the budget is empty
    // (what it spent fades by half over a burst's worth of refilling).
    double own_share;
    // What is left of its share when it opens: the rest is earned by
    // staying open, not by reconnecting.
    double own_share_at_open;
  };
  // False when the budget is empty and `connection` spent more than its
  // own share lately.
  bool spend(std::uint64_t connection, RelayClock::time_point opened, const Terms& terms);
  // Whether `connection` may go on spending: the budget is not empty, or
  // it spent no more than its share lately.
  bool allows(std::uint64_t connection, RelayClock::time_point opened, const Terms& terms);
  // The connection has closed.
  void forget(std::uint64_t connection);

 private:
  struct Spent {
    double amount = 0;
    RelayClock::time_point at{};
  };

  // What the connection spent, faded to now.
  Spent& faded_locked(std::uint64_t connection, RelayClock::time_point opened, const Terms& terms,
                      RelayClock::time_point now);

  std::mutex mutex_;
  Budget budget_;
  std::unordered_map<std::uint64_t, Spent> spent_;
};

}  // namespace selvane::rpc::port
