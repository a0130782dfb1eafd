/*
 * Implements the ways the process learns it must stop. A broadcast fires each subscriber's stop
 * source and records the first cause, and the panic hook sends on it. A mutex-guarded one-shot
 * runs from one sender to one receiver. A listener thread takes SIGINT and SIGTERM with
 * `sigtimedwait` while they stay blocked elsewhere. A start-up guard ends the process by the
 * signal it took, and a latch keeps the first task number reported.
 */
#include "shutdown/shutdown.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/log.h"
#include "util/panic.h"

namespace selvane::shutdown {

// ---- broadcast ----------------------------------------------------------------

std::optional<StopCause> ShutdownReceiver::cause() const {
  int cause = slot_->cause.load();
  // -1 is the initial value and means no message has reached this subscriber.
  if (cause < 0) return std::nullopt;
  return static_cast<StopCause>(cause);
}

ShutdownReceiver ShutdownBroadcast::subscribe() {
  auto slot = std::make_shared<detail::Subscription>();
  std::lock_guard lock(mutex_);
  subscribers_.push_back(slot);
  return ShutdownReceiver(std::move(slot));
}

void ShutdownBroadcast::send(StopCause cause) {
  std::vector<std::shared_ptr<detail::Subscription>> receivers;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the list, so each subscription is fired by at most one send. Those who
    // subscribe later land in the new list and wait for the next send.
    receivers.swap(subscribers_);
  }
  // Outside the lock: a stop callback may subscribe or send again.
  for (auto& receiver : receivers) {
    int unset = -1;
    // Stores the cause only while it is still -1, so a cause once recorded is never overwritten.
    receiver->cause.compare_exchange_strong(unset, static_cast<int>(cause));
    receiver->source.request_stop();
  }
}

void install_shutdown_panic_hook(std::shared_ptr<ShutdownBroadcast> broadcast) {
  // The replaced hook is only known after `set_panic_hook` returns, so the lambda shares this slot
  // and reads it at panic time.
  auto previous = std::make_shared<util::PanicHook>();
  *previous = util::set_panic_hook([broadcast, previous](const std::string& description) {
    auto log = util::logger("selvane");
    if (log->should_log(spdlog::level::err)) {
      log->error("Selvane panicked: {}", description);
      log->flush();
    }
    broadcast->send(StopCause::Panic);
    // Runs last: first the log is flushed, then the broadcast is sent, and only then is the
    // earlier hook chained.
    if (*previous) (*previous)(description);
  });
}

// ---- one-shot trigger -------------------------------------------------------

std::pair<GrpcShutdownSender, GrpcShutdownReceiver> grpc_shutdown_channel() {
  auto state = std::make_shared<detail::OneShotState>();
  return {GrpcShutdownSender(state), GrpcShutdownReceiver(state)};
}

void GrpcShutdownSender::release() {
  // Calling this again, or on a moved-from sender, does nothing, because `state_` is null by then.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  // Waking on `sender_gone` makes the receiver's `wait` return true even though nothing was sent.
  state_->changed.notify_all();
  state_.reset();
}

GrpcShutdownSender& GrpcShutdownSender::operator=(GrpcShutdownSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

GrpcShutdownSender::~GrpcShutdownSender() { release(); }

bool GrpcShutdownSender::send() {
  if (!state_) return false;
  bool delivered = false;
  {
    std::lock_guard lock(state_->mutex);
    // Only the first send to a live receiver is delivered. A repeat returns false, and
    // `notify_grpc_shutdown` logs that as an error.
    if (!state_->receiver_gone && !state_->sent) {
      state_->sent = true;
      delivered = true;
    }
  }
  state_->changed.notify_all();
  return delivered;
}

void GrpcShutdownReceiver::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }
  // No notify is needed here, because nothing waits on `receiver_gone`; `send` checks it under the
  // lock.
  state_.reset();
}

GrpcShutdownReceiver& GrpcShutdownReceiver::operator=(GrpcShutdownReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

GrpcShutdownReceiver::~GrpcShutdownReceiver() { release(); }

bool GrpcShutdownReceiver::wait(std::stop_token stop) {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  // The stop-token overload returns the predicate's value, so it is false when `stop` was
  // requested before the value arrived or the sender left.
  return state_->changed.wait(lock, stop, [&] { return state_->sent || state_->sender_gone; });
}

void notify_grpc_shutdown(GrpcShutdownSender& trigger) {
  auto log = util::logger(kTarget);
  if (trigger.send()) {
    log->info("Grpc Api finished cleanly");
  } else {
    log->error("Grpc Api thread panicked: ()");
  }
}

// ---- signals -------------------------------------------------------------------

namespace {

sigset_t shutdown_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_shutdown_signals() {
  // Ignoring SIGPIPE applies to the whole process. The mask below applies only to this thread and
  // the threads it creates later.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = shutdown_signal_set();
  // `pthread_sigmask` returns the error number itself rather than setting `errno`.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    util::panic(std::string("sigint shutdown_listener: ") + std::strerror(rc));
  }
}

std::string_view signal_name(ShutdownSignal signal) {
  return signal == ShutdownSignal::Interrupt ? "SIGINT" : "SIGTERM";
}

SignalListener::SignalListener(std::function<void(ShutdownSignal)> on_first)
    : on_first_(std::move(on_first)), thread_([this](std::stop_token stop) { run(stop); }) {}

SignalListener::~SignalListener() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool SignalListener::ended() const { return ended_.load(); }

void SignalListener::run(std::stop_token stop) {
  const sigset_t set = shutdown_signal_set();
  // Short waits, so that the thread notices when the process ends it.
  const timespec tick{0, 100 * 1000 * 1000};
  // The stop token is checked at least every 100 ms, so the destructor's join waits up to about
  // one tick.
  while (!stop.stop_requested()) {
    int number = sigtimedwait(&set, nullptr, &tick);
    if (number < 0) continue;  // EAGAIN (no signal yet) or EINTR
    // The set holds only SIGINT and SIGTERM, so any number other than SIGINT here is SIGTERM.
    auto signal = number == SIGINT ? ShutdownSignal::Interrupt : ShutdownSignal::Terminate;
    if (ended_.load()) {
      util::logger(kTarget)->info("Received {} again while stopping; ignored", signal_name(signal));
      continue;
    }
    try {
      on_first_(signal);
    } catch (const util::Panic&) {
      // Reported by the panic hook; the listener still ends.
    }
    // Set only after `on_first_` returns. A signal that arrives meanwhile stays pending, and the
    // next loop logs it as ignored.
    ended_.store(true);
  }
}

namespace {

// Waits for SIGINT or SIGTERM in short steps until `stop` is requested; the
// signal taken, or nothing.
std::optional<ShutdownSignal> next_signal(const std::stop_token& stop) {
  const sigset_t set = shutdown_signal_set();
  const timespec tick{0, 100 * 1000 * 1000};
  while (!stop.stop_requested()) {
    int number = sigtimedwait(&set, nullptr, &tick);
    if (number == SIGINT) return ShutdownSignal::Interrupt;
    if (number == SIGTERM) return ShutdownSignal::Terminate;
  }
  return std::nullopt;
}

int signal_number(ShutdownSignal signal) { return signal == ShutdownSignal::Interrupt ? SIGINT : SIGTERM; }

}  // namespace

StartupSignalGuard::StartupSignalGuard()
    : thread_([](std::stop_token stop) {
        auto signal = next_signal(stop);
        // `nullopt` means the guard is being destroyed, and the thread leaves without acting.
        if (!signal) return;
        util::logger(kTarget)->info("Received {} during start-up; exiting.", signal_name(*signal));
        end_process_by_signal(signal_number(*signal));
      }) {}

StartupSignalGuard::~StartupSignalGuard() {
  thread_.request_stop();
  thread_.join();
}

void end_process_by_signal(int signal) {
  util::flush_logs();
  ::signal(signal, SIG_DFL);
  // Restores the default action and unblocks just this signal in this thread, so `raise` ends the
  // process. For example, SIGTERM is 15, so the fallback status is 143.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);
}

void shutdown_listener(ShutdownSignal signal, ShutdownBroadcast& broadcast,
                       std::optional<GrpcShutdownSender>& grpc_trigger) {
  util::logger(kTarget)->info("Received {} ...", signal_name(signal));
  // The gRPC trigger fires before the broadcast. Resetting the sender afterwards marks it gone, so
  // a later call cannot send again.
  if (grpc_trigger) notify_grpc_shutdown(*grpc_trigger);
  broadcast.send(StopCause::Signal);
  grpc_trigger.reset();
}

// ---- first of several tasks to end -------------------------------------------

void FirstToEnd::ended(int task) {
  {
    std::lock_guard lock(mutex_);
    // Only the first number reported is kept. After `ended(2)` and then `ended(0)`, `wait` returns
    // 2.
    if (!first_) first_ = task;
  }
  changed_.notify_all();
}

int FirstToEnd::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return first_.has_value(); });
  return *first_;
}

}  // namespace selvane::shutdown
