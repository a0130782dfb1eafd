#include "rpc/port/acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/log.h"

namespace selvane::rpc::port {
namespace {

const auto& log() {
  static const auto logger = util::logger("selvanelib::rpc");
  return logger;
}

GrpcServerError bind_error(const SocketAddress& address) {
  return GrpcServerError(grpc_server_error::Bind{util::Message(address.to_string())});
}

}  // namespace

std::size_t connection_cap(rlim_t soft_limit) {
  // The metrics port's 256 connections, the node client's, the store's
  // files, the log, gRPC's own pipes and epoll sets, with room to spare.
  constexpr rlim_t kReserved = 512;
  constexpr std::size_t kLeast = 16;
  constexpr std::size_t kMost = 1024;
  constexpr rlim_t kPerConnection = 3;
  if (soft_limit == RLIM_INFINITY || soft_limit > kReserved + kPerConnection * kMost) return kMost;
  if (soft_limit <= kReserved + kPerConnection * kLeast) return kLeast;
  return static_cast<std::size_t>((soft_limit - kReserved) / kPerConnection);
}

util::Result<std::unique_ptr<Acceptor>, GrpcServerError> Acceptor::listen(const SocketAddress& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    if (::inet_pton(AF_INET6, address.host.c_str(), &in6->sin6_addr) != 1) return bind_error(address);
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.port);
    if (::inet_pton(AF_INET, address.host.c_str(), &in4->sin_addr) != 1) return bind_error(address);
    length = sizeof *in4;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return bind_error(address);
  const int one = 1, zero = 0;
  // A port in TIME_WAIT after a restart may be bound again; a port someone
  // listens on may not (no SO_REUSEPORT: it is never shared).
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // "[::]" takes IPv4 clients too, as gRPC's own listener does.
  if (address.ipv6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, kBacklog) != 0) {
    ::close(fd);
    return bind_error(address);
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  const int port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                               : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return bind_error(address);
  }
  return std::unique_ptr<Acceptor>(new Acceptor(fd, wake, port));
}

Acceptor::~Acceptor() {
  stop();
  ::close(wake_fd_);
}

void Acceptor::start(HandOver hand_over, Room room) {
  thread_ = std::thread(
      [this, hand_over = std::move(hand_over), room = std::move(room)] { run(hand_over, room); });
}

void Acceptor::stop() {
  if (std::exchange(stopped_, true)) return;
  stopping_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

bool Acceptor::wait(int timeout_ms) {
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
  // A pause waits for the stop only.
  const nfds_t count = timeout_ms < 0 ? 2 : 1;
  for (;;) {
    const int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    return (fds[0].revents & POLLIN) == 0;
  }
}

std::size_t Acceptor::waiting() const {
  pollfd listener{listen_fd_, POLLIN, 0};
  if (::poll(&listener, 1, 0) <= 0 || (listener.revents & POLLIN) == 0) return 0;
  // Of a listening socket, Linux gives the length of its accept queue here.
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(listen_fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 1;
  return std::max<std::size_t>(1, info.tcpi_unacked);
}

void Acceptor::run(const HandOver& hand_over, const Room& room) {
  bool paused = false;
  while (wait(-1)) {
    // A peer that keeps connecting keeps the backlog full: the stop is
    // looked at before every accept.
    while (!stopping_) {
      // Room is made only for a peer that is waiting; above the cap it
      // waits in the backlog, where it costs the process no descriptor.
      const auto peers = waiting();
      if (peers == 0) break;
      if (!room(kRoomWait, peers)) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        // Out of descriptors or kernel memory, or a fault of the network:
        // none of it lasts, so accepting resumes after a pause.
        if (!std::exchange(paused, true)) {
          log()->warn("gRPC port: cannot accept a connection ({}); trying again every {} ms",
                      std::strerror(error), kBackOff.count());
        }
        if (!wait(static_cast<int>(kBackOff.count()))) return;
        continue;
      }
      if (std::exchange(paused, false)) log()->info("gRPC port: accepting connections again");
      // gRPC's own acceptor sets no-delay on every connection too.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      hand_over(fd);
    }
  }
}

}  // namespace selvane::rpc::port
