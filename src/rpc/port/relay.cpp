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
#include <thread>
#include <unordered_map>
#include <utility>

#include "util/log.h"

namespace selvane::rpc::detail {
namespace {

using Clock = RelayClock;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr int kMaxEvents = 64;
// How often deadlines are looked at.
constexpr std::chrono::milliseconds kTick{250};
// How long an ending connection may take to write its last bytes.
constexpr std::chrono::seconds kLastWrite{1};
// Rounds of reading one connection gets before the others have a turn.
constexpr int kRounds = 16;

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
  ::shutdown(fd, SHUT_RDWR);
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

// One thread with its own epoll set; each connection stays on one worker,
// so its state needs no lock.
class RelayWorker {
 public:
  // `lingering`: ending connections it waits on for their client to read
  // the last bytes; beyond them, connections close at once. Each holds a
  // descriptor, so they are a share of the cap.
  RelayWorker(Relay& relay, std::size_t index, std::size_t lingering)
      : relay_(relay), index_(index), most_lingering_(lingering) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    thread_ = std::thread([this] { run(); });
  }
  ~RelayWorker() {
    post([this] { stopping_ = true; });
    thread_.join();
    ::close(wake_);
    ::close(epoll_);
  }

  void add(std::uint64_t id, int client, std::string peer) {
    post([this, id, client, peer = std::move(peer)]() mutable { open(id, client, std::move(peer)); });
  }
  void evict(std::uint64_t id, Relay::Slot slot) {
    post([this, id, slot] {
      auto it = connections_.find(id);
      if (it == connections_.end()) return;
      auto& connection = *it->second;
      // What the client sent meanwhile is looked at first: a caller whose
      // token has just arrived keeps its connection, a little over the cap.
      pump(connection);
      if (!connections_.contains(id)) return;
      if (connection.protocol.authenticated()) return relay_.restore(id, index_);
      // One that has just sent its preface and settings was about to carry
      // its first call; it is taken only if chosen a second time.
      if (connection.protocol.client_spoke() && !slot.bounced) return relay_.bounce(id, slot);
      // The client learns from the GOAWAY that none of its streams was
      // taken, and a gRPC client sends them again on a new connection.
      connection.protocol.end(h2::kNoError, "room for a newer connection");
      pump(connection);
    });
  }

 private:
  struct Connection {
    Connection(RelayShared& shared, std::uint64_t id, int client, int grpc, std::string peer)
        : id(id), client_fd(client), grpc_fd(grpc), protocol(shared, id, std::move(peer), Clock::now()) {}
    ~Connection() {
      close_socket(client_fd);
      close_socket(grpc_fd);
    }
    std::uint64_t id;
    int client_fd;
    int grpc_fd;
    RelayConnection protocol;
    // By side (client, gRPC): not known to be drained since it was last
    // said to hold bytes.
    bool readable[2] = {true, true};
    bool told_authenticated = false;
    bool told_spoke = false;
    bool lingering = false;
    std::optional<Clock::time_point> write_by;
  };

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
  }

  void open(std::uint64_t id, int client, std::string peer) {
    auto connection = std::make_unique<Connection>(relay_.shared(), id, client, -1, std::move(peer));
    watch(id, 0, client);
    auto& placed = *connections_.emplace(id, std::move(connection)).first->second;
    pump(placed);
  }

  void watch(std::uint64_t id, int side, int fd) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = (id << 1) | static_cast<std::uint64_t>(side);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  // gRPC gets a connection only once its client has sent the preface and
  // settings: connections that never do cost gRPC nothing.
  void join_grpc(Connection& c) {
    if (!relay_.handing_over()) return c.protocol.end(h2::kNoError, "the server is stopping");
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      return c.protocol.end(h2::kNoError, "no descriptor left to reach gRPC");
    }
    c.grpc_fd = pair[0];
    watch(c.id, 1, c.grpc_fd);
    relay_.hand_over(pair[1]);
  }

  void run() {
    epoll_event events[kMaxEvents];
    auto ticked = Clock::now();
    while (!stopping_ && !stop_requested()) {
      const int timeout = again_.empty() ? static_cast<int>(kTick.count()) : 0;
      const int ready = ::epoll_wait(epoll_, events, kMaxEvents, timeout);
      for (int i = 0; i < ready && !stop_requested(); ++i) {
        const auto key = events[i].data.u64;
        if (key == 0) {
          run_tasks();
          continue;
        }
        if (auto it = connections_.find(key >> 1); it != connections_.end()) {
          // Only a side that has something to read is read: most wake-ups
          // say a socket may take more bytes.
          if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) it->second->readable[key & 1] = true;
          pump(*it->second);
        }
      }
      for (auto id : std::exchange(again_, {})) {
        if (auto it = connections_.find(id); it != connections_.end()) pump(*it->second);
      }
      const auto now = Clock::now();
      if (now - ticked >= kTick) {
        ticked = now;
        tick(now);
      }
    }
    for (auto& [id, connection] : connections_) relay_.forget(id);
    connections_.clear();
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
      connection->protocol.tick(now);
      if (connection->protocol.ending()) due.push_back(id);
    }
    for (auto id : due) {
      if (auto it = connections_.find(id); it != connections_.end()) pump(*it->second);
    }
  }

  // Moves what can move, both ways; ends the connection when it is done.
  void pump(Connection& c) {
    auto& p = c.protocol;
    bool client_gone = false;
    for (int round = 0;; ++round) {
      if (stop_requested()) return;
      if (round == kRounds) {
        again_.push_back(c.id);
        break;
      }
      if (c.grpc_fd < 0 && p.client_spoke() && !p.ending()) join_grpc(c);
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
    if (p.authenticated() && !std::exchange(c.told_authenticated, true)) relay_.authenticated(c.id);
    if (p.client_spoke() && !std::exchange(c.told_spoke, true)) relay_.spoke(c.id);
    if (!client_gone && !p.ending()) return;
    if (!client_gone) {
      // gRPC lets go of every stream of the connection once its end closes.
      close_socket(c.grpc_fd);
      if (!c.write_by) c.write_by = Clock::now() + kLastWrite;
      if (Clock::now() < *c.write_by && !last_words(c)) return;
      if (std::strcmp(p.ending(), "closed by the server") != 0) ending_log().ended(p.peer(), p.ending());
    }
    close(c.id);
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

  void close(std::uint64_t id) {
    relay_.forget(id);
    if (auto it = connections_.find(id); it != connections_.end() && it->second->lingering) --lingering_;
    connections_.erase(id);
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
  std::size_t index_;
  std::size_t most_lingering_;
  int epoll_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::vector<std::uint64_t> again_;
  std::size_t lingering_ = 0;
  char buffer_[kReadChunk];
};

Relay::Relay(RelayBounds bounds, Admit admit, TokenedPath tokened_path, std::size_t cap, HandOver hand_over)
    : shared_(std::make_unique<RelayShared>()), cap_(cap), hand_over_(std::move(hand_over)) {
  shared_->bounds = bounds;
  shared_->admit = std::move(admit);
  shared_->tokened_path = std::move(tokened_path);
  const std::size_t lingering = std::max<std::size_t>(1, cap / (4 * kWorkers));
  for (std::size_t i = 0; i < kWorkers; ++i) workers_.push_back(std::make_unique<RelayWorker>(*this, i, lingering));
}

Relay::~Relay() { stop(); }

void Relay::stop() {
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(stopped_, true)) return;
  }
  shared_->stopping = true;
  workers_.clear();
}

std::size_t Relay::open_connections() {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

void Relay::authenticated(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto it = slots_.find(id); it != slots_.end()) it->second.authenticated = true;
}

void Relay::spoke(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto it = slots_.find(id); it != slots_.end()) it->second.spoke = true;
}

void Relay::bounce(std::uint64_t id, Slot slot) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  slot.spoke = true;
  slot.bounced = true;
  slots_.emplace(id, slot);
  make_room_locked();
}

void Relay::restore(std::uint64_t id, std::size_t worker) {
  std::lock_guard lock(mutex_);
  slots_.emplace(id, Slot{worker, true, true, Clock::now()});
}

void Relay::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  slots_.erase(id);
}

bool Relay::make_room_locked() {
  if (slots_.size() < cap_) return true;
  // In order of preference, the oldest of: connections without preface
  // and settings past a moment's grace, connections past the grace for a
  // first call, connections without preface and settings, any. A fresh
  // connection that sent them is about to carry its first call, and is
  // taken last even when thousands arrive a second.
  const auto now = Clock::now();
  constexpr int kClasses = 4;
  std::map<std::uint64_t, Slot>::iterator chosen[kClasses];
  std::fill(std::begin(chosen), std::end(chosen), slots_.end());
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    const auto& slot = it->second;
    if (slot.authenticated) continue;
    const auto age = now - slot.opened;
    const bool classes[kClasses] = {!slot.spoke && age >= kSilentGrace, age >= kFirstCallGrace, !slot.spoke, true};
    for (int k = 0; k < kClasses; ++k) {
      if (classes[k] && chosen[k] == slots_.end()) chosen[k] = it;
    }
    if (chosen[0] != slots_.end()) break;
  }
  for (auto it : chosen) {
    if (it == slots_.end()) continue;
    workers_[it->second.worker]->evict(it->first, it->second);
    slots_.erase(it);
    return true;
  }
  return false;
}

void Relay::take(int fd) {
  std::unique_lock lock(mutex_);
  if (stopped_ || !make_room_locked()) {
    close_socket(fd);
    ++refused_;
    const auto now = Clock::now();
    if (now - refusals_told_ >= std::chrono::seconds(10)) {
      log()->warn("gRPC port: {} connection(s) refused: {} are open, the most there may be",
                  std::exchange(refused_, 0), cap_);
      refusals_told_ = now;
    }
    return;
  }
  const auto id = next_id_++;
  const auto worker = next_worker_++ % workers_.size();
  slots_.emplace(id, Slot{worker, false, false, Clock::now()});
  lock.unlock();
  workers_[worker]->add(id, fd, peer_of(fd));
}

}  // namespace selvane::rpc::detail
