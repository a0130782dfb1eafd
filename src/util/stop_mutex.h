#pragma once
// A mutex whose wait gives up when the waiter's stop token is requested.
//
// The service's long-lived state sits behind locks that a handler may hold
// across a call to the Bitcoin node. A call queued behind such a holder must
// be able to leave when its client goes away or its time runs out, and it
// must leave before it has changed anything. A wait that has to block also
// tells the calling thread's pool (BlockingRegion), so that the pool can run
// other calls meanwhile.
#include <condition_variable>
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
  // Lockable, for holders that cannot be stopped (start-up, tests).
  void lock();
  bool try_lock();
  void unlock();

  // Takes the lock unless `stop` is requested before it is free; a stop
  // already requested wins even over a free lock. True when taken.
  bool lock(std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any freed_;
  bool held_ = false;
};

// The lock held, or a guard that owns nothing when the stop came first.
std::unique_lock<StopMutex> lock_unless_stopped(StopMutex& mutex, std::stop_token stop);

}  // namespace selvane::util
