#include "rpc/port/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>
#include <utility>

#include "util/log.h"

namespace selvane::rpc::port {
namespace {

using Clock = RelayClock;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr int kMaxEvents = 64;
// How often deadlines are looked at.
constexpr std::chrono::milliseconds kTick{250};
// How long an ending connection may take to write its last bytes.
constexpr std::chrono::seconds kLastWrite{1};
// How long gRPC may take to close its end of a connection the relay ended;
// its slot is held until then.
constexpr std::chrono::seconds kGrpcClose{10};
// Reads of one connection with an admitted call before the others have a
// turn. A connection without one gets a single read a turn: it never
// holds a worker for more than one chunk.
constexpr int kCallerRounds = 16;
// Connections without an admitted call served between two looks at the
// ones with one.
constexpr std::size_t kBetweenCallers = 16;
// The keys of the worker's own descriptors in its epoll set; a
// connection's are its number and side.
constexpr std::uint64_t kWakeKey = 0;
constexpr std::uint64_t kCallersKey = 1;

const auto& log() {
  static const auto logger = util::logger("selvanelib::rpc");
  return logger;
}

// The peer of a connection in the form gRPC gives it to calls.
std::string peer_of(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    return std::string("ipv4:") + text + ":" + std::to_string(ntohs(in4->sin_port));
  }
  if (address.ss_family != AF_INET6) return {};
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
  const int port = ntohs(in6->sin6_port);
  // gRPC shows an IPv4 client of a dual-stack socket as IPv4.
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    return std::string("ipv4:") + text + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return std::string("ipv6:[") + text + "]:" + std::to_string(port);
}

void close_socket(int& fd) {
  if (fd < 0) return;
  ::close(fd);
  fd = -1;
}

// Connections the relay ended itself, told at most once in ten seconds.
class EndingLog {
 public:
  void ended(const std::string& peer, const char* why) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    ++ended_;
    if (now - told_ < std::chrono::seconds(10)) return;
    log()->info("gRPC port: ended {} connection(s) (last: {}, {})", std::exchange(ended_, 0), peer, why);
    told_ = now;
  }

 private:
  std::mutex mutex_;
  std::size_t ended_ = 0;
  Clock::time_point told_{};
};

EndingLog& ending_log() {
  static EndingLog told;
  return told;
}

}  // namespace

// One thread with its own epoll sets; each connection stays on one worker,
// which alone reads, writes and frees it, so its state needs no lock.
// Connections that carried an admitted call move to a set of their own,
// looked at before every few turns of the others.
class RelayWorker {
 public:
  // `lingering`: ending connections it waits on for their client to read
  // the last bytes; beyond them, connections close at once.
  RelayWorker(Relay& relay, std::size_t lingering) : relay_(relay), most_lingering_(lingering) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    callers_epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    event.data.u64 = kCallersKey;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, callers_epoll_, &event);
    thread_ = std::thread([this] { run(); });
  }
  ~RelayWorker() {
    post([this] { stopping_ = true; });
    thread_.join();
    ::close(wake_);
    ::close(callers_epoll_);
    ::close(epoll_);
  }

  void add(std::uint64_t id, int client, std::string peer) {
    post([this, id, client, peer = std::move(peer)]() mutable { open(id, client, std::move(peer)); });
  }
  // Asks the connection to make room. `caller`: it carried an authenticated
  // call and gives way only without one in progress; `bounced`: it was
  // asked once before, just after its preface and settings.
  void evict(std::uint64_t id, bool caller, bool bounced) {
    post([this, id, caller, bounced] { make_room(id, caller, bounced); });
  }

 private:
  struct Connection {
    Connection(RelayShared& shared, std::uint64_t id, int client, std::string peer)
        : id(id), client_fd(client), protocol(shared, id, std::move(peer), Clock::now()) {}
    ~Connection() {
      close_socket(client_fd);
      close_socket(grpc_fd);
    }
    std::uint64_t id;
    int client_fd;
    int grpc_fd = -1;
    RelayConnection protocol;
    // By side (client, gRPC): not known to be drained since it was last
    // said to hold bytes.
    bool readable[2] = {true, true};
    Relay::News told;
    bool caller = false;  // in the callers' set
    // In the queue of connections with bytes left to move, by set.
    bool queued[2] = {false, false};
    bool lingering = false;
    std::optional<Clock::time_point> write_by;
    // The client's socket is closed; gRPC's end is awaited until then.
    std::optional<Clock::time_point> closing_by;
  };

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
  }

  Connection* find(std::uint64_t id) {
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second.get();
  }

  void open(std::uint64_t id, int client, std::string peer) {
    if (stopping_ || stop_requested()) {
      ::close(client);
      return relay_.released(id);
    }
    auto& c = *connections_.emplace(id, std::make_unique<Connection>(relay_.shared(), id, client, std::move(peer)))
                   .first->second;
    watch(c, 0, client);
    queue(c);
  }

  void make_room(std::uint64_t id, bool caller, bool bounced) {
    auto* c = find(id);
    // Already closing: its slot frees once gRPC has let go.
    if (!c || c->closing_by) return;
    if (!c->protocol.ending()) {
      // What the client sent meanwhile is looked at first: a caller whose
      // token has just arrived keeps its connection.
      pump(*c);
      if (!(c = find(id)) || c->closing_by) return;
      auto& p = c->protocol;
      if (!p.ending()) {
        if (caller ? p.busy() : p.authenticated()) return relay_.kept(id, false);
        // One that has just sent its preface and settings was about to
        // carry its first call; it is taken only if chosen a second time.
        if (!caller && p.client_spoke() && !bounced) return relay_.kept(id, true);
        // The client learns from the GOAWAY that none of its streams was
        // taken, and a gRPC client sends them again on a new connection.
        p.end(h2::kNoError, "room for a newer connection");
        // A caller is given its moment to read the GOAWAY: a call it sends
        // meanwhile would meet a reset of the closed socket and fail,
        // where after the GOAWAY its client sends it again elsewhere.
        if (caller) return pump(*c);
      }
    }
    // The socket closes at once; the GOAWAY goes if the socket takes it.
    bool gone = false;
    write_out(c->client_fd, c->protocol.to_client(), gone);
    ending_log().ended(c->protocol.peer(), c->protocol.ending());
    close_client(*c);
  }

  void watch(Connection& c, int side, int fd) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = (c.id << 1) | static_cast<std::uint64_t>(side);
    ::epoll_ctl(c.caller ? callers_epoll_ : epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  // A connection that carried an admitted call moves to the callers' set.
  void promote(Connection& c) {
    if (c.caller || c.closing_by) return;
    for (int side : {0, 1}) {
      const int fd = side == 0 ? c.client_fd : c.grpc_fd;
      if (fd < 0) continue;
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    }
    c.caller = true;
    for (int side : {0, 1}) {
      const int fd = side == 0 ? c.client_fd : c.grpc_fd;
      if (fd >= 0) watch(c, side, fd);
    }
    c.readable[0] = c.readable[1] = true;
    queue(c);
  }

  void queue(Connection& c) {
    const int set = c.caller ? 1 : 0;
    if (std::exchange(c.queued[set], true)) return;
    if (c.caller) {
      callers_queue_.push_back(c.id);
    } else {
      queue_.push_back(c.id);
    }
  }

  // gRPC gets a connection only once it has a call to pass on: connections
  // that never make one cost gRPC nothing.
  void join_grpc(Connection& c) {
    if (!relay_.handing_over()) return c.protocol.end(h2::kNoError, "the server is stopping");
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      return c.protocol.end(h2::kNoError, "no descriptor left to reach gRPC");
    }
    c.grpc_fd = pair[0];
    watch(c, 1, c.grpc_fd);
    relay_.hand_over(pair[1]);
  }

  void run() {
    epoll_event events[kMaxEvents];
    auto ticked = Clock::now();
    while (!stopping_ && !stop_requested()) {
      serve_callers();
      const int timeout = queue_.empty() && callers_queue_.empty() ? static_cast<int>(kTick.count()) : 0;
      const int ready = ::epoll_wait(epoll_, events, kMaxEvents, timeout);
      for (int i = 0; i < ready; ++i) {
        const auto key = events[i].data.u64;
        if (key == kWakeKey) run_tasks();
        if (key == kWakeKey || key == kCallersKey) continue;
        if (auto* c = find(key >> 1)) arrived(*c, key & 1, events[i].events);
      }
      // The queue in turns of one read each, the callers looked at between.
      const auto turns = std::min(queue_.size(), static_cast<std::size_t>(kMaxEvents));
      for (std::size_t n = 0; n < turns && !stopping_ && !stop_requested(); ++n) {
        if (n > 0 && n % kBetweenCallers == 0) serve_callers();
        const auto id = queue_.front();
        queue_.pop_front();
        if (auto* c = find(id); c && !c->caller) {
          c->queued[0] = false;
          pump(*c);
        }
      }
      const auto now = Clock::now();
      if (now - ticked >= kTick) {
        ticked = now;
        tick(now);
      }
    }
    // Whatever was asked of this worker still: connections handed to it
    // are closed, like the ones it holds.
    run_tasks();
    for (auto& [id, connection] : std::exchange(connections_, {})) {
      connection.reset();
      relay_.released(id);
    }
  }

  void arrived(Connection& c, std::uint64_t side, std::uint32_t events) {
    // Only a side that has something to read is read: most wake-ups say a
    // socket may take more bytes.
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.readable[side] = true;
    queue(c);
  }

  // Moves the bytes of the connections that carried an admitted call, until
  // none is left with bytes to move (a few passes at most, so that a
  // flooding caller cannot hold the others off for good).
  void serve_callers() {
    epoll_event events[kMaxEvents];
    for (int pass = 0; pass < 4; ++pass) {
      const int ready = ::epoll_wait(callers_epoll_, events, kMaxEvents, 0);
      for (int i = 0; i < ready; ++i) {
        const auto key = events[i].data.u64;
        if (auto* c = find(key >> 1)) arrived(*c, key & 1, events[i].events);
      }
      if (callers_queue_.empty()) return;
      for (auto id : std::exchange(callers_queue_, {})) {
        if (auto* c = find(id)) {
          c->queued[1] = false;
          pump(*c);
        }
      }
    }
  }

  bool stop_requested() const { return relay_.shared().stopping.load(std::memory_order_relaxed); }

  void run_tasks() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto got = ::read(wake_, &count, sizeof count);
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

  void tick(Clock::time_point now) {
    std::vector<std::uint64_t> due;
    for (auto& [id, connection] : connections_) {
      if (connection->closing_by) {
        if (now >= *connection->closing_by) due.push_back(id);
        continue;
      }
      auto& p = connection->protocol;
      p.tick(now);
      // Ended, or it reset calls whose request was late.
      if (p.ending() || p.to_client().size() > 0 || p.to_grpc().size() > 0) due.push_back(id);
    }
    for (auto id : due) {
      auto* c = find(id);
      if (!c) continue;
      if (c->closing_by && now >= *c->closing_by) {
        free(*c);
      } else {
        pump(*c);
      }
    }
  }

  // Moves what can move, both ways, and ends the connection when it is
  // done; one read a side without an admitted call, more with one. A
  // connection with bytes left is queued again.
  void pump(Connection& c) {
    if (c.closing_by) return await_grpc(c);
    auto& p = c.protocol;
    bool client_gone = false;
    const int rounds = c.caller ? kCallerRounds : 1;
    for (int round = 0;; ++round) {
      if (stop_requested()) return;
      if (round == rounds) {
        queue(c);
        break;
      }
      if (c.grpc_fd < 0 && p.wants_grpc() && !p.ending()) join_grpc(c);
      bool moved = write_out(c.client_fd, p.to_client(), client_gone);
      if (client_gone) break;
      if (!p.ending()) {
        bool grpc_gone = false;
        moved |= write_out(c.grpc_fd, p.to_grpc(), grpc_gone);
        if (grpc_gone) p.grpc_closed();
        moved |= p.resume_client();
      }
      if (p.wants_client_bytes() && c.readable[0]) {
        moved |= read_in(c.client_fd, c.readable[0], client_gone, [&](std::string_view bytes) { p.from_client(bytes); });
        if (client_gone) break;
      }
      if (p.wants_grpc_bytes() && c.readable[1]) {
        bool grpc_gone = false;
        moved |= read_in(c.grpc_fd, c.readable[1], grpc_gone, [&](std::string_view bytes) { p.from_grpc(bytes); });
        if (grpc_gone) p.grpc_closed();
      }
      if (!moved) break;
    }
    tell(c);
    if (!client_gone && !p.ending()) return;
    if (!client_gone) {
      if (!c.write_by) c.write_by = Clock::now() + kLastWrite;
      if (Clock::now() < *c.write_by && !last_words(c)) return;
      if (std::strcmp(p.ending(), "closed by the server") != 0) ending_log().ended(p.peer(), p.ending());
    }
    close_client(c);
  }

  // Tells the relay what changed about the connection.
  void tell(Connection& c) {
    const auto& p = c.protocol;
    const Relay::News now{p.authenticated(), p.client_spoke(), p.busy(), p.admitted_calls()};
    const auto& told = c.told;
    if (now.authenticated == told.authenticated && now.spoke == told.spoke && now.busy == told.busy &&
        now.calls == told.calls) {
      return;
    }
    c.told = now;
    relay_.news(c.id, now);
    if (now.authenticated) promote(c);
  }

  // The last bytes of an ending connection go out, then the client has a
  // moment to read them: a close with its bytes still unread would reset
  // the connection, and the client could lose the GOAWAY that tells it
  // which of its streams were never taken. True once the connection may
  // close.
  bool last_words(Connection& c) {
    if (c.protocol.to_client().size() > 0) return false;
    if (!c.lingering) {
      if (lingering_ >= most_lingering_) return true;
      ::shutdown(c.client_fd, SHUT_WR);
      c.lingering = true;
      ++lingering_;
    }
    for (;;) {
      const auto n = ::recv(c.client_fd, buffer_, sizeof buffer_, MSG_DONTWAIT);
      if (n > 0) continue;
      return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    }
  }

  // Closes the client's socket and tells gRPC the connection ended; the
  // connection is freed once gRPC has closed its end.
  void close_client(Connection& c) {
    if (std::exchange(c.lingering, false)) --lingering_;
    close_socket(c.client_fd);
    if (c.grpc_fd < 0) return free(c);
    // gRPC lets go of every stream of the connection once it reads the end.
    ::shutdown(c.grpc_fd, SHUT_WR);
    c.closing_by = Clock::now() + kGrpcClose;
    c.readable[1] = true;
    await_grpc(c);
  }

  // Reads and drops what gRPC still sends until it closes its end.
  void await_grpc(Connection& c) {
    for (int round = 0; round < kCallerRounds; ++round) {
      const auto n = ::recv(c.grpc_fd, buffer_, sizeof buffer_, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return free(c);
    }
    queue(c);
  }

  void free(Connection& c) {
    const auto id = c.id;
    if (c.lingering) --lingering_;
    connections_.erase(id);
    relay_.released(id);
  }

  // Writes what the outbox holds; true when anything went.
  static bool write_out(int fd, Outbox& outbox, bool& gone) {
    bool moved = false;
    while (outbox.size() > 0 && fd >= 0) {
      const auto pending = outbox.pending();
      const auto n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        outbox.consume(static_cast<std::size_t>(n));
        moved = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      gone = true;
      break;
    }
    return moved;
  }

  template <class Take>
  bool read_in(int fd, bool& readable, bool& gone, Take take) {
    if (fd < 0) return false;
    const auto n = ::recv(fd, buffer_, sizeof buffer_, MSG_DONTWAIT);
    if (n > 0) {
      take(std::string_view(buffer_, static_cast<std::size_t>(n)));
      return true;
    }
    if (n < 0 && errno == EINTR) return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      readable = false;
      return false;
    }
    gone = true;
    return false;
  }

  Relay& relay_;
  std::size_t most_lingering_;
  int epoll_ = -1;
  int callers_epoll_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::deque<std::uint64_t> queue_;
  std::vector<std::uint64_t> callers_queue_;
  std::size_t lingering_ = 0;
  char buffer_[kReadChunk];
};

Relay::Relay(RelayBounds bounds, Admit admit, TokenedPath tokened_path, std::size_t cap, HandOver hand_over)
    : shared_(std::make_unique<RelayShared>()), cap_(cap), hand_over_(std::move(hand_over)) {
  shared_->bounds = bounds;
  shared_->admit = std::move(admit);
  shared_->tokened_path = std::move(tokened_path);
  const std::size_t lingering = std::max<std::size_t>(1, cap / (4 * kWorkers));
  for (std::size_t i = 0; i < kWorkers; ++i) workers_.push_back(std::make_unique<RelayWorker>(*this, lingering));
}

Relay::~Relay() { stop(); }

void Relay::stop() {
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(stopped_, true)) return;
  }
  room_.notify_all();
  shared_->stopping = true;
  // Each worker closes what it holds before it ends.
  workers_.clear();
}

std::size_t Relay::open_connections() {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

void Relay::news(std::uint64_t id, const News& news) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  auto& slot = it->second;
  if (news.calls != slot.news.calls || news.busy != slot.news.busy) slot.active = Clock::now();
  slot.news = news;
}

void Relay::kept(std::uint64_t id, bool bounced) {
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end() || !it->second.evicting) return;
    it->second.evicting = false;
    if (bounced && !it->second.bounced) {
      it->second.bounced = true;
      it->second.bounced_at = Clock::now();
    }
    --evicting_;
  }
  room_.notify_all();
}

void Relay::released(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    if (it->second.evicting) --evicting_;
    slots_.erase(it);
  }
  room_.notify_all();
}

bool Relay::make_room_locked() {
  // In order of preference, the oldest of: connections without preface
  // and settings past a moment's grace, connections past the grace for a
  // first call, connections without preface and settings, any without an
  // authenticated call; then the caller idle longest. A fresh connection
  // that sent them is about to carry its first call, and is taken last
  // among those without one even when thousands arrive a second.
  const auto now = Clock::now();
  constexpr int kClasses = 5;
  std::map<std::uint64_t, Slot>::iterator chosen[kClasses];
  std::fill(std::begin(chosen), std::end(chosen), slots_.end());
  // A caller gives way only when every slot carried an authenticated call:
  // one without, already making room or in its moment after a bounce, is
  // waited for instead.
  bool any_without_call = false;
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    const auto& slot = it->second;
    any_without_call |= !slot.news.authenticated;
    if (slot.evicting) continue;
    if (slot.news.authenticated) {
      if (slot.news.busy || now - slot.active < kCallerGrace) continue;
      if (chosen[4] == slots_.end() || slot.active < chosen[4]->second.active) chosen[4] = it;
      continue;
    }
    if (slot.bounced && now - slot.bounced_at < kBouncedGrace) continue;
    const auto age = now - slot.opened;
    const bool classes[kClasses - 1] = {!slot.news.spoke && age >= kSilentGrace, age >= kFirstCallGrace,
                                        !slot.news.spoke, true};
    for (int k = 0; k < kClasses - 1; ++k) {
      if (classes[k] && chosen[k] == slots_.end()) chosen[k] = it;
    }
    if (chosen[0] != slots_.end()) break;
  }
  for (int k = 0; k < kClasses; ++k) {
    const auto it = chosen[k];
    if (it == slots_.end() || (k == kClasses - 1 && any_without_call)) continue;
    it->second.evicting = true;
    ++evicting_;
    workers_[it->second.worker]->evict(it->first, k == kClasses - 1, it->second.bounced);
    return true;
  }
  return false;
}

bool Relay::wait_for_room(std::chrono::milliseconds wait, std::size_t waiting) {
  const auto deadline = Clock::now() + wait;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopped_) {
      room_.wait_until(lock, deadline);
      return false;
    }
    if (slots_.size() < cap_) return true;
    // As many connections as peers wait are asked at once: one at a time,
    // each waiting for its connection's end, would let churning peers
    // refill the backlog faster than it empties.
    const auto wanted = std::clamp<std::size_t>(waiting, 1, std::clamp<std::size_t>(cap_ / 8, 1, kMostMakingRoom));
    while (evicting_ < wanted && make_room_locked()) {
    }
    if (evicting_ == 0) {
      const auto now = Clock::now();
      if (now - full_told_ >= std::chrono::seconds(10)) {
        log()->warn("gRPC port: {} connections are open, the most there may be; new ones wait", cap_);
        full_told_ = now;
      }
    }
    if (room_.wait_until(lock, deadline) == std::cv_status::timeout) return slots_.size() < cap_ && !stopped_;
  }
}

void Relay::take(int fd) {
  std::lock_guard lock(mutex_);
  if (stopped_) {
    ::close(fd);
    return;
  }
  const auto id = next_id_++;
  const auto worker = next_worker_++ % workers_.size();
  const auto now = Clock::now();
  slots_.emplace(id, Slot{worker, now, now, {}, false, {}, false});
  // Posted under the lock: a request to make room for a later connection
  // can only follow it.
  workers_[worker]->add(id, fd, peer_of(fd));
}

}  // namespace selvane::rpc::port
