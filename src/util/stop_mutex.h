#pragma once
// A mutex whose wait gives up when the waiter's stop token is requested.
//
// The service's long-lived state sits behind locks that a handler may hold
// across a call to the Bitcoin node. A call queued behind such a holder must
// be able to leave when its client goes away or its time runs out, and it
// must leave before it has changed anything. A wait that has to block also
// tells the calling thread's pool (BlockingRegion), so that the pool can run
// other calls meanwhile.
//
// Each waiting thread is a thread the pool must replace, so the number of
// callers that may wait at once is bounded: beyond it a wait is refused at
// once, and the caller answers that the member is busy. Callers that cannot
// be stopped (start-up, a holder that must finish) always wait.
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <stop_token>

namespace selvane::util {

// Told when a thread of a pool is about to block for a time nobody can
// bound, and when it is back. Set per thread by the pool that owns it.
class BlockingListener {
 public:
  virtual void blocking_started() = 0;
  virtual void blocking_ended() = 0;

 protected:
  ~BlockingListener() = default;
};

// The listener of the calling thread; none outside a pool.
void set_blocking_listener(BlockingListener* listener);

// Tells the calling thread's listener, if any, for the length of the scope.
class BlockingRegion {
 public:
  BlockingRegion();
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  BlockingListener* listener_;
};

class StopMutex {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
  // At most `max_waiting` callers with a stoppable token wait at once.
  explicit StopMutex(std::size_t max_waiting = kUnbounded) : max_waiting_(max_waiting) {}

  // Lockable, for holders that cannot be stopped (start-up, tests).
  void lock();
  bool try_lock();
  void unlock();

  // Takes the lock unless `stop` is requested before it is free; a stop
  // already requested wins even over a free lock. A stoppable caller that
  // finds the lock held and `max_waiting` callers already waiting takes
  // nothing and returns at once. True when taken: false means the stop was
  // requested, or, while it is not, that the wait was refused.
  bool lock(std::stop_token stop);

  // Stoppable callers waiting now.
  std::size_t waiting();

 private:
  const std::size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable_any freed_;
  bool held_ = false;
  std::size_t waiting_ = 0;  // stoppable callers inside lock(stop)
};

// The lock held, or a guard that owns nothing when the stop came first or
// the wait was refused (see StopMutex::lock).
std::unique_lock<StopMutex> lock_unless_stopped(StopMutex& mutex, std::stop_token stop);

}  // namespace selvane::util
