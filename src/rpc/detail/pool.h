#pragma once
// The threads the router works with: a fixed pool that runs the handlers
// (gRPC's own threads never wait on a handler), a timer for request time
// limits, and the per-connection limit on requests in progress.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace selvane::rpc::detail {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  // Runs the tasks already posted, then joins.
  ~WorkerPool();
  void post(std::function<void()> task);

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class Timer {
 public:
  using Clock = std::chrono::steady_clock;
  Timer();
  ~Timer();
  // Runs the task on the timer's thread at the deadline unless cancelled first.
  std::uint64_t schedule(Clock::time_point deadline, std::function<void()> task);
  void cancel(std::uint64_t id);

 private:
  void run(std::stop_token stop);
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::multimap<Clock::time_point, std::uint64_t> deadlines_;
  std::map<std::uint64_t, std::pair<Clock::time_point, std::function<void()>>> tasks_;
  std::uint64_t next_id_ = 1;
  std::jthread thread_;
};

// Requests in progress per connection (keyed by the peer address, which
// carries the client's port). A request over the limit waits in line.
class ConnectionLimiter {
 public:
  // Called when the waiting request gets its slot; false when that request
  // is gone meanwhile, which passes the slot on.
  using Grant = std::function<bool()>;
  explicit ConnectionLimiter(std::uint64_t limit) : limit_(limit) {}
  // True when the slot is taken at once; otherwise `grant` runs later.
  bool acquire(const std::string& peer, Grant grant);
  void release(const std::string& peer);

 private:
  struct Connection {
    std::uint64_t in_progress = 0;
    std::deque<Grant> waiting;
  };
  std::uint64_t limit_;
  std::mutex mutex_;
  std::map<std::string, Connection> connections_;
};

}  // namespace selvane::rpc::detail
