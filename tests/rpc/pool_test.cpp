// The worker pool lends the place of a task that waits on a service lock,
// so that tasks needing no lock run meanwhile; a wait gives up on its stop.
#include <gtest/gtest.h>

#include <future>
#include <stop_token>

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

}  // namespace
}  // namespace selvane::rpc::detail
