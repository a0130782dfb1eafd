/*
 * Moves each admitted socket through three stages. It sits in the admitted vector under the mutex,
 * then in the reading thread's waiting list and epoll set until its header is complete, then in
 * the ready queue, which workers pop to call serve. A connection that serve keeps open re-enters
 * through enqueue with served plus one and the bytes that followed its request. The open count
 * covers sockets in every stage; release lowers it as connections close, and make_room compares it
 * with max_connections. The mutex guards admitted, ready, open and stopping; waiting and by_fd
 * belong to the reading thread alone.
 */
#include "http/detail/connection_gate.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/detail/request_head.h"

namespace selvane::http::detail {
namespace {

using Clock = std::chrono::steady_clock;
// Upper bound for each recv. read_some caps it further at the bytes still allowed under
// max_header_bytes.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr int kMaxEvents = 64;

void close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void refuse(int fd, Refusal refusal) {
  const auto answer = refusal_response(refusal);
  // A few bytes into a send buffer that holds nothing else: one send takes
  // them all, or the peer is gone and wanted none.
  [[maybe_unused]] const auto sent = ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  close_connection(fd);
}

// A connection waiting for the rest of its header.
struct Waiting {
  int fd;
  std::string buffered;
  // Requests already answered on this socket; 0 for a freshly accepted one.
  std::size_t served;
  // Set by enqueue, not by the caller: header_deadline from the moment of admission or
  // readmission.
  Clock::time_point deadline;
  // Carries scan progress across reads, so each byte is scanned for a line end once.
  HeadFinder finder;
};

// Nothing while the header is still coming; then what the worker is to
// read, or the answer that refuses the request.
using Verdict = std::optional<util::Result<std::string, Refusal>>;

}  // namespace

struct ConnectionGate::State {
  State(GateLimits limits, Serve serve);
  ~State();

  // Any thread.
  void enqueue(Waiting w, bool is_new);
  void release();
  void wake();

  // The reading thread.
  void read_loop();
  void enter(Waiting waiting);
  void on_readable(int fd);
  bool read_some(Waiting& waiting);
  Verdict examine(Waiting& waiting) const;
  void conclude(int fd, std::size_t served, util::Result<std::string, Refusal> verdict);
  void drop(std::list<Waiting>::iterator it);
  void make_room();
  void expire(Clock::time_point now);
  int wait_ms(Clock::time_point now) const;
  void close_all();

  // The workers.
  void work_loop();

  const GateLimits limits;
  const Serve serve;
  int wake_fd = -1;  // an eventfd that interrupts the reading thread's wait
  int epoll_fd = -1;

  std::mutex mutex;
  std::condition_variable ready_cv;
  std::vector<Waiting> admitted;  // handed over to the reading thread
  std::deque<ReadyConnection> ready;
  std::size_t open = 0;  // every socket the gate holds, in any state
  bool stopping = false;

  // Oldest first, which is also deadline order: every deadline is its
  // admission plus the same delay.
  std::list<Waiting> waiting;
  // Maps an epoll event's fd back to its list node. List iterators stay valid when other nodes are
  // erased.
  std::unordered_map<int, std::list<Waiting>::iterator> by_fd;

  std::thread reader;
  std::vector<std::thread> workers;
};

ConnectionGate::State::State(GateLimits limits, Serve serve)
    : limits(limits),
      serve(std::move(serve)),
      wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      epoll_fd(::epoll_create1(EPOLL_CLOEXEC)) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_fd;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &event);
}

ConnectionGate::State::~State() {
  if (epoll_fd >= 0) ::close(epoll_fd);
  if (wake_fd >= 0) ::close(wake_fd);
}

void ConnectionGate::State::enqueue(Waiting w, bool is_new) {
  const int fd = w.fd;
  bool taken = false;
  {
    std::lock_guard lock(mutex);
    if (!stopping) {
      // A new socket is counted here. A returning one was counted already, so turning it away
      // while stopping must uncount it.
      if (is_new) ++open;
      // Stamped under the lock in admission order, which keeps the waiting list in deadline order.
      w.deadline = Clock::now() + limits.header_deadline;
      admitted.push_back(std::move(w));
      taken = true;
    } else if (!is_new) {
      --open;
    }
  }
  // The wake is sent outside the lock. Without it, a reader blocked in epoll_wait would not see
  // the admitted socket until its timeout ran out.
  if (taken) wake();
  else close_connection(fd);
}

void ConnectionGate::State::release() {
  std::lock_guard lock(mutex);
  --open;
}

void ConnectionGate::State::wake() {
  const std::uint64_t one = 1;
  // Adds 1 to the eventfd counter, making it readable. Several wakes before a drain merge into one
  // event.
  [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof(one));
}

void ConnectionGate::State::read_loop() {
  std::array<epoll_event, kMaxEvents> events;
  for (;;) {
    std::vector<Waiting> batch;
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
      // Swapping empties admitted under the lock. enter can then run unlocked, which matters
      // because conclude takes the same non-recursive mutex.
      batch.swap(admitted);
    }
    for (auto& w : batch) enter(std::move(w));
    make_room();
    const auto now = Clock::now();
    expire(now);
    // wait_ms bounds the sleep by the oldest deadline, so expiry happens on time even when no
    // event arrives.
    const int count = ::epoll_wait(epoll_fd, events.data(), kMaxEvents, wait_ms(now));
    for (int i = 0; i < count; ++i) {
      if (events[i].data.fd == wake_fd) {
        std::uint64_t drained;
        // Reading resets the counter to zero. Left unread, level-triggered epoll would report it
        // on every wait.
        [[maybe_unused]] auto n = ::read(wake_fd, &drained, sizeof(drained));
      } else {
        on_readable(events[i].data.fd);
      }
    }
  }
  close_all();
}

// A kept-alive connection may hold its next request already.
void ConnectionGate::State::enter(Waiting w) {
  // Examined before registering: leftover bytes from the previous request may already hold a whole
  // header, and no socket event would announce them.
  if (auto verdict = examine(w)) {
    conclude(w.fd, w.served, std::move(*verdict));
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = w.fd;
  // The socket never entered waiting, so it is closed and uncounted here rather than through drop.
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, w.fd, &event) != 0) {
    close_connection(w.fd);
    release();
    return;
  }
  const int fd = w.fd;
  waiting.push_back(std::move(w));
  by_fd[fd] = std::prev(waiting.end());
}

void ConnectionGate::State::on_readable(int fd) {
  const auto found = by_fd.find(fd);
  if (found == by_fd.end()) return;
  const auto it = found->second;
  // false means end of stream or a hard error. A would-block or interrupted read leaves the
  // connection waiting.
  if (!read_some(*it)) {
    drop(it);
    return;
  }
  auto verdict = examine(*it);
  if (!verdict) return;
  const std::size_t served = it->served;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  by_fd.erase(found);
  waiting.erase(it);
  conclude(fd, served, std::move(*verdict));
}

// Reads what the socket has, never more than one byte past the header
// limit; whether the connection stays open.
bool ConnectionGate::State::read_some(Waiting& w) {
  std::array<char, kReadChunk> chunk;
  // For example, a limit of 65536 with 65000 bytes buffered gives room 537. At most 65537 bytes
  // are then held, one past the limit, so examine can see it exceeded.
  const std::size_t room = std::min(chunk.size(), limits.max_header_bytes + 1 - w.buffered.size());
  const ssize_t n = ::recv(w.fd, chunk.data(), room, MSG_DONTWAIT);
  if (n > 0) {
    w.buffered.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }
  // n == 0 is an orderly close by the peer.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

Verdict ConnectionGate::State::examine(Waiting& w) const {
  const std::string_view bytes = w.buffered;
  const auto end = w.finder.find(bytes);
  if (!end) {
    // With no end found, going past the limit already proves the header too large. At exactly the
    // limit, the next byte could still end it.
    if (bytes.size() > limits.max_header_bytes) return util::Result<std::string, Refusal>(Refusal::HeaderFieldsTooLarge);
    return std::nullopt;
  }
  // The end offset counts from the buffer's start, including any blank lines before the request
  // line.
  if (*end > limits.max_header_bytes) return util::Result<std::string, Refusal>(Refusal::HeaderFieldsTooLarge);
  // Only the part from the request line onward is rewritten; finder.start() skips the blank lines
  // before it.
  auto head = forwarded_head(bytes.substr(w.finder.start(), *end - w.finder.start()), limits.max_body_bytes,
                             limits.max_field_line_bytes);
  // Whatever follows the header, a body or a pipelined request, is placed after the rewritten head
  // so the worker reads it in order.
  if (head) head->append(bytes.substr(*end));
  return head;
}

void ConnectionGate::State::conclude(int fd, std::size_t served, util::Result<std::string, Refusal> verdict) {
  if (!verdict) {
    // A refusal is a few bytes, so the reading thread sends it itself; the socket is closed and
    // uncounted at once.
    refuse(fd, verdict.error());
    release();
    return;
  }
  {
    std::lock_guard lock(mutex);
    ready.push_back(ReadyConnection{fd, std::move(*verdict), served});
  }
  // Notified without the lock held. One connection needs only one worker.
  ready_cv.notify_one();
}

void ConnectionGate::State::drop(std::list<Waiting>::iterator it) {
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->fd, nullptr);
  close_connection(it->fd);
  by_fd.erase(it->fd);
  waiting.erase(it);
  release();
}

// Past the limit, the connections that waited longest for a header go:
// answering a request needs a header, and a client that sends one is not
// left waiting behind those that do not.
void ConnectionGate::State::make_room() {
  std::size_t held;
  {
    std::lock_guard lock(mutex);
    held = open;
  }
  // For example, with open at 260 and a limit of 256, up to four of the oldest waiting connections
  // are dropped. held counts down locally because each drop lowers open through release.
  // Connections held by workers are never dropped here, so open can stay above the limit once
  // waiting is empty.
  for (; held > limits.max_connections && !waiting.empty(); --held) drop(waiting.begin());
}

void ConnectionGate::State::expire(Clock::time_point now) {
  while (!waiting.empty() && waiting.front().deadline <= now) drop(waiting.begin());
}

int ConnectionGate::State::wait_ms(Clock::time_point now) const {
  // -1 blocks until an event arrives: with nothing waiting, there is no deadline to meet.
  if (waiting.empty()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting.front().deadline - now).count();
  // Clamped to 0 to 60000 ms: an expired front gives 0, and the value always fits the int cast.
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

void ConnectionGate::State::close_all() {
  for (const auto& w : waiting) close_connection(w.fd);
  waiting.clear();
  by_fd.clear();
  std::lock_guard lock(mutex);
  // Sockets admitted after the last swap never reached epoll and are closed here as well.
  for (const auto& w : admitted) close_connection(w.fd);
  admitted.clear();
}

void ConnectionGate::State::work_loop() {
  for (;;) {
    ReadyConnection connection;
    {
      std::unique_lock lock(mutex);
      ready_cv.wait(lock, [this] { return stopping || !ready.empty(); });
      // Requests whose header is in are answered even while stopping.
      if (ready.empty()) return;
      connection = std::move(ready.front());
      ready.pop_front();
    }
    const int fd = connection.fd;
    const std::size_t served = connection.served;
    if (serve(connection)) {
      // A kept connection goes back through enqueue, which gives it a fresh deadline and wakes the
      // reader. Passing false leaves open unchanged.
      enqueue(Waiting{fd, std::move(connection.buffered), served + 1, {}, HeadFinder{}}, false);
    } else {
      close_connection(fd);
      release();
    }
  }
}

ConnectionGate::ConnectionGate(GateLimits limits, int workers, Serve serve)
    : state_(std::make_unique<State>(limits, std::move(serve))) {
  // The threads hold the raw State pointer. The destructor's stop joins them before state_ is
  // destroyed.
  state_->reader = std::thread([state = state_.get()] { state->read_loop(); });
  for (int i = 0; i < workers; ++i) state_->workers.emplace_back([state = state_.get()] { state->work_loop(); });
}

ConnectionGate::~ConnectionGate() { stop(); }

void ConnectionGate::admit(int fd) { state_->enqueue(Waiting{fd, {}, 0, {}, HeadFinder{}}, true); }

void ConnectionGate::stop() {
  {
    std::lock_guard lock(state_->mutex);
    // Returns early only after the reader has been joined, so a second call, including the one
    // from the destructor, does nothing.
    if (state_->stopping && !state_->reader.joinable()) return;
    state_->stopping = true;
  }
  // Both kinds of wait are interrupted: the eventfd for the reader in epoll_wait, the condition
  // variable for idle workers.
  state_->wake();
  state_->ready_cv.notify_all();
  // Workers finishing after the reader is gone may still hand back kept connections; enqueue
  // closes those because stopping is set.
  if (state_->reader.joinable()) state_->reader.join();
  for (auto& worker : state_->workers) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace selvane::http::detail
