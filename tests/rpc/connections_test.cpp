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

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "../support/sanitizers.h"
#include "rpc/port/acceptor.h"
#include "raw_http2.h"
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

// Whether the server closes the connection within the wait; what it sends
// before (its settings) is read and dropped.
bool closed_by_server(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
    char bytes[4096];
    const auto n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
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
  for (const auto& c : {Case{0, 16}, Case{256, 16}, Case{1024, 170}, Case{4096, 1024}, Case{1048576, 1024},
                        Case{RLIM_INFINITY, 1024}}) {
    EXPECT_EQ(port::connection_cap(c.soft), c.cap) << c.soft;
  }
}

// At the cap a new connection takes the place of the oldest one that never
// carried an authenticated call; when every one has, it waits until the
// caller idle longest has made room, and that caller comes back on a
// connection of its own when it calls again.
TEST_F(ServerTest, AtTheCapTheOldestConnectionWithoutACallMakesRoomAndThenTheIdlestCaller) {
  start_with(SelvaneServer(fake_).max_connections(3));
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect_raw(server_->port()));
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == 3; })) << server_->open_connections();

  const int newer = connect_raw(server_->port());
  ASSERT_GE(newer, 0);
  EXPECT_TRUE(closed_by_server(held[0], 5s));
  EXPECT_FALSE(closed_by_server(newer, 200ms));
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(closed_by_server(held[i], 0ms));
  for (int fd : held) ::close(fd);
  ::close(newer);

  // Three connections that each carried a call keep their places.
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == 0; })) << server_->open_connections();
  std::vector<std::shared_ptr<grpc::Channel>> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(connect(server_->port(), i));
    EXPECT_TRUE(raw_call(callers.back(), path_of("HealthCheck"), std::vector<std::string>{""}).status.ok());
  }
  // The second and third stay busy; the first is idle longest.
  std::this_thread::sleep_for(300ms);
  for (std::size_t i = 1; i < callers.size(); ++i) {
    EXPECT_TRUE(raw_call(callers[i], path_of("HealthCheck"), std::vector<std::string>{""}).status.ok());
  }
  const int beyond = connect_raw(server_->port());
  ASSERT_GE(beyond, 0);
  EXPECT_TRUE(eventually([&] { return callers[0]->GetState(false) != GRPC_CHANNEL_READY; }));
  for (std::size_t i = 1; i < callers.size(); ++i) EXPECT_EQ(callers[i]->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_FALSE(closed_by_server(beyond, 200ms));
  EXPECT_EQ(server_->open_connections(), 3u);
  for (const auto& caller : callers) {
    EXPECT_TRUE(raw_call(caller, path_of("HealthCheck"), std::vector<std::string>{""}).status.ok());
  }
  // The caller's new connection took the place of the silent one.
  EXPECT_TRUE(closed_by_server(beyond, 5s));
  ::close(beyond);
}

// A caller idle past its grace keeps its place while a connection without
// a call holds one, even when those are having their moment after being
// asked once (they had just greeted): the newcomer waits for them instead.
TEST_F(ServerTest, AtTheCapAnIdleCallerOutlastsConnectionsWithoutACallHavingTheirMoment) {
  start_with(SelvaneServer(fake_).max_connections(3));
  auto caller = connect(server_->port(), 1);
  ASSERT_TRUE(raw_call(caller, path_of("HealthCheck"), std::vector<std::string>{""}).status.ok());
  std::this_thread::sleep_for(1200ms);
  const std::string hello = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  std::vector<int> greeted;
  for (int i = 0; i < 2; ++i) {
    greeted.push_back(connect_raw(server_->port()));
    ASSERT_EQ(::send(greeted.back(), hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  }
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == 3; })) << server_->open_connections();

  const int newer = connect_raw(server_->port());
  ASSERT_GE(newer, 0);
  EXPECT_TRUE(eventually([&] { return closed_by_server(greeted[0], 0ms) || closed_by_server(greeted[1], 0ms); }));
  EXPECT_EQ(caller->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_TRUE(raw_call(caller, path_of("HealthCheck"), std::vector<std::string>{""}).status.ok());
  EXPECT_EQ(caller->GetState(false), GRPC_CHANNEL_READY);
  for (int fd : greeted) ::close(fd);
  ::close(newer);
}

// The idle caller that makes room reads its GOAWAY before its connection
// closes: a call it sends just then meets no reset (which would fail the
// call where the GOAWAY has its client send it again elsewhere).
TEST_F(ServerTest, AnIdleCallerMakingRoomIsLetReadItsGoawayBeforeTheClose) {
  start_with(SelvaneServer(fake_).max_connections(3));
  RawHttp2Call idlest(server_->port());
  ASSERT_EQ(idlest.send_message(path_of("HealthCheck"), 0).ending, "trailers");
  std::vector<std::shared_ptr<grpc::Channel>> others;
  for (int i = 0; i < 2; ++i) others.push_back(connect(server_->port(), i + 1));
  std::this_thread::sleep_for(1200ms);
  for (const auto& other : others) {
    ASSERT_TRUE(raw_call(other, path_of("HealthCheck"), std::vector<std::string>{""}).status.ok());
  }
  ASSERT_EQ(server_->open_connections(), 3u);

  const int newer = connect_raw(server_->port());
  ASSERT_GE(newer, 0);
  std::this_thread::sleep_for(300ms);
  // What the client sends after the GOAWAY left and before it read it.
  const std::string ping = std::string("\0\0\x08\x06\0\0\0\0\0", 9) + std::string(8, '\0');
  EXPECT_TRUE(idlest.send_bytes(ping));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(idlest.send_bytes(ping));
  EXPECT_TRUE(idlest.goaway_then_closed(5s));
  for (const auto& other : others) EXPECT_EQ(other->GetState(false), GRPC_CHANNEL_READY);
  ::close(newer);
}

// A connection that has sent its preface and settings is about to carry
// its first call: at the cap, silent ones make room first, even when it
// is the oldest.
TEST_F(ServerTest, AtTheCapAConnectionThatGreetedOutlastsSilentOnes) {
  start_with(SelvaneServer(fake_).max_connections(3));
  const int greeted = connect_raw(server_->port());
  ASSERT_GE(greeted, 0);
  const std::string hello = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  ASSERT_EQ(::send(greeted, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == 1; }));
  std::this_thread::sleep_for(100ms);
  std::vector<int> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(connect_raw(server_->port()));
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == 3; })) << server_->open_connections();

  for (int i = 0; i < 2; ++i) {
    const int newer = connect_raw(server_->port());
    EXPECT_TRUE(closed_by_server(silent[i], 5s)) << i;
    silent.push_back(newer);
  }
  EXPECT_FALSE(closed_by_server(greeted, 200ms));
  ::close(greeted);
  for (int fd : silent) ::close(fd);
}

// A connection that never finishes the HTTP/2 preface and settings is
// closed after 10 s (the server has spoken at once: a client that sends
// its preface on a poll of a few seconds still makes it), and so is one
// that does but carries no call of the service; one that carried a call
// stays.
TEST_F(ServerTest, ConnectionsWithoutACallAreClosedAfterTheirDeadlines) {
  start_with(SelvaneServer(fake_));
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings("\0\0\0\x04\0\0\0\0\0", 9);
  auto opened = [&](const std::string& bytes) {
    const int fd = connect_raw(server_->port());
    if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return fd;
  };
  const int silent = opened("");
  const int preface_only = opened(preface);
  const int quiet = opened(preface + settings);
  ASSERT_TRUE(call("HealthCheck", {""}).status.ok());

  EXPECT_FALSE(closed_by_server(silent, 8s));
  EXPECT_TRUE(closed_by_server(silent, 5s));
  EXPECT_TRUE(closed_by_server(preface_only, 1s));
  EXPECT_TRUE(closed_by_server(quiet, 1s));
  for (int fd : {silent, preface_only, quiet}) ::close(fd);
  EXPECT_TRUE(call("HealthCheck", {""}).status.ok());
  EXPECT_TRUE(eventually([&] { return server_->open_connections() == 1; })) << server_->open_connections();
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
  // The sanitizers need descriptors of their own (UndefinedBehaviorSanitizer
  // tests whether a vtable is readable through a pipe), so without any left
  // they report objects that are fine.
  if (::selvane::testing::kAddressSanitizer) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_out_of_descriptors_and_recover(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace selvane::rpc::testing
