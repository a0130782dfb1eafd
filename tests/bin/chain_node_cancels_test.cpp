// The chain node's own cancels against the built program: calls whose
// deadline passes as they start, calls cancelled right after they start
// (a gRPC client then resets a stream whose headers may never have gone
// out), beside cheap calls on the same channel; and the same while a token
// holder's connections keep the budget of resets over all connections
// empty. None of the cheap calls may fail: a connection of the chain node
// is never ended for its own cancels.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "chain_node_calls.h"
#include "member_fixture.h"
#include "proto/selvane.grpc.pb.h"
#include "raw_peer.h"

namespace selvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kPath = "/selvane.Selvane/GetPendingPegouts";

// A call that expires (`deadline`) or is cancelled right after it starts
// (no deadline given); whatever it ends with is the caller's doing.
void call_given_up(const std::shared_ptr<grpc::Channel>& channel, std::optional<std::chrono::milliseconds> deadline) {
  auto stub = ::selvane::Selvane::NewStub(channel);
  grpc::ClientContext context;
  context.AddMetadata("trace-proto-bin", chain_node_token());
  context.set_deadline(std::chrono::system_clock::now() + deadline.value_or(10s));
  ::selvane::Empty request;
  ::selvane::GetPendingPegoutsResponse response;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  stub->async()->GetPendingPegouts(&context, &request, &response, [&](grpc::Status) {
    std::lock_guard lock(mutex);
    done = true;
    finished.notify_one();
  });
  if (!deadline) context.TryCancel();
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return done; });
}

class ChainNodeCancelsTest : public MemberProcessTest {
 protected:
  void SetUp() override {
    MemberProcessTest::SetUp();
    write_file(dir_ / "jwt.hex", std::string(kChainNodeSecretHex));
    fs::permissions(dir_ / "jwt.hex", fs::perms::owner_read | fs::perms::owner_write);
    auto args = options_.args();
    args.insert(args.end(), {"--btc-signing-server-jwt-secret", (dir_ / "jwt.hex").string()});
    process_ = start(std::move(args), {});
    ASSERT_TRUE(process_->wait_for_output("Telemetry is disabled.")) << process_->output();
  }
  void TearDown() override {
    process_->signal(SIGTERM);
    EXPECT_EQ(process_->wait_exit(15s), 0) << process_->output();
    MemberProcessTest::TearDown();
  }

  // For `span`, on one channel: six threads of cheap calls with 10-s
  // deadlines, two threads of calls with 2-ms deadlines and one of calls
  // cancelled as they start, each of those pausing `pause` between calls.
  // The cheap calls that failed, with why.
  std::vector<std::string> cheap_calls_failed_beside_cancels(std::chrono::seconds span,
                                                             std::chrono::milliseconds pause) {
    auto channel = fresh_channel(options_.grpc_port);
    EXPECT_TRUE(chain_node_call(channel).ok());
    std::atomic<bool> stop = false;
    std::mutex mutex;
    std::vector<std::string> failed;
    std::atomic<std::size_t> cheap = 0, given_up = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        while (!stop) {
          const auto status = chain_node_call(channel, 10s);
          ++cheap;
          if (status.ok()) continue;
          std::lock_guard lock(mutex);
          failed.push_back(std::to_string(status.error_code()) + " " + status.error_message());
        }
      });
    }
    for (const auto deadline : {std::optional(2ms), std::optional(2ms), std::optional<std::chrono::milliseconds>()}) {
      threads.emplace_back([&, deadline] {
        while (!stop) {
          call_given_up(channel, deadline);
          ++given_up;
          std::this_thread::sleep_for(pause);
        }
      });
    }
    std::this_thread::sleep_for(span);
    stop = true;
    for (auto& thread : threads) thread.join();
    EXPECT_GT(cheap.load(), 0u);
    EXPECT_GT(given_up.load(), 0u);
    return failed;
  }

  std::unique_ptr<MemberProcess> process_;
};

TEST_F(ChainNodeCancelsTest, CallsThatExpireOrAreCancelledAsTheyStartCostNoOtherCall) {
  // Paced so that even if every one of them is reset, the connection stays
  // within its own budget of resets, which an honest client never nears.
  const auto failed = cheap_calls_failed_beside_cancels(10s, 20ms);
  EXPECT_TRUE(failed.empty()) << failed.size() << " failed, first: " << failed.front();
}

// A leaked token's connections, 200 a second, open 4 calls each and reset
// them, so the budget of resets over all connections stays empty. The chain
// node's channel cancels a few calls a second beside its cheap ones, and
// fresh channels cancel a call in their first moments: no call it did not
// give up itself is lost.
TEST_F(ChainNodeCancelsTest, WithTheBudgetOfResetsKeptEmptyTheChainNodesCancelsCostNoOtherCall) {
  std::atomic<bool> stop = false;
  std::thread draining([&] {
    const auto token = chain_node_token();
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      RawPeer peer(options_.grpc_port);
      for (std::uint32_t stream = 1; stream <= 7; stream += 2) {
        peer.headers(stream, kPath, token);
        peer.reset(stream);
      }
      peer.read_available();
      next += 5ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(1s);
  std::thread fresh_channels([&] {
    while (!stop) {
      auto channel = fresh_channel(options_.grpc_port);
      call_given_up(channel, std::nullopt);
      call_given_up(channel, 2ms);
      const auto status = chain_node_call(channel);
      EXPECT_TRUE(status.ok()) << "a fresh channel: " << status.error_code() << " " << status.error_message();
      std::this_thread::sleep_for(500ms);
    }
  });
  // Three of its calls given up a second.
  const auto failed = cheap_calls_failed_beside_cancels(10s, 1s);
  stop = true;
  fresh_channels.join();
  draining.join();
  EXPECT_TRUE(failed.empty()) << failed.size() << " failed, first: " << failed.front();
}

}  // namespace
}  // namespace selvane::testing
