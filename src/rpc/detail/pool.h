#pragma once
// The threads the router works with: a pool that runs the handlers (gRPC's
// own threads never wait on a handler), a timer for request time limits,
// and the per-connection limit on requests in progress.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/stop_mutex.h"

namespace selvane::rpc::detail {

// `threads` run tasks at a time. A task that blocks on a service lock
// (util::BlockingRegion) lends its place meanwhile: a spare thread, up to
// `max_spares` of them, runs the queued tasks, so that calls waiting behind
// a slow Bitcoin node never starve the calls that need no lock. Spares end
// once the blocked tasks are back. A spare the system refuses (a process at
// its thread limit) is not needed for correctness: its tasks wait in the
// queue for a thread already there, and the next post or block tries again.
class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultMaxSpares = 64;
  // Runs `body` on a new detached thread, or throws std::system_error when
  // the system gives none. Called with the pool's lock held.
  using ThreadStarter = std::function<void(std::function<void()> body)>;
  // `start_spare` starts the spares (std::thread when empty).
  explicit WorkerPool(std::size_t threads, std::size_t max_spares = kDefaultMaxSpares,
                      ThreadStarter start_spare = {});
  // stop() with no deadline.
  ~WorkerPool();
  void post(std::function<void()> task);

  struct Load {
    std::size_t threads = 0;  // spares included
    std::size_t busy = 0;     // inside a task
    std::size_t blocked = 0;  // of those, blocked on a service lock
    std::size_t queued = 0;   // tasks waiting for a thread
    friend bool operator==(const Load&, const Load&) = default;
  };
  Load load() const;

  // Lets the tasks already posted run, and waits for the threads until the
  // deadline. When a task still runs then (a handler that ignores its stop
  // token), the threads are left to finish on their own, with a warning;
  // they hold nothing of the pool. Returns how many tasks were still
  // running. Later calls do nothing.
  std::size_t stop(std::optional<Clock::time_point> deadline);

 private:
  // Outlives the pool while a thread that was left behind still runs.
  struct Shared final : util::BlockingListener, std::enable_shared_from_this<Shared> {
    void blocking_started() override;
    void blocking_ended() override;
    // Starts a spare when queued tasks find no free thread because threads
    // are blocked. Called with `mutex` held.
    void add_spare_if_needed();

    std::size_t core = 0;
    std::size_t max_spares = 0;
    ThreadStarter start_spare;
    bool spares_refused = false;  // since the last spare that started
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> tasks;
    std::size_t running = 0;  // threads not yet ended
    std::size_t busy = 0;     // threads inside a task
    std::size_t blocked = 0;  // of those, threads blocked on a service lock
    bool stopping = false;
  };
  static void run(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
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

// Requests in progress per connection (keyed by the relay's name for the
// connection, which gRPC's own peer address no longer tells apart). A request over the limit waits in line, and
// one that finds the line full is refused.
class ConnectionLimiter {
 public:
  // Called when the waiting request gets its slot; false when that request
  // is gone meanwhile, which passes the slot on.
  using Grant = std::function<bool()>;
  using Ticket = std::uint64_t;
  struct Place {
    bool granted = false;  // the slot is taken at once
    bool refused = false;  // the line is full: no slot and no place
    Ticket ticket = 0;     // otherwise the place in line
  };
  static constexpr std::size_t kDefaultMaxWaiting = 128;
  explicit ConnectionLimiter(std::uint64_t limit, std::size_t max_waiting = kDefaultMaxWaiting)
      : limit_(limit), max_waiting_(max_waiting) {}
  // Takes a slot at once, or puts the request in line: `grant` runs when a
  // slot comes free, unless the request withdraws first. Refuses it when
  // `max_waiting` requests of the connection wait already.
  Place acquire(const std::string& peer, Grant grant);
  // Gives the slot to the next in line, or frees it.
  void release(const std::string& peer);
  // A request in line is gone; nothing is kept for it.
  void withdraw(const std::string& peer, Ticket ticket);
  // Connections with a request in progress or in line.
  std::size_t connections();

 private:
  struct Waiting {
    Ticket ticket;
    Grant grant;
  };
  struct Connection {
    std::uint64_t in_progress = 0;
    std::deque<Waiting> waiting;
  };
  std::uint64_t limit_;
  std::size_t max_waiting_;
  std::mutex mutex_;
  Ticket next_ticket_ = 1;
  std::map<std::string, Connection> connections_;
};

}  // namespace selvane::rpc::detail
