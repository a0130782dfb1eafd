// A checkpoint's synchronisation holds the scheduler's lock: when its caller
// leaves, the lock must come free at once wherever the synchronisation is,
// and a node whose tip never settles must not hold it for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "bitcoind/standin_node.h"
#include "service/service_fixture.h"

namespace selvane::service::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using selvane::testing::StandinNode;

bitcoin::BlockHash hash_of(const std::string& display_hex) { return *bitcoin::BlockHash::from_display_hex(display_hex); }

ServiceSetup setup_for(const StandinNode& node) {
  ServiceSetup setup;
  setup.bitcoind = {node.url(), node.user(), node.password()};
  setup.depth = 1;
  setup.start = hash_of(node.tip());
  return setup;
}

ConsensusCheckpointRequest toward(const std::string& checkpoint_hex) {
  ConsensusCheckpointRequest r;
  r.set_checkpoint_block_hash(str(hash_of(checkpoint_hex).bytes()));
  return r;
}

std::size_t calls_of(const json& calls, const std::string& method) {
  std::size_t n = 0;
  for (const auto& call : calls) n += call["method"] == method ? 1 : 0;
  return n;
}

bool asked_header_of(const json& calls, const std::string& hash) {
  for (const auto& call : calls) {
    if (call["method"] == "getblockheader" && call["params"][0] == hash) return true;
  }
  return false;
}

class SyncStop : public ::testing::Test {
 protected:
  SyncStop() : harness(setup_for(node)) {}

  struct Left {
    grpc::StatusCode code;
    std::chrono::steady_clock::duration to_end;  // from the caller leaving to the call's end
  };

  // Starts a checkpoint call toward `checkpoint_hex` and leaves it once the
  // node's calls so far satisfy `ready`.
  Left leave_when(const std::string& checkpoint_hex, const std::function<bool(const json&)>& ready) {
    std::stop_source leave;
    auto call = request(toward(checkpoint_hex));
    call.stop = leave.get_token();
    auto running = std::async(std::launch::async,
                              [&] { return harness.service().new_consensus_checkpoint(std::move(call)); });
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!ready(node.calls()) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ready(node.calls())) << "the synchronisation never reached the point to leave at";
    leave.request_stop();
    const auto left_at = std::chrono::steady_clock::now();
    const auto reply = running.get();
    return {status_of(reply).code, std::chrono::steady_clock::now() - left_at};
  }

  StandinNode node;
  ServiceHarness harness;
};

// Generous beside the few milliseconds the synchronisation needs to see the
// stop, far below what it would run on without it.
constexpr auto kFreedWithin = 1s;

// Far more tip changes than a synchronisation may wait out, and few enough
// that one that waits them all out still ends.
constexpr int kTipSwitches = 60;

TEST_F(SyncStop, ACallerLeavingDuringTheHeaderWalkBehindASlowNodeFreesTheLockAtOnce) {
  const auto mined = node.mine(60);
  // Every header comes late: the walk back from the tip would take 18 s.
  node.fail_next("getblockheader", {{"kind", "delay"}, {"ms", 300}, {"count", 100'000}});
  const auto left = leave_when(mined[0], [&](const json& calls) { return asked_header_of(calls, mined[55]); });
  EXPECT_EQ(left.code, grpc::StatusCode::CANCELLED);
  EXPECT_LT(left.to_end, kFreedWithin);
  // The walk went no further than the call in flight.
  EXPECT_FALSE(asked_header_of(node.calls(), mined[50]));
}

TEST_F(SyncStop, ACallerLeavingWhileTheNodeHangsACallFreesTheLockAtOnce) {
  node.mine(3);
  // The node never answers: the call would run to the client's own limit.
  node.fail_next("getblockheader", {{"kind", "hang"}, {"count", 100'000}});
  const auto tip = node.tip();
  const auto left = leave_when(tip, [](const json& calls) { return calls_of(calls, "getblockheader") > 0; });
  EXPECT_EQ(left.code, grpc::StatusCode::CANCELLED);
  EXPECT_LT(left.to_end, kFreedWithin);
}

TEST_F(SyncStop, ACallerLeavingWhileTheNodeKeepsSwitchingItsTipFreesTheLockAtOnce) {
  const auto mined = node.mine(3);
  // A new tip at every look, and slow headers so that the caller leaves in
  // the middle of the re-checks.
  node.fail_next("getbestblockhash", {{"kind", "mine"}, {"count", kTipSwitches}});
  node.fail_next("getblockheader", {{"kind", "delay"}, {"ms", 300}, {"count", 100'000}});
  // The synchronisation's own check of the node's state asks once; each
  // round of the re-check asks twice.
  const auto left = leave_when(mined[0], [](const json& calls) { return calls_of(calls, "getbestblockhash") >= 5; });
  EXPECT_EQ(left.code, grpc::StatusCode::CANCELLED);
  EXPECT_LT(left.to_end, kFreedWithin);
}

TEST_F(SyncStop, ATipThatNeverSettlesEndsTheSynchronisationWithAClearError) {
  const auto mined = node.mine(3);
  node.fail_next("getbestblockhash", {{"kind", "mine"}, {"count", kTipSwitches}});
  const auto reply = harness.service().new_consensus_checkpoint(request(toward(mined[0])));
  const auto status = status_of(reply);
  EXPECT_EQ(status.code, grpc::StatusCode::INTERNAL);
  EXPECT_NE(status.message.find("the node's tip changed during every check of the window against it"),
            std::string::npos)
      << status.message;
  // A bounded number of rounds, two looks at the tip each.
  EXPECT_LE(calls_of(node.calls(), "getbestblockhash"), 30u);
}

}  // namespace
}  // namespace selvane::service::testing
