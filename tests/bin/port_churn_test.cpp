// The gRPC port of the built program under peers that churn its
// connections: connections opened and closed as fast as the member ends
// them, floods of frames that open no call, and more authenticated
// connections than the cap. Throughout, the member stays up, its
// descriptors stay under the bound the cap sets, and the chain node's
// calls, on its established connection and on fresh ones, are answered.
//
// SELVANE_CHURN_SECONDS lengthens each flood (15 s by default).
#include <dirent.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "../support/sanitizers.h"
#include "chain_node_calls.h"
#include "churning_peers.h"
#include "member_fixture.h"
#include "proto/selvane.grpc.pb.h"
#include "raw_peer.h"

namespace selvane::testing {
namespace {

// The member's descriptor limit in these tests, and the cap on the gRPC
// port's connections it gives: a third of what is left after 512.
constexpr int kOpenFiles = 1024;
constexpr std::size_t kCap = (kOpenFiles - 512) / 3;
constexpr std::size_t kDescriptorsPerConnection = 3;

std::chrono::seconds flood_span() {
  if (const char* text = std::getenv("SELVANE_CHURN_SECONDS")) return std::chrono::seconds(std::atoi(text));
  return 15s;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (auto* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

// The highest count of the member's descriptors while it lives.
class DescriptorWatch {
 public:
  explicit DescriptorWatch(pid_t pid)
      : thread_([this, pid] {
          while (!done_) {
            highest_ = std::max(highest_.load(), open_descriptors(pid));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~DescriptorWatch() {
    done_ = true;
    thread_.join();
  }
  std::size_t highest() const { return highest_; }

 private:
  std::atomic<bool> done_ = false;
  std::atomic<std::size_t> highest_ = 0;
  std::thread thread_;
};

// Peers on `threads` threads, `per_thread` each; `step` is given a peer
// slot to open, feed or replace, over and over until stop.
using Step = std::function<void(std::unique_ptr<RawPeer>& peer)>;

class PortChurnTest : public MemberProcessTest {
 protected:
  void SetUp() override {
    MemberProcessTest::SetUp();
    write_file(dir_ / "jwt.hex", std::string(kChainNodeSecretHex));
    fs::permissions(dir_ / "jwt.hex", fs::perms::owner_read | fs::perms::owner_write);
    // Room for the peers in this process.
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own_), 0);
    const rlimit raised{own_.rlim_max, own_.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  void TearDown() override {
    ::setrlimit(RLIMIT_NOFILE, &own_);
    MemberProcessTest::TearDown();
  }

  std::unique_ptr<MemberProcess> run(std::optional<int> open_files) {
    auto args = options_.args();
    args.insert(args.end(), {"--btc-signing-server-jwt-secret", (dir_ / "jwt.hex").string()});
    auto process = start(std::move(args), open_files);
    EXPECT_TRUE(process->wait_for_output("Telemetry is disabled.")) << process->output();
    return process;
  }

  std::shared_ptr<grpc::Channel> fresh_channel() const {
    return ::selvane::testing::fresh_channel(options_.grpc_port);
  }

  // Runs the peers for `span` while, every half second, the chain node
  // calls on its established connection and on a fresh one.
  void expect_served_during(std::chrono::seconds span, int threads, int per_thread, const Step& step) {
    auto own = fresh_channel();
    ASSERT_TRUE(chain_node_call(own).ok());
    std::atomic<bool> stop = false;
    std::vector<std::thread> peers;
    for (int t = 0; t < threads; ++t) {
      peers.emplace_back([&] {
        std::vector<std::unique_ptr<RawPeer>> held(static_cast<std::size_t>(per_thread));
        while (!stop) {
          for (auto& peer : held) {
            if (stop) break;
            step(peer);
          }
        }
      });
    }
    const auto end = std::chrono::steady_clock::now() + span;
    for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
      std::this_thread::sleep_for(500ms);
      const auto on_own = chain_node_call(own);
      EXPECT_TRUE(on_own.ok()) << "round " << round << ": " << on_own.error_code() << " " << on_own.error_message();
      const auto on_fresh = chain_node_call(fresh_channel());
      EXPECT_TRUE(on_fresh.ok()) << "round " << round << ": " << on_fresh.error_code() << " "
                                 << on_fresh.error_message();
    }
    stop = true;
    for (auto& thread : peers) thread.join();
  }

  rlimit own_{};
};

// Four threads of peers that send the preface and settings and reconnect
// as soon as the member closes them: the member evicts as fast as they
// come, and no descriptor outlives its connection's slot.
TEST_F(PortChurnTest, EvictionChurnKeepsTheMemberUpAndItsDescriptorsBounded) {
  if (!fs::exists(kPrlimit)) GTEST_SKIP() << "no " << kPrlimit;
  auto process = run(kOpenFiles);
  ASSERT_TRUE(chain_node_call(fresh_channel()).ok());
  const auto idle = open_descriptors(process->pid());
  std::optional<DescriptorWatch> watch(process->pid());
  expect_served_during(flood_span(), 4, 256, [&](std::unique_ptr<RawPeer>& peer) {
    if (!peer || !peer->read_available()) peer = std::make_unique<RawPeer>(options_.grpc_port);
  });
  const auto highest = watch->highest();
  watch.reset();
  // The cap's connections, each with its socket and its pair to gRPC, and
  // the chain node's channels beside what the member held idle.
  EXPECT_LE(highest, idle + kDescriptorsPerConnection * kCap + 16) << "idle: " << idle;
  EXPECT_EQ(count_of(process->output(), "Too many open files"), 0u) << process->output();
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(30s), 0) << process->output();
}

// Reconnect churn from four processes of 512 peers each, far more than the
// cap: the chain node's new channels, one every half second, are served
// all the same (how long they wait is measured in bench/rpc).
TEST_F(PortChurnTest, ReconnectChurnFromFourProcessesLeavesTheChainNodesNewChannelsServed) {
  if (!fs::exists(kPrlimit)) GTEST_SKIP() << "no " << kPrlimit;
  auto process = run(kOpenFiles);
  auto own = fresh_channel();
  ASSERT_TRUE(chain_node_call(own).ok());
  {
    ChurningPeers churning(options_.grpc_port, 4, 512);
    ASSERT_EQ(churning.started(), 4u);
    const auto end = std::chrono::steady_clock::now() + flood_span();
    for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
      std::this_thread::sleep_for(500ms);
      const auto on_fresh = chain_node_call(fresh_channel());
      EXPECT_TRUE(on_fresh.ok()) << "round " << round << ": " << on_fresh.error_code() << " "
                                 << on_fresh.error_message();
      const auto on_own = chain_node_call(own);
      EXPECT_TRUE(on_own.ok()) << "round " << round << ": " << on_own.error_code() << " " << on_own.error_message();
    }
  }
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(30s), 0) << process->output();
}

// 512 connections that send frames no call pays for, PRIORITY frames most
// of all, as fast as the member takes them, and reconnect when ended: the
// chain node's connection is served first.
TEST_F(PortChurnTest, FloodsOfUnpaidFramesDoNotHoldTheChainNodeBack) {
  auto process = run(std::nullopt);
  std::string flood;
  const std::string priority("\0\0\0\0\x0f", 5);  // on the root, weight 16
  for (std::uint32_t stream = 1; flood.size() < 16 * 1024; stream += 2) {
    std::string payload = priority;
    flood += RawPeer::frame_bytes(0x2, 0, stream, payload);
    // One frame in eight of another kind: an unknown type, an unasked-for
    // PING acknowledgement, a WINDOW_UPDATE for the connection.
    if (stream % 16 == 1) flood += RawPeer::frame_bytes(0x20, 0, 0, "unknown");
    if (stream % 16 == 5) flood += RawPeer::frame_bytes(0x6, 0x1, 0, std::string(8, '\0'));
    if (stream % 16 == 9) flood += RawPeer::frame_bytes(0x8, 0, 0, std::string("\0\0\0\x01", 4));
  }
  expect_served_during(flood_span(), 4, 128, [&](std::unique_ptr<RawPeer>& peer) {
    if (!peer || !peer->read_available()) peer = std::make_unique<RawPeer>(options_.grpc_port);
    if (!peer->send_without_reading(flood)) std::this_thread::sleep_for(50us);
  });
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(30s), 0) << process->output();
}

// More connections than the cap, each having carried one authenticated
// call and idle since: the ones idle longest make room for fresh ones,
// and the chain node's established connection, busy meanwhile, stays.
TEST_F(PortChurnTest, IdleAuthenticatedConnectionsBeyondTheCapMakeRoomForFreshOnes) {
  if (!fs::exists(kPrlimit)) GTEST_SKIP() << "no " << kPrlimit;
  auto process = run(kOpenFiles);
  auto own = fresh_channel();
  ASSERT_TRUE(chain_node_call(own).ok());
  std::vector<std::shared_ptr<grpc::Channel>> callers;
  for (std::size_t i = 0; i < kCap + 30; ++i) {
    callers.push_back(fresh_channel());
    const auto status = chain_node_call(callers.back(), 30s);
    ASSERT_TRUE(status.ok()) << i << ": " << status.error_code() << " " << status.error_message();
    if (i % 8 == 0) {
      EXPECT_TRUE(chain_node_call(own).ok()) << i;
      EXPECT_EQ(own->GetState(false), GRPC_CHANNEL_READY) << i;
    }
  }
  const auto status = chain_node_call(fresh_channel());
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_TRUE(chain_node_call(own).ok());
  EXPECT_EQ(own->GetState(false), GRPC_CHANNEL_READY);
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(30s), 0) << process->output();
}

}  // namespace
}  // namespace selvane::testing
