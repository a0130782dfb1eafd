// The worker pool lends the place of a task that waits on a service lock,
// so that tasks needing no lock run meanwhile; a wait gives up on its stop.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <stop_token>
#include <system_error>
#include <thread>

#include "rpc/detail/pool.h"
#include "util/stop_mutex.h"

namespace selvane::rpc::detail {
namespace {

constexpr auto kPatience = std::chrono::seconds(20);

TEST(WorkerPool, TasksWaitingOnALockLeaveRoomForOthers) {
  WorkerPool pool(1);
  util::StopMutex lock;
  lock.lock();
  constexpr int kWaiters = 5;
  std::vector<std::promise<void>> locked(kWaiters);
  for (auto& done : locked) {
    pool.post([&lock, &done] {
      std::lock_guard held(lock);
      done.set_value();
    });
  }
  std::promise<void> free_task;
  pool.post([&free_task] { free_task.set_value(); });
  EXPECT_EQ(free_task.get_future().wait_for(kPatience), std::future_status::ready);

  lock.unlock();
  for (auto& done : locked) EXPECT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
  // Back to one thread at a time: a task still runs after the spares ended.
  std::promise<void> later;
  pool.post([&later] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(kPatience), std::future_status::ready);
  pool.stop(std::nullopt);
}

// Starts spare threads as the pool would, or refuses them as a process at
// its thread limit does.
struct FlakyThreads {
  std::atomic<bool> refusing{true};
  std::atomic<int> attempts{0};

  WorkerPool::ThreadStarter starter() {
    return [this](std::function<void()> body) {
      ++attempts;
      if (refusing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      std::thread(std::move(body)).detach();
    };
  }
};

template <class Condition>
bool eventually(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool ready(std::future<void> done) { return done.wait_for(kPatience) == std::future_status::ready; }

TEST(WorkerPool, SparesTheSystemRefusesLeaveTheTasksToTheThreadsThere) {
  FlakyThreads threads;
  WorkerPool pool(1, WorkerPool::kDefaultMaxSpares, threads.starter());
  const WorkerPool::Load idle{1, 0, 0, 0};
  util::StopMutex lock;
  lock.lock();

  // Queued behind the gate, the locker blocks with tasks waiting: the block
  // itself asks for a spare.
  std::promise<void> gate;
  pool.post([open = gate.get_future().share()] { open.wait(); });
  std::promise<void> locker;
  pool.post([&] {
    std::lock_guard held(lock);
    locker.set_value();
  });
  std::vector<std::promise<void>> queued(5);
  for (auto& done : queued) pool.post([&done] { done.set_value(); });
  gate.set_value();
  ASSERT_TRUE(eventually([&] { return pool.load().blocked == 1; }));
  // And so does a post while the only thread is blocked.
  std::promise<void> posted;
  pool.post([&posted] { posted.set_value(); });
  EXPECT_EQ(threads.attempts, 2);
  EXPECT_EQ(pool.load(), (WorkerPool::Load{1, 1, 1, 6}));

  lock.unlock();
  EXPECT_TRUE(ready(locker.get_future()));
  for (auto& done : queued) EXPECT_TRUE(ready(done.get_future()));
  EXPECT_TRUE(ready(posted.get_future()));
  ASSERT_TRUE(eventually([&] { return pool.load() == idle; })) << pool.load().threads;

  // Once threads are given again, a blocked task lends its place again.
  threads.refusing = false;
  lock.lock();
  std::promise<void> second_locker;
  pool.post([&] {
    std::lock_guard held(lock);
    second_locker.set_value();
  });
  ASSERT_TRUE(eventually([&] { return pool.load().blocked == 1; }));
  std::promise<void> beside;
  pool.post([&beside] { beside.set_value(); });
  EXPECT_TRUE(ready(beside.get_future()));
  lock.unlock();
  EXPECT_TRUE(ready(second_locker.get_future()));
  ASSERT_TRUE(eventually([&] { return pool.load() == idle; })) << pool.load().threads;

  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(pool.stop(stopping + kPatience), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, kPatience / 2);
}

TEST(StopMutex, WaitEndsWhenItsStopIsRequested) {
  util::StopMutex lock;
  lock.lock();
  std::stop_source leaving;
  auto waiting = std::async(std::launch::async, [&] { return lock.lock(leaving.get_token()); });
  leaving.request_stop();
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  lock.unlock();
  // A stop already requested wins even over a free lock.
  EXPECT_FALSE(lock.lock(leaving.get_token()));
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// Every waiter holds a thread: beyond the bound a stoppable caller is turned
// away at once, and its place is free again once a waiter has left.
TEST(StopMutex, StoppableWaitersAreBounded) {
  util::StopMutex lock(2);
  lock.lock();
  // Each caller that gets the lock hands it on at once.
  auto caller = [&lock](std::stop_token stop) {
    return std::async(std::launch::async, [&lock, stop] {
      const bool taken = lock.lock(stop);
      if (taken) lock.unlock();
      return taken;
    });
  };
  auto waiting_reaches = [&lock](std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (lock.waiting() != n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return lock.waiting() == n;
  };
  std::stop_source first_leaves;
  std::stop_source stays;
  auto first = caller(first_leaves.get_token());
  auto second = caller(stays.get_token());
  ASSERT_TRUE(waiting_reaches(2));

  auto turned_away = caller(stays.get_token());
  ASSERT_EQ(turned_away.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(turned_away.get());
  // A caller that cannot be stopped is never turned away.
  auto unstoppable = caller(std::stop_token{});

  first_leaves.request_stop();
  EXPECT_FALSE(first.get());
  ASSERT_TRUE(waiting_reaches(1));
  auto third = caller(stays.get_token());
  ASSERT_TRUE(waiting_reaches(2));

  lock.unlock();
  for (auto* waiter : {&second, &third, &unstoppable}) {
    ASSERT_EQ(waiter->wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(waiter->get());
  }
  EXPECT_EQ(lock.waiting(), 0u);
}

}  // namespace
}  // namespace selvane::rpc::detail
