// The gRPC port under connections that would use up the process's
// descriptors: a cap on the connections held, and a port that accepts again
// after the process ran out of descriptors.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/detail/acceptor.h"
#include "server_fixture.h"

namespace selvane::rpc::testing {
namespace {

using namespace std::chrono_literals;

int connect_raw(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closes the connection within the wait.
bool closed_by_server(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ConnectionCap, IsAShareOfTheDescriptorLimitWithinBounds) {
  struct Case {
    rlim_t soft;
    std::size_t cap;
  };
  for (const auto& c : {Case{0, 16}, Case{256, 16}, Case{1024, 256}, Case{4096, 1024}, Case{1048576, 1024},
                        Case{RLIM_INFINITY, 1024}}) {
    EXPECT_EQ(detail::connection_cap(c.soft), c.cap) << c.soft;
  }
}

// The acceptor finds a connection by the peer address gRPC gives its calls,
// shuts it down once, and leaves a descriptor that is no longer that socket
// alone.
TEST(AcceptorShutDown, EndsTheConnectionOfThePeerOnceAndOnlyWhileItIsTheSameSocket) {
  auto acceptor = detail::Acceptor::listen(SocketAddress{"127.0.0.1", 0, false});
  ASSERT_TRUE(acceptor);
  std::mutex mutex;
  std::vector<int> handed;
  (*acceptor)->start(16, [&](int fd) {
    std::lock_guard lock(mutex);
    handed.push_back(fd);
  });
  auto peer_of_client = [](int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return "ipv4:127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  };
  const int first = connect_raw((*acceptor)->port());
  const int second = connect_raw((*acceptor)->port());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return handed.size() == 2;
  }));

  EXPECT_FALSE((*acceptor)->shut_down("ipv4:127.0.0.1:1"));
  EXPECT_TRUE((*acceptor)->shut_down(peer_of_client(first)));
  EXPECT_TRUE(closed_by_server(first, 5s));
  EXPECT_FALSE(closed_by_server(second, 200ms));
  EXPECT_FALSE((*acceptor)->shut_down(peer_of_client(first)));

  // The second connection's descriptor closed and taken by another file.
  std::lock_guard lock(mutex);
  const int reused = handed[1];
  ::close(reused);
  ASSERT_EQ(::dup2(handed[0], reused), reused);
  EXPECT_FALSE((*acceptor)->shut_down(peer_of_client(second)));
  (*acceptor)->stop();
  for (int fd : handed) ::close(fd);
  ::close(first);
  ::close(second);
}

TEST_F(ServerTest, AConnectionBeyondTheCapIsClosedAndRoomComesBackWhenOneEnds) {
  start_with(SelvaneServer(fake_).max_connections(3));
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect_raw(server_->port()));
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == 3; })) << server_->open_connections();

  const int beyond = connect_raw(server_->port());
  ASSERT_GE(beyond, 0);
  EXPECT_TRUE(closed_by_server(beyond, 5s));
  ::close(beyond);
  for (int fd : held) EXPECT_FALSE(closed_by_server(fd, 0ms));

  ::close(held.back());
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == 2; })) << server_->open_connections();
  EXPECT_TRUE(call("HealthCheck", {""}).status.ok());
  for (int fd : held) ::close(fd);
}

// Every descriptor the process may open, in use.
std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n;
}

// In a process of its own: the limit stays low for the whole run.
void run_out_of_descriptors_and_recover() {
  auto fake = std::make_shared<FakeSelvane>();
  auto address = parse_socket_address("127.0.0.1:0");
  auto server = GrpcServer::start(*address, config::GrpcConfig::defaults(),
                                  SelvaneServer(fake).max_connections(100000));
  if (!server) std::_Exit(2);
  const int port = (*server)->port();
  if (!raw_call(connect(port, 1), path_of("HealthCheck"), std::vector<std::string>{""}).status.ok()) std::_Exit(3);

  // Counted once: gRPC's threads may open a descriptor between two counts,
  // and a soft limit above the hard one is refused.
  const rlim_t allowed = open_descriptors() + 64;
  const rlimit low{allowed, allowed};
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(4);
  std::vector<int> clients;
  for (int fd; (fd = connect_raw(port)) >= 0;) clients.push_back(fd);
  if (clients.empty()) std::_Exit(6);
  // One more waits to be accepted while the process has no descriptor left.
  ::close(clients.back());
  clients.back() = connect_raw(port);
  std::this_thread::sleep_for(500ms);

  for (int fd : clients) ::close(fd);
  // Under the same limit, the port serves again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto answer = raw_call(connect(port, 2 + attempt), path_of("HealthCheck"), std::vector<std::string>{""});
    if (answer.status.ok()) std::_Exit(0);
    std::this_thread::sleep_for(200ms);
  }
  std::_Exit(5);
}

TEST(GrpcPortDeathTest, AcceptsAgainAfterTheProcessRanOutOfDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_out_of_descriptors_and_recover(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace selvane::rpc::testing
