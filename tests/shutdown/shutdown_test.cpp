/*
 * Tests the shutdown plumbing: a broadcast that passes a stop cause to its subscribers, a one-shot
 * trigger between a sender and a receiver that waits for it, the log line telling whether that
 * trigger arrived, a panic hook that broadcasts before calling the hook it replaced, and
 * FirstToEnd, which reports the task that ended first. Each test builds its own objects. The panic
 * hook test puts the replaced hook back when it ends.
 */
#include "shutdown/shutdown.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <thread>

#include "util/log.h"
#include "util/panic.h"

namespace selvane::shutdown {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownBroadcast, ReachesEverySubscriberWithTheCauseOfItsFirstMessage) {
  ShutdownBroadcast broadcast;
  auto early = broadcast.subscribe();
  // Only `early` exists at this send, so only it can see Panic.
  broadcast.send(StopCause::Panic);
  auto late = broadcast.subscribe();
  EXPECT_TRUE(early.token().stop_requested());
  EXPECT_EQ(early.cause(), StopCause::Panic);
  // A subscriber sees only what is sent after it subscribed.
  EXPECT_FALSE(late.token().stop_requested());
  EXPECT_EQ(late.cause(), std::nullopt);
  // Signal is the first message `late` receives, so Stop does not replace it; `early` keeps the
  // Panic it saw before either send.
  broadcast.send(StopCause::Signal);
  broadcast.send(StopCause::Stop);
  EXPECT_TRUE(late.token().stop_requested());
  EXPECT_EQ(late.cause(), StopCause::Signal);
  EXPECT_EQ(early.cause(), StopCause::Panic);
}

TEST(GrpcShutdownTrigger, IsDeliveredOnceToAWaitingReceiver) {
  auto channel = grpc_shutdown_channel();
  auto& sender = channel.first;
  auto& receiver = channel.second;
  // The waiter gets its own stop token but never needs it: `wait` returns true once the trigger
  // arrives.
  std::jthread waiter([&receiver](std::stop_token stop) { EXPECT_TRUE(receiver.wait(stop)); });
  // The pause gives the waiter time to block, so the trigger usually reaches a receiver that is
  // already waiting.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(sender.send());
  waiter.join();
  // The trigger is delivered once; a second send finds nothing to take it and returns false.
  EXPECT_FALSE(sender.send());
}

TEST(GrpcShutdownTrigger, WakesTheReceiverWhenTheSenderGoesAwayAndFailsWithoutReceiver) {
  std::optional<GrpcShutdownSender> sender;
  {
    auto channel = grpc_shutdown_channel();
    auto& rx = channel.second;
    // The sender is moved out so it outlives the scope that holds the receiver.
    sender.emplace(std::move(channel.first));
    // `waiter` is declared after `channel`, so its destructor joins before `rx` is destroyed.
    std::jthread waiter([&rx](std::stop_token stop) { EXPECT_TRUE(rx.wait(stop)); });
    std::this_thread::sleep_for(20ms);
    auto other_channel = grpc_shutdown_channel();
    auto& other_rx = other_channel.second;
    // This waiter is woken by the destruction of its sender alone and still reports true.
    std::jthread other([&other_rx](std::stop_token stop) { EXPECT_TRUE(other_rx.wait(stop)); });
    { auto gone = std::move(other_channel.first); }
    other.join();
    EXPECT_TRUE(sender->send());
  }
  // The receiver is gone now: nothing serves any more.
  EXPECT_FALSE(sender->send());
}

TEST(GrpcShutdownTrigger, AWaitEndsWhenItsStopIsRequested) {
  auto channel = grpc_shutdown_channel();
  auto& receiver = channel.second;
  std::stop_source stop;
  // A plain thread whose token comes from a separate stop_source, so the only way this wait can
  // end is through `request_stop`.
  std::thread waiter([&] { EXPECT_FALSE(receiver.wait(stop.get_token())); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  waiter.join();
}

TEST(NotifyGrpcShutdown, LogsWhetherTheTriggerWasDelivered) {
  std::ostringstream out;
  auto log = util::logger(kTarget);
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // The "%v" pattern writes only the message text, so the expected string below needs no timestamp
  // or level.
  sink->set_pattern("%v");
  log->sinks().push_back(sink);

  auto [sender, receiver] = grpc_shutdown_channel();
  notify_grpc_shutdown(sender);
  auto [orphan, gone] = grpc_shutdown_channel();
  { auto dropped = std::move(gone); }
  // With its receiver dropped the send fails, and that failure is logged as a panic.
  notify_grpc_shutdown(orphan);
  // The sink is removed before `out` goes out of scope, so the logger never writes into a
  // destroyed stream.
  log->sinks().pop_back();
  EXPECT_EQ(out.str(), "Grpc Api finished cleanly\nGrpc Api thread panicked: ()\n");
}

TEST(ShutdownPanicHook, LogsSendsAndCallsTheHookItReplaced) {
  std::string seen_by_previous;
  // `original` is put back at the end; the lambda stands as the "previous" hook that the shutdown
  // hook must chain to.
  auto original = util::set_panic_hook([&](const std::string& d) { seen_by_previous = d; });
  auto broadcast = std::make_shared<ShutdownBroadcast>();
  auto receiver = broadcast->subscribe();
  install_shutdown_panic_hook(broadcast);

  // The panic runs the hook chain and then throws util::Panic.
  EXPECT_THROW(util::panic("broken"), util::Panic);
  EXPECT_EQ(receiver.cause(), StopCause::Panic);
  // The replaced hook receives the formatted message: the location text followed by ":\n" and the
  // payload.
  EXPECT_NE(seen_by_previous.find("panicked at "), std::string::npos);
  EXPECT_NE(seen_by_previous.find(":\nbroken"), std::string::npos);
  util::set_panic_hook(original);
}

TEST(FirstToEnd, GivesTheFirstTaskReported) {
  FirstToEnd ends;
  // The second task reports 20 ms late, so task 0 ends first.
  std::thread second([&] {
    std::this_thread::sleep_for(20ms);
    ends.ended(1);
  });
  ends.ended(0);
  second.join();
  EXPECT_EQ(ends.wait(), 0);
}

}  // namespace
}  // namespace selvane::shutdown
