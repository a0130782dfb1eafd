/*
 * Builds StopMutex from an internal std::mutex, a held_ flag and a condition variable. Every path
 * that takes the lock sets held_ under mutex_, and unlock clears it and wakes all waiters. Only
 * waits that may block are wrapped in a BlockingRegion, so the thread's pool listener hears of
 * them.
 */
#include "util/stop_mutex.h"

namespace selvane::util {
namespace {
// A per-thread pointer, null unless a pool sets it.
thread_local BlockingListener* blocking_listener = nullptr;
}  // namespace

void set_blocking_listener(BlockingListener* listener) { blocking_listener = listener; }

// The listener is captured once, so blocking_ended reaches the same listener that heard
// blocking_started, even if the thread's listener changes in between.
BlockingRegion::BlockingRegion() : listener_(blocking_listener) {
  if (listener_) listener_->blocking_started();
}

BlockingRegion::~BlockingRegion() {
  if (listener_) listener_->blocking_ended();
}

void StopMutex::lock() {
  // The fast path does not report blocking.
  if (try_lock()) return;
  BlockingRegion blocking;
  std::unique_lock guard(mutex_);
  freed_.wait(guard, [this] { return !held_; });
  held_ = true;
}

bool StopMutex::try_lock() {
  std::lock_guard guard(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

void StopMutex::unlock() {
  {
    std::lock_guard guard(mutex_);
    held_ = false;
  }
  freed_.notify_all();
}

bool StopMutex::lock(std::stop_token stop) {
  if (stop.stop_requested()) return false;
  // A default-constructed token cannot be stopped, so such callers are neither counted nor
  // refused.
  const bool bounded = stop.stop_possible();
  {
    std::lock_guard guard(mutex_);
    if (!held_) {
      held_ = true;
      return true;
    }
    if (bounded) {
      // With max_waiting set to 0, any stoppable caller that finds the lock held is refused.
      if (waiting_ >= max_waiting_) return false;
      ++waiting_;
    }
  }
  bool taken = false;
  {
    BlockingRegion blocking;
    std::unique_lock guard(mutex_);
    // Freed and stopped at once: the caller has gone, so it takes nothing.
    taken = freed_.wait(guard, stop, [this] { return !held_; }) && !stop.stop_requested();
    if (taken) held_ = true;
    // waiting_ is decremented under mutex_ whether or not the lock was taken.
    if (bounded) --waiting_;
  }
  return taken;
}

std::size_t StopMutex::waiting() {
  std::lock_guard guard(mutex_);
  return waiting_;
}

std::unique_lock<StopMutex> lock_unless_stopped(StopMutex& mutex, std::stop_token stop) {
  // The deferred guard owns nothing, so owns_lock() is false and its destructor does not unlock.
  if (!mutex.lock(std::move(stop))) return std::unique_lock<StopMutex>(mutex, std::defer_lock);
  return std::unique_lock<StopMutex>(mutex, std::adopt_lock);
}

}  // namespace selvane::util
