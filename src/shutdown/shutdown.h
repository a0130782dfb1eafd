#pragma once
// How the process learns that it must stop.
//
// `ShutdownBroadcast` carries "stop" to every thread that subscribed to it:
// the panic hook and the signal listener send, the metrics server task
// listens. `GrpcShutdownTrigger` is the one-shot from the signal listener to
// the gRPC server's serving thread. `SignalListener` owns the one thread
// that takes SIGINT and SIGTERM: every other thread keeps them blocked
// (`block_shutdown_signals`, called first thing in `main`), so no signal ever
// interrupts a handler or a store write.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace selvane::shutdown {

// Log target of this module's records.
inline constexpr std::string_view kTarget = "selvanelib::shutdown";

// Why the first message on the broadcast was sent.
enum class StopCause { Signal, Panic, Stop };

namespace detail {
struct Subscription {
  std::stop_source source;
  std::atomic<int> cause{-1};
};
}  // namespace detail

// One subscriber's end: its token is requested by the first message sent
// after it subscribed, and it remembers that message's cause.
class ShutdownReceiver {
 public:
  std::stop_token token() const { return slot_->source.get_token(); }
  std::optional<StopCause> cause() const;

 private:
  friend class ShutdownBroadcast;
  explicit ShutdownReceiver(std::shared_ptr<detail::Subscription> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<detail::Subscription> slot_;
};

// Unit messages to every current subscriber. Sending never fails and never
// blocks; a subscriber sees every message sent after it subscribed.
class ShutdownBroadcast {
 public:
  ShutdownReceiver subscribe();
  void send(StopCause cause);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<detail::Subscription>> subscribers_;
};

// Logs every panic at error level ("Selvane panicked: " + the description,
// target "selvane"), sends on the broadcast, then calls the hook it replaced.
void install_shutdown_panic_hook(std::shared_ptr<ShutdownBroadcast> broadcast);

// The one-shot trigger: one unit value from one sender to one receiver. The
// receiver also wakes when the sender goes away without sending.
class GrpcShutdownSender;
class GrpcShutdownReceiver;
std::pair<GrpcShutdownSender, GrpcShutdownReceiver> grpc_shutdown_channel();

namespace detail {
struct OneShotState {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

class GrpcShutdownSender {
 public:
  GrpcShutdownSender(GrpcShutdownSender&&) noexcept = default;
  GrpcShutdownSender& operator=(GrpcShutdownSender&&) noexcept;
  ~GrpcShutdownSender();
  // Delivers the value; false when the receiver is gone (nothing serves).
  bool send();

 private:
  friend std::pair<GrpcShutdownSender, GrpcShutdownReceiver> grpc_shutdown_channel();
  explicit GrpcShutdownSender(std::shared_ptr<detail::OneShotState> state) : state_(std::move(state)) {}
  void release();
  std::shared_ptr<detail::OneShotState> state_;
};

class GrpcShutdownReceiver {
 public:
  GrpcShutdownReceiver(GrpcShutdownReceiver&&) noexcept = default;
  GrpcShutdownReceiver& operator=(GrpcShutdownReceiver&&) noexcept;
  ~GrpcShutdownReceiver();
  // Waits until the value arrives or the sender is gone (true), or `stop`
  // is requested first (false).
  bool wait(std::stop_token stop);

 private:
  friend std::pair<GrpcShutdownSender, GrpcShutdownReceiver> grpc_shutdown_channel();
  explicit GrpcShutdownReceiver(std::shared_ptr<detail::OneShotState> state) : state_(std::move(state)) {}
  void release();
  std::shared_ptr<detail::OneShotState> state_;
};

// Sends the trigger and logs the outcome: "Grpc Api finished cleanly", or,
// when nothing receives it any more, "Grpc Api thread panicked: ()".
void notify_grpc_shutdown(GrpcShutdownSender& trigger);

// ---- signals ----------------------------------------------------------------

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts afterwards) and ignores SIGPIPE, so that a write to a closed
// connection fails instead of ending the process. Call before any thread
// exists.
void block_shutdown_signals();

enum class ShutdownSignal { Interrupt, Terminate };
// "SIGINT" or "SIGTERM".
std::string_view signal_name(ShutdownSignal signal);

// The thread that takes SIGINT and SIGTERM. The first signal runs
// `on_first` on that thread and marks the listener ended; every later one
// is logged as ignored: the stop already under way is neither repeated nor
// cut short.
class SignalListener {
 public:
  explicit SignalListener(std::function<void(ShutdownSignal)> on_first);
  ~SignalListener();
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

  // Whether the first signal has been handled.
  bool ended() const;

 private:
  void run(std::stop_token stop);
  std::function<void(ShutdownSignal)> on_first_;
  std::atomic<bool> ended_{false};
  std::jthread thread_;  // last: started once the rest exists
};

// Takes SIGINT and SIGTERM while start-up runs, before the signal listener
// exists. Start-up may wait on the Bitcoin node for minutes, and a member
// told to stop must not first finish starting. Nothing started yet needs an
// orderly stop (a store write is a transaction), so the guard logs the
// signal ("Received SIGTERM during start-up; exiting."), flushes the log and
// ends the process by the signal itself, as its default action would:
// whatever start-up was waiting for is abandoned. Destroying the guard
// hands the signals on: one that arrives afterwards stays pending until the
// listener takes it.
class StartupSignalGuard {
 public:
  StartupSignalGuard();
  ~StartupSignalGuard();
  StartupSignalGuard(const StartupSignalGuard&) = delete;
  StartupSignalGuard& operator=(const StartupSignalGuard&) = delete;

 private:
  std::jthread thread_;
};

// Ends the process by `signal` with its default action, after flushing the
// log; the fallback, should the signal not end it, is status 128 + signal.
[[noreturn]] void end_process_by_signal(int signal);

// The listener's side of `shutdown_listener`: logs "Received SIGINT ..." or
// "Received SIGTERM ...", fires the gRPC trigger when there is one and sends
// on the broadcast.
void shutdown_listener(ShutdownSignal signal, ShutdownBroadcast& broadcast,
                       std::optional<GrpcShutdownSender>& grpc_trigger);

// The first of several long-running tasks to end: each task reports its end
// with its own number; `wait` gives the first number reported.
class FirstToEnd {
 public:
  void ended(int task);
  int wait();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int> first_;
};

}  // namespace selvane::shutdown
