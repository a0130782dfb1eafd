// The relay under eviction churn, in process: threads keep connections that
// send the preface and settings and reconnect as soon as the port ends
// them, while callers call. The slots count connections until their
// descriptors are closed, so the process's descriptors stay within what
// the cap allows, and no connection is touched after it is freed (the
// sanitizer builds see to that part).
//
// SELVANE_CHURN_SECONDS lengthens the churn (5 s by default).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace selvane::rpc::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kCap = 32;

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (auto* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

// A connection that greets the port and is replaced once the port ends it.
class Churner {
 public:
  explicit Churner(int port) : port_(port) {}
  ~Churner() { close(); }
  // Opens the connection when there is none; reads what arrived.
  void step() {
    if (fd_ < 0) return open();
    char bytes[4096];
    for (;;) {
      const auto n = ::recv(fd_, bytes, sizeof bytes, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) close();
      return;
    }
  }

 private:
  void open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
      return close();
    }
    static const std::string kHello =
        std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
    // On loopback the connection is made at once, or it waits in the
    // backlog; either way the bytes fit in the socket's buffer.
    ::send(fd_, kHello.data(), kHello.size(), MSG_NOSIGNAL);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int port_;
  int fd_ = -1;
};

TEST_F(ServerTest, EvictionChurnKeepsDescriptorsWithinTheCapAndCallersServed) {
  start_with(SelvaneServer(fake_).max_connections(kCap));
  ASSERT_TRUE(call("HealthCheck", {""}).status.ok());
  const auto idle = open_descriptors();
  std::atomic<bool> stop = false;
  std::atomic<std::size_t> highest = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<Churner> churners(64, Churner(server_->port()));
      while (!stop) {
        for (auto& churner : churners) churner.step();
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      highest = std::max(highest.load(), open_descriptors());
      std::this_thread::sleep_for(5ms);
    }
  });
  const char* text = std::getenv("SELVANE_CHURN_SECONDS");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(text ? std::atoi(text) : 5);
  int round = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(200ms);
    ++round;
    EXPECT_TRUE(call("HealthCheck", {""}).status.ok()) << round;
    // As the chain node's client does, a call that finds its connection
    // ended to make room waits for the next one.
    const auto fresh = raw_call(connect(server_->port(), round), path_of("HealthCheck"), std::vector<std::string>{""},
                                [](grpc::ClientContext& context) { context.set_wait_for_ready(true); });
    EXPECT_TRUE(fresh.status.ok()) << round << ": " << fresh.status.error_code() << " " << fresh.status.error_message();
    EXPECT_LE(server_->open_connections(), kCap);
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  // This process holds both ends: the churners' sockets (at most 256), and
  // the port's three per connection of the cap.
  EXPECT_LE(highest.load(), idle + 256 + 3 * kCap + 16) << "idle: " << idle;
}

}  // namespace
}  // namespace selvane::rpc::testing
