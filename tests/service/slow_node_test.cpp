// A Bitcoin node that hangs a call must not stall the member: calls queued
// behind the synchronisation it holds up leave when their clients do,
// without ever running later, and calls that need no lock keep answering.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "proto/selvane.grpc.pb.h"
#include "rpc/server.h"
#include "service/service_fixture.h"
#include "support/loopback_server.h"

namespace selvane::service::testing {
namespace {

// A node that holds every request until released, then answers each with
// an RPC error; it counts the requests it gets.
class HangingNode {
 public:
  HangingNode() {
    server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      ++requests_;
      arrived_.notify_all();
      released_.wait(lock, [this] { return open_; });
      const auto id = nlohmann::json::parse(req.body).at("id").dump();
      res.set_content(R"({"result":null,"error":{"code":-1,"message":"node down"},"id":)" + id + "}",
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HangingNode() {
    release();
    server_.stop();
    thread_.join();
  }
  HangingNode(const HangingNode&) = delete;
  HangingNode& operator=(const HangingNode&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool wait_for_request() {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(30), [this] { return requests_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    released_.notify_all();
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable released_;
  int requests_ = 0;
  bool open_ = false;
  int port_ = 0;
  std::thread thread_;
};

// The service as the server sees it, counting the NewConsensusCheckpoint
// handlers in progress: the server learns of a client gone only some time
// after the client has given up, the longer the busier the machine.
class CountingCheckpoints final : public rpc::Selvane {
 public:
  explicit CountingCheckpoints(std::shared_ptr<rpc::Selvane> service) : service_(std::move(service)) {}

  // Waits until exactly `count` handlers are in progress; false when that
  // is still not so after half a minute.
  bool wait_until_running(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return running_ == count; });
  }

  std::optional<rpc::Status> admit(const rpc::Metadata& metadata) const override {
    return service_->admit(metadata);
  }
  rpc::Reply<Empty> new_consensus_checkpoint(rpc::Request<ConsensusCheckpointRequest> request) override {
    add(1);
    auto reply = service_->new_consensus_checkpoint(std::move(request));
    add(-1);
    return reply;
  }
  rpc::StreamReply<GetFinalizedPegoutIdsResponse> get_finalized_pegout_ids(
      rpc::Request<GetFinalizedPegoutIdsRequest> request) override {
    return service_->get_finalized_pegout_ids(std::move(request));
  }
#define FORWARD(op, Req, Resp) \
  rpc::Reply<Resp> op(rpc::Request<Req> request) override { return service_->op(std::move(request)); }
  FORWARD(health_check, Empty, Empty)
  FORWARD(get_pending_pegouts, Empty, GetPendingPegoutsResponse)
  FORWARD(get_gateway_address, GetGatewayAddressRequest, GetGatewayAddressResponse)
  FORWARD(get_public_key, Empty, GetPublicKeyResponse)
  FORWARD(get_dkg_payloads, Empty, DkgPayloads)
  FORWARD(new_dkg_payload, DkgPayload, DkgPayloads)
  FORWARD(get_round1_signing_package, SigningPackageRequest, SigningPackage)
  FORWARD(get_round2_signing_package, SigningPackageRequest, SigningPackage)
  FORWARD(signer_finalize, FinalizeSignerRequest, FinalizeSigningResponse)
  FORWARD(abort_signing, Empty, Empty)
  FORWARD(new_round1_signing_package, SigningPackage, Empty)
  FORWARD(new_round2_signing_package, SigningPackage, Empty)
  FORWARD(get_psbt, MakeTxRequest, SigningPackage)
  FORWARD(get_to_sign_package, ToSignRequest, SigningPackage)
  FORWARD(finalize_signing, FinalizeSigningRequest, FinalizeSigningResponse)
  FORWARD(get_all_utxos, Empty, GetAllUtxosResponse)
  FORWARD(get_wallet_state, Empty, WalletStateResponse)
  FORWARD(reset_all_utxos, ResetAllUtxosRequest, Empty)
  FORWARD(recover_missing_utxos, RecoverMissingUtxosRequest, RecoverMissingUtxosResponse)
  FORWARD(get_signing_status, GetSigningStatusRequest, GetSigningStatusResponse)
  FORWARD(get_session_ids, GetSessionIdsRequest, GetSessionIdsResponse)
  FORWARD(get_tracked_txs, Empty, GetTrackedTxsResponse)
  FORWARD(reset_wallet_state, ResetWalletStateRequest, Empty)
#undef FORWARD

 private:
  void add(int change) {
    std::lock_guard lock(mutex_);
    running_ += change;
    changed_.notify_all();
  }

  std::shared_ptr<rpc::Selvane> service_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
};

ServiceSetup on_node(const HangingNode& node) {
  ServiceSetup setup;
  setup.bitcoind.url = node.url();
  setup.jwt_secret_hex = std::string(kSecretHex);
  return setup;
}

class SlowNode : public ::testing::Test {
 protected:
  SlowNode() : harness(on_node(node)), counted(std::make_shared<CountingCheckpoints>(harness.shared())) {
    // Few workers: waiters that each kept one would soon hold them all.
    server = ::selvane::testing::start_loopback_server(config::GrpcConfig::defaults(),
                                                       rpc::SelvaneServer(counted).worker_threads(2));
    stub = ::selvane::Selvane::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials()));
  }

  static void prepare(grpc::ClientContext& ctx, std::chrono::milliseconds limit, bool with_token = true) {
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
    if (with_token) ctx.AddMetadata("trace-proto-bin", make_token());
  }
  grpc::Status checkpoint(std::chrono::milliseconds limit, bool with_token = true) {
    grpc::ClientContext ctx;
    prepare(ctx, limit, with_token);
    ConsensusCheckpointRequest request;
    request.set_checkpoint_block_hash(std::string(32, '\x11'));
    Empty out;
    return stub->NewConsensusCheckpoint(&ctx, request, &out);
  }

  HangingNode node;
  ServiceHarness harness;
  std::shared_ptr<CountingCheckpoints> counted;
  std::unique_ptr<rpc::GrpcServer> server;
  std::unique_ptr<::selvane::Selvane::Stub> stub;
};

TEST_F(SlowNode, AbandonedCallsNeitherBlockOthersNorRunLater) {
  auto held = std::async(std::launch::async, [this] { return checkpoint(std::chrono::seconds(60)); });
  ASSERT_TRUE(node.wait_for_request());

  std::vector<std::future<grpc::Status>> abandoned;
  for (int i = 0; i < 10; ++i) {
    abandoned.push_back(std::async(std::launch::async, [this] { return checkpoint(std::chrono::milliseconds(500)); }));
  }
  for (auto& call : abandoned) EXPECT_EQ(call.get().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // Once the server has learned that their clients are gone, the abandoned
  // calls leave their wait while the lock is still held.
  EXPECT_TRUE(counted->wait_until_running(1));

  // Generous limits: each of these answers at once unless it queues.
  constexpr auto kLimit = std::chrono::seconds(10);
  {
    grpc::ClientContext ctx;
    prepare(ctx, kLimit);
    GetSessionIdsResponse out;
    auto status = stub->GetSessionIds(&ctx, GetSessionIdsRequest{}, &out);
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  {
    grpc::ClientContext ctx;
    prepare(ctx, kLimit);
    GetPublicKeyResponse out;
    auto status = stub->GetPublicKey(&ctx, Empty{}, &out);
    EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
  }
  {
    grpc::ClientContext ctx;
    prepare(ctx, kLimit);
    Empty out;
    auto status = stub->AbortSigning(&ctx, Empty{}, &out);
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  EXPECT_EQ(checkpoint(kLimit, false).error_code(), grpc::StatusCode::UNAUTHENTICATED);

  node.release();
  EXPECT_EQ(held.get().error_code(), grpc::StatusCode::INTERNAL);
  // Every handler has ended once the server has stopped: only the call that
  // held the lock ever reached the node.
  server->shutdown(std::chrono::seconds(20));
  EXPECT_EQ(node.requests(), 1);
}

// A caller still waiting is served once the lock comes free.
TEST_F(SlowNode, CallsThatWaitOnTheLockRunWhenItComesFree) {
  auto held = std::async(std::launch::async, [this] { return checkpoint(std::chrono::seconds(60)); });
  ASSERT_TRUE(node.wait_for_request());
  auto waiting = std::async(std::launch::async, [this] { return checkpoint(std::chrono::seconds(60)); });
  // The second call is in line behind the first (it cannot have reached
  // the node while the first holds the lock).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(node.requests(), 1);
  node.release();
  EXPECT_EQ(held.get().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(waiting.get().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(node.requests(), 2);
}

// Each call waiting for a lock holds a worker thread. Beyond a bound the
// waiters are turned away at once (the member is busy), so that however
// many queue, a call that needs no lock still finds a thread.
TEST_F(SlowNode, ManyCallsWaitingOnTheLockLeaveCheapCallsAnswering) {
  auto held = std::async(std::launch::async, [this] { return checkpoint(std::chrono::seconds(60)); });
  ASSERT_TRUE(node.wait_for_request());
  constexpr std::size_t kCalls = 100;
  std::vector<std::future<grpc::Status>> calls;
  for (std::size_t i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [this] { return checkpoint(std::chrono::seconds(60)); }));
  }
  // Those beyond the bound come back at once; the rest wait for the lock.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto answered = [&calls] {
    return std::count_if(calls.begin(), calls.end(), [](const std::future<grpc::Status>& call) {
      return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  };
  while (answered() < static_cast<std::ptrdiff_t>(kCalls - kMaxLockWaiters) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(answered(), static_cast<std::ptrdiff_t>(kCalls - kMaxLockWaiters));

  grpc::ClientContext ctx;
  prepare(ctx, std::chrono::seconds(5));
  GetPendingPegoutsResponse out;
  auto cheap = stub->GetPendingPegouts(&ctx, Empty{}, &out);
  EXPECT_TRUE(cheap.ok()) << cheap.error_message();

  node.release();
  EXPECT_EQ(held.get().error_code(), grpc::StatusCode::INTERNAL);
  std::size_t busy = 0;
  for (auto& call : calls) {
    const auto status = call.get();
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
      ++busy;
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
    }
  }
  EXPECT_EQ(busy, kCalls - kMaxLockWaiters);
}

// A health probe never waits on a node that does not answer: it gives its
// answer within seconds and marks the node not serving. Probes that come
// while one waits on the node do not queue behind it.
TEST(SlowNodeHealth, HealthCheckAnswersWithinSecondsAndMarksTheNodeDown) {
  HangingNode node;
  ServiceSetup setup;
  setup.bitcoind.url = node.url();
  setup.telemetry = true;
  ServiceHarness harness(std::move(setup));
  // The node holds each call for a minute and more; the bound is far below.
  constexpr auto kBound = std::chrono::seconds(15);
  std::vector<std::future<bool>> probes;
  for (int i = 0; i < 8; ++i) {
    probes.push_back(std::async(std::launch::async, [&harness] {
      return harness.service().health_check(request(Empty{})).has_value();
    }));
  }
  for (auto& probe : probes) {
    ASSERT_EQ(probe.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(probe.get());
  }
  EXPECT_TRUE(node.wait_for_request());
  EXPECT_EQ(harness.metric("bitcoind_sync_status", {{"service", "bitcoind"}}), 0.0);
}

}  // namespace
}  // namespace selvane::service::testing
