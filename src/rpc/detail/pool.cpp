/*
 * Runs the worker pool, the deadline timer and the per-connection request limit. The pool's state
 * lives in a shared part that each worker captures, so a worker left behind at stop keeps it
 * alive. Queue, counters and condition variables are guarded by one mutex. Posts and blocking
 * reports may start spare threads, and workers end again once unblocked threads exceed the pool's
 * size. The timer keeps its deadlines on one thread. The limiter keeps a count and a waiting line
 * per connection and erases the entry once both are empty.
 */
#include "rpc/detail/pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "util/log.h"

namespace selvane::rpc::detail {

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_spares, ThreadStarter start_spare) {
  // A pool of zero threads could never run a task, so it gets one.
  if (threads == 0) threads = 1;
  shared_->core = threads;
  shared_->max_spares = max_spares;
  shared_->start_spare = start_spare ? std::move(start_spare) : [](std::function<void()> body) {
    std::thread(std::move(body)).detach();
  };
  // Counted before the threads start, so stop() waits for every one of them through `running`.
  shared_->running = threads;
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([shared = shared_] { run(shared); });
}

WorkerPool::~WorkerPool() { stop(std::nullopt); }

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->tasks.push_back(std::move(task));
    shared_->add_spare_if_needed();
  }
  // Notified after the lock is released, so the woken worker does not immediately block on the
  // mutex.
  shared_->wake.notify_one();
}

WorkerPool::Load WorkerPool::load() const {
  std::lock_guard lock(shared_->mutex);
  return {shared_->running, shared_->busy, shared_->blocked, shared_->tasks.size()};
}

// A worker about to block may leave queued tasks with no runner, so a spare is considered here as
// well as in post.
void WorkerPool::Shared::blocking_started() {
  std::lock_guard lock(mutex);
  ++blocked;
  add_spare_if_needed();
}

void WorkerPool::Shared::blocking_ended() {
  std::lock_guard lock(mutex);
  --blocked;
}

// With core 4, running 4, busy 4, blocked 2 and one task queued: idle is 0, the task does not fit,
// running minus blocked is 2 (below 4), and 4 is below 4 plus max_spares. A spare starts and
// running becomes 5.
void WorkerPool::Shared::add_spare_if_needed() {
  const std::size_t idle = running - busy;
  if (stopping || tasks.size() <= idle) return;
  if (running - blocked >= core || running >= core + max_spares) return;
  ++running;
  try {
    // Detached: like a thread left behind at stop, it holds nothing of the
    // pool but this shared part, and stop() waits for it through `running`.
    start_spare([shared = shared_from_this()] { run(shared); });
  } catch (const std::system_error& refused) {
    // The caller is a post or a task about to block: neither may fail for
    // a thread that was only a convenience.
    --running;
    // The warning is logged once per run of refusals, and 397 logs the recovery once a spare
    // starts again.
    if (!std::exchange(spares_refused, true)) {
      util::logger("selvanelib::rpc")
          ->warn("cannot start a spare worker thread ({}); queued calls wait for a busy one",
                 refused.what());
    }
    return;
  }
  if (std::exchange(spares_refused, false)) {
    util::logger("selvanelib::rpc")->info("spare worker threads start again");
  }
}

std::size_t WorkerPool::stop(std::optional<Clock::time_point> deadline) {
  // Only the first call finds threads, so later calls and the destructor after an explicit stop
  // return 0.
  if (threads_.empty()) return 0;
  std::size_t left = 0;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->wake.notify_all();
    auto done = [this] { return shared_->running == 0; };
    if (!deadline) {
      shared_->idle.wait(lock, done);
    } else if (!shared_->idle.wait_until(lock, *deadline, done)) {
      // Threads with nothing to do are on their way out; only a task still
      // running (or one it could get stuck behind) is worth leaving behind.
      if (shared_->busy == 0 && shared_->tasks.empty()) shared_->idle.wait(lock, done);
    }
    // When threads remain but none is inside a task, at least 1 is reported so the threads are
    // detached rather than joined.
    left = shared_->running == 0 ? 0 : std::max<std::size_t>(shared_->busy, 1);
  }
  if (left == 0) {
    for (auto& t : threads_) t.join();
  } else {
    util::logger("selvanelib::rpc")
        ->warn("{} gRPC handler(s) still running after the shutdown grace period; leaving them",
               left);
    // Detached threads keep the shared part through their own shared_ptr, so the pool object can
    // be destroyed.
    for (auto& t : threads_) t.detach();
  }
  threads_.clear();
  return left;
}

void WorkerPool::run(const std::shared_ptr<Shared>& shared) {
  // Makes the shared part this thread's blocking listener, whose blocking_started and
  // blocking_ended keep `blocked` and may start spares.
  util::set_blocking_listener(shared.get());
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(shared->mutex);
      // More threads free to work than the pool's size: blocked tasks are
      // back, so one thread of those that stood in for them ends.
      const auto surplus = [&] { return shared->running - shared->blocked > shared->core; };
      // A surplus thread does not wait and leaves at once. Continuing the example above, once
      // blocked is back to 0, running 5 minus 0 exceeds core 4, so one thread ends.
      if (!surplus()) {
        shared->wake.wait(lock, [&] { return shared->stopping || !shared->tasks.empty(); });
      }
      if (shared->tasks.empty() || surplus()) {
        if (--shared->running == 0) shared->idle.notify_all();
        // An exiting thread that leaves tasks behind wakes another worker to take them.
        if (!shared->tasks.empty()) shared->wake.notify_one();
        return;
      }
      task = std::move(shared->tasks.front());
      shared->tasks.pop_front();
      ++shared->busy;
    }
    task();
    task = nullptr;  // what the task holds goes before the pool counts it done
    std::lock_guard lock(shared->mutex);
    --shared->busy;
  }
}

// thread_ is declared after every other member, so they exist before the thread runs. It is also
// destroyed first, and the jthread joins there after the stop request.
Timer::Timer() : thread_([this](std::stop_token stop) { run(stop); }) {}

Timer::~Timer() {
  thread_.request_stop();
  wake_.notify_all();
}

std::uint64_t Timer::schedule(Clock::time_point deadline, std::function<void()> task) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    deadlines_.emplace(deadline, id);
    tasks_.emplace(id, std::make_pair(deadline, std::move(task)));
  }
  // Wakes the timer thread so an earlier deadline than the one it sleeps on is taken up.
  wake_.notify_all();
  return id;
}

void Timer::cancel(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  // The multimap is found by the task's deadline, then scanned for the id, since several tasks may
  // share a deadline.
  auto [first, last] = deadlines_.equal_range(it->second.first);
  for (auto d = first; d != last; ++d) {
    if (d->second == id) {
      deadlines_.erase(d);
      break;
    }
  }
  tasks_.erase(it);
}

void Timer::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (deadlines_.empty()) {
      wake_.wait(lock, stop, [this] { return !deadlines_.empty(); });
      continue;
    }
    auto next = deadlines_.begin();
    if (Clock::now() < next->first) {
      auto when = next->first;
      // Wakes early only for a deadline earlier than `when`, otherwise at `when`. Either way the
      // loop looks again at the front.
      wake_.wait_until(lock, stop, when, [this, when] {
        return !deadlines_.empty() && deadlines_.begin()->first < when;
      });
      continue;
    }
    auto id = next->second;
    deadlines_.erase(next);
    // Taken out before running, so a cancel from here on finds nothing.
    auto task = std::move(tasks_.at(id).second);
    tasks_.erase(id);
    // The task runs unlocked, so it may schedule or cancel.
    lock.unlock();
    task();
    lock.lock();
  }
}

ConnectionLimiter::Place ConnectionLimiter::acquire(const std::string& peer, Grant grant) {
  std::lock_guard lock(mutex_);
  // operator[] creates the entry for a new peer. The refusal branch erases it again if it holds
  // nothing.
  auto& connection = connections_[peer];
  if (connection.in_progress < limit_) {
    ++connection.in_progress;
    return {.granted = true};
  }
  if (connection.waiting.size() >= max_waiting_) {
    if (connection.in_progress == 0 && connection.waiting.empty()) connections_.erase(peer);
    return {.refused = true};
  }
  const Ticket ticket = next_ticket_++;
  connection.waiting.push_back({ticket, std::move(grant)});
  return {.ticket = ticket};
}

// Loops while grants return false: each such request is gone, and its slot goes to the next in
// line. Only when the line is empty is the slot freed.
void ConnectionLimiter::release(const std::string& peer) {
  for (;;) {
    Grant next;
    {
      std::lock_guard lock(mutex_);
      auto it = connections_.find(peer);
      if (it == connections_.end()) return;
      auto& connection = it->second;
      if (connection.waiting.empty()) {
        if (--connection.in_progress == 0) connections_.erase(it);
        return;
      }
      // The slot passes to the next in line without being freed.
      next = std::move(connection.waiting.front().grant);
      connection.waiting.pop_front();
    }
    if (next()) return;
  }
}

// The entry is dropped once no request is in progress or in line, so connections() counts only
// live ones.
void ConnectionLimiter::withdraw(const std::string& peer, Ticket ticket) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(peer);
  if (it == connections_.end()) return;
  auto& waiting = it->second.waiting;
  std::erase_if(waiting, [ticket](const Waiting& w) { return w.ticket == ticket; });
  if (waiting.empty() && it->second.in_progress == 0) connections_.erase(it);
}

std::size_t ConnectionLimiter::connections() {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

}  // namespace selvane::rpc::detail
