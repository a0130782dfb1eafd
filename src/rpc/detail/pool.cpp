#include "rpc/detail/pool.h"

namespace selvane::rpc::detail {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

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
  wake_.notify_all();
  return id;
}

void Timer::cancel(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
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
      wake_.wait_until(lock, stop, when, [this, when] {
        return !deadlines_.empty() && deadlines_.begin()->first < when;
      });
      continue;
    }
    auto id = next->second;
    deadlines_.erase(next);
    auto task = std::move(tasks_.at(id).second);
    tasks_.erase(id);
    lock.unlock();
    task();
    lock.lock();
  }
}

bool ConnectionLimiter::acquire(const std::string& peer, Grant grant) {
  std::lock_guard lock(mutex_);
  auto& connection = connections_[peer];
  if (connection.in_progress < limit_) {
    ++connection.in_progress;
    return true;
  }
  connection.waiting.push_back(std::move(grant));
  return false;
}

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
      next = std::move(connection.waiting.front());
      connection.waiting.pop_front();
    }
    if (next()) return;
  }
}

}  // namespace selvane::rpc::detail
