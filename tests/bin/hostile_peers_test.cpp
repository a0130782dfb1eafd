// The built program against peers that try to use up what it has: every
// descriptor under a low limit, or memory through streams that never end.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <regex>

#include "../support/sanitizers.h"
#include "member_fixture.h"
#include "proto/selvane.grpc.pb.h"
#include "rpc/raw_http2_flood.h"

namespace selvane::testing {
namespace {

class HostilePeersTest : public MemberProcessTest {
 protected:
  // Runs the program until it serves; with `open_files`, under that soft and
  // hard limit on descriptors.
  std::unique_ptr<MemberProcess> run_until_serving(std::vector<std::string> extra = {},
                                                   std::optional<int> open_files = std::nullopt) {
    auto args = options_.args();
    args.insert(args.end(), extra.begin(), extra.end());
    auto process = start(std::move(args), open_files);
    EXPECT_TRUE(process->wait_for_output(options_.metrics_port ? "Metrics HTTP server started on port"
                                                               : "Telemetry is disabled."))
        << process->output();
    return process;
  }

  std::shared_ptr<grpc::Channel> channel() const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(options_.grpc_port),
                               grpc::InsecureChannelCredentials());
  }

  static grpc::Status health_check(const std::shared_ptr<grpc::Channel>& channel) {
    auto stub = ::selvane::Selvane::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    ::selvane::Empty request, response;
    return stub->HealthCheck(&context, request, &response);
  }

};

// A TCP connection to the port that sends the HTTP/2 preface and no more.
int preface_only(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, preface.data(), preface.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint64_t peak_memory_bytes(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (!std::regex_search(status, m, std::regex(R"(VmHWM:\s+([0-9]+) kB)"))) return 0;
  return std::stoull(m[1].str()) * 1024;
}

TEST_F(HostilePeersTest, ConnectionsThatWouldTakeEveryDescriptorLeaveTheNodeAndTheGrpcPortWorking) {
  if (!fs::exists(kPrlimit)) GTEST_SKIP() << "no " << kPrlimit;
  constexpr int kLimit = 1024;
  constexpr int kConnections = 1100;
  // The test process holds every connection itself.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kConnections + 512) GTEST_SKIP() << "hard limit " << own.rlim_max;
  const rlimit raised{own.rlim_max, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  // With telemetry a HealthCheck asks the node whether it is in sync.
  options_.metrics_port = free_port();
  auto process = run_until_serving({}, kLimit);
  auto before = channel();
  ASSERT_TRUE(health_check(before).ok());
  const std::string node_answer = "JSON-RPC answer to getblockchaininfo";
  ASSERT_TRUE(process->wait_for_output(node_answer)) << process->output();

  std::vector<int> held;
  for (int i = 0; i < kConnections; ++i) {
    int fd = preface_only(options_.grpc_port);
    if (fd >= 0) held.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  // Node calls still find descriptors while the connections are held.
  const auto answers = count_of(process->output(), node_answer);
  EXPECT_TRUE(health_check(before).ok());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (count_of(process->output(), node_answer) == answers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(count_of(process->output(), node_answer), answers) << process->output();

  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  // A new connection is served again.
  grpc::Status after;
  for (int attempt = 0; attempt < 3 && !(after = health_check(channel())).ok(); ++attempt) {
  }
  EXPECT_TRUE(after.ok()) << after.error_message();
  EXPECT_EQ(process->output().find("Too many open files"), std::string::npos) << process->output();

  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
}

// gRPC counts the stream limit only once the client has acknowledged the
// server's settings, and these streams arrive first: left to gRPC they peak
// at 1.2 to 1.4 GB and the stop outlasts its limit.
TEST_F(HostilePeersTest, StreamsWithoutEndOnOneConnectionKeepMemoryBoundedAndTheStopInOrder) {
  if (kAddressSanitizer) GTEST_SKIP() << "peak memory means nothing under AddressSanitizer";
  auto process = run_until_serving({"--btc-signing-server-jwt-secret", (dir_ / "jwt.hex").string()});

  // 100 k streams without a token whose requests never end.
  std::atomic<bool> stop = false;
  rpc::testing::RawHttp2Flood flood(options_.grpc_port);
  auto flooding = std::async(std::launch::async, [&] {
    return flood.run("/selvane.Selvane/GetPendingPegouts", 100'000, stop);
  });
  // Long enough for the 100 k streams when nothing bounds them.
  flooding.wait_for(20s);
  EXPECT_LT(peak_memory_bytes(process->pid()), 300u << 20);

  // The drain takes at most 5 s, far less than the 20 s after which a stop
  // is cut short (exit 3).
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(15s), 0) << process->output();
  stop = true;
  auto outcome = flooding.get();
  EXPECT_GT(outcome.opened, 0u) << outcome.ending;
}

}  // namespace
}  // namespace selvane::testing
