#pragma once
// Loopback ports for the programs a test starts, and starting them again
// when a port picked free was taken before the program bound it.
//
//   options.port = free_port();
//   auto started = start_on_picked_ports([&] { return launch(options); },
//                                        [](const auto& s) { return lost_its_port(s); },
//                                        [&] { options.port = free_port(); });
//
// A port is free only at the moment it is picked: on a busy machine another
// process (another test's server, the local end of anyone's connection) may
// take it before the program binds it, and the program then fails with
// "Address already in use". The pick prefers ports outside the range the
// kernel hands to outgoing connections, which makes that rare; starting
// again on new ports makes it harmless.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <utility>
#include <vector>

namespace selvane::testing {

namespace free_ports_detail {

// Binds 127.0.0.1:`port` (0: one the kernel picks) and lets it go at once:
// the port bound, or 0 when it cannot be bound now.
inline int bind_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof addr;
  // Without SO_REUSEADDR: a port that still has connections in TIME_WAIT is
  // passed over too, so the program binds it with or without that option.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
  ::close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

// The kernel's range of local ports for outgoing connections.
inline std::pair<int, int> ephemeral_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;
  if (!(in >> low >> high)) return {32768, 60999};
  return {low, high};
}

}  // namespace free_ports_detail

// `count` distinct loopback ports nobody holds right now.
inline std::vector<int> free_ports(std::size_t count) {
  using namespace free_ports_detail;
  const auto [low, high] = ephemeral_range();
  // Ports from 10000 up that the kernel gives to no outgoing connection.
  std::vector<std::pair<int, int>> spans;
  if (low > 10000) spans.emplace_back(10000, low - 1);
  if (high < 65535) spans.emplace_back(high + 1, 65535);
  int size = 0;
  for (const auto& [from, to] : spans) size += to - from + 1;

  std::mt19937 random(std::random_device{}());
  std::vector<int> ports;
  auto take = [&ports](int port) {
    if (port != 0 && std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  };
  for (int tries = 0; ports.size() < count && size > 0 && tries < 1000; ++tries) {
    int n = std::uniform_int_distribution<int>(0, size - 1)(random);
    for (const auto& [from, to] : spans) {
      if (n <= to - from) {
        take(bind_loopback(from + n));
        break;
      }
      n -= to - from + 1;
    }
  }
  // Whatever is missing, from the kernel's own choice.
  for (int tries = 0; ports.size() < count && tries < 1000; ++tries) take(bind_loopback(0));
  ports.resize(count, 0);
  return ports;
}

// A loopback port nobody holds right now.
inline int free_port() { return free_ports(1).front(); }

// How many times a program is started on ports picked free in all.
inline constexpr int kPortPicks = 5;

// Calls `start`; while `port_taken(result)` says it failed because a port
// picked free was taken before the program bound it, calls `repick` (new
// ports wherever `start` reads them) and `start` again. The last result.
template <class Start, class PortTaken, class Repick>
auto start_on_picked_ports(Start start, PortTaken port_taken, Repick repick) {
  auto started = start();
  for (int pick = 1; pick < kPortPicks && port_taken(started); ++pick) {
    repick();
    started = start();
  }
  return started;
}

}  // namespace selvane::testing
