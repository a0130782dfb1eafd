// The service behind the real gRPC server on loopback: the token travels as
// binary metadata, and a finalized-id stream ends when its client goes away.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "proto/selvane.grpc.pb.h"
#include "rpc/server.h"
#include "service/service_fixture.h"
#include "support/loopback_server.h"

namespace selvane::service::testing {
namespace {

// Fixture that serves a ServiceHarness from a real gRPC server on a loopback port and connects a
// stub to it. Members are destroyed in reverse declaration order, so the stub goes first, then the
// server, and the harness it serves goes last.
class OverGrpc : public ::testing::Test {
 protected:
  // The default setup carries the test secret, so tokens from make_token() verify. The server is
  // started before the stub is made because the channel target needs the port the server bound.
  explicit OverGrpc(ServiceSetup setup = with_secret()) : harness(std::move(setup)) {
    server = ::selvane::testing::start_loopback_server(config::GrpcConfig::defaults(), harness.shared());
    stub = ::selvane::Selvane::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials()));
  }
  // Only the JWT secret is set; every other setup field keeps its default.
  static ServiceSetup with_secret() {
    ServiceSetup setup;
    setup.jwt_secret_hex = std::string(kSecretHex);
    return setup;
  }
  // A 30-second deadline makes a hung call fail the test instead of blocking it.
  static void deadline(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  }

  ServiceHarness harness;
  std::unique_ptr<rpc::GrpcServer> server;
  std::unique_ptr<::selvane::Selvane::Stub> stub;
};

TEST_F(OverGrpc, TokenTravelsAsBinaryMetadata) {
  {
    // Each call gets a fresh ClientContext because a gRPC client context serves one call only.
    grpc::ClientContext ctx;
    deadline(ctx);
    // The client encodes "-bin" values itself; the server decodes them
    // before the handler sees the token.
    ctx.AddMetadata("trace-proto-bin", make_token());
    Empty out;
    auto status = stub->HealthCheck(&ctx, Empty{}, &out);
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  {
    // No metadata at all: the refusal and its exact message come back over the wire unchanged.
    grpc::ClientContext ctx;
    deadline(ctx);
    Empty out;
    auto status = stub->HealthCheck(&ctx, Empty{}, &out);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(status.error_message(),
              "Missing JWT in request metadata. Warning: Selvane cannot authenticate request!");
  }
}

// The token is judged from the call's headers alone: a refused call gets
// the handlers' own answer at once, whatever body it sends, and calls
// refused on a connection leave later calls on it served.
TEST_F(OverGrpc, RefusedCallsGetTheHandlersAnswerAndLeaveTheConnectionServing) {
  // A token of nullopt means no metadata is sent; code and message are the status the call must
  // end with.
  struct Case {
    std::optional<std::string> token;
    grpc::StatusCode code;
    std::string message;
  };
  // Same length as kSecretHex, every character '7': tokens signed with it are well formed but fail
  // verification against the server's secret.
  const std::string other_secret(kSecretHex.size(), '7');
  const std::vector<Case> cases = {
      {std::nullopt, grpc::StatusCode::UNAUTHENTICATED,
       "Missing JWT in request metadata. Warning: Selvane cannot authenticate request!"},
      {make_token(other_secret), grpc::StatusCode::UNAUTHENTICATED, "Request authentication failed"},
      {std::string("\xff"), grpc::StatusCode::INVALID_ARGUMENT,
       "Failed to utf8 decode jwt value: invalid utf-8 sequence of 1 bytes from index 0"},
      {make_token(), grpc::StatusCode::OK, ""},
  };
  // A body far larger than any window: a refused call must not wait on it.
  DkgPayload large;
  // 8u << 20 is 8,388,608 bytes of 'x', sent only with the refused cases.
  large.set_payload(std::string(8u << 20, 'x'));
  // Three rounds over all four cases on one stub and channel, so a refusal that broke the
  // connection shows up as a wrong status in a later case or round.
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      grpc::ClientContext ctx;
      deadline(ctx);
      if (c.token) ctx.AddMetadata("trace-proto-bin", *c.token);
      DkgPayloads out;
      // Only the accepted case sends an empty payload, since its handler really runs on it.
      auto status = stub->NewDkgPayload(&ctx, c.code == grpc::StatusCode::OK ? DkgPayload{} : large, &out);
      // For the valid token, only passing authentication and a live connection are checked; what
      // the handler returns for an empty payload is not asserted.
      if (c.code == grpc::StatusCode::OK) {
        EXPECT_NE(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << status.error_message();
        EXPECT_NE(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
        continue;
      }
      // The round is streamed into the failure message to tell which pass went wrong.
      EXPECT_EQ(status.error_code(), c.code) << round;
      EXPECT_EQ(status.error_message(), c.message) << round;
    }
  }
}

TEST_F(OverGrpc, StreamEndsWhenTheClientGoesAway) {
  std::vector<database::FinalizedPegout> pegouts;
  // Ids 1 to 200 fit in uint8_t, so the loop ends after 200 pegouts.
  for (std::uint8_t i = 1; i <= 200; ++i) pegouts.push_back({pegout_id(i, i), i, i});
  ASSERT_TRUE(harness.db().apply_finalized_pegouts_transaction(pegouts).has_value());
  // Capture starts before the stream so the server's stream-task lines are collected.
  LogCapture log;
  {
    grpc::ClientContext ctx;
    deadline(ctx);
    ctx.AddMetadata("trace-proto-bin", make_token());
    GetFinalizedPegoutIdsRequest r;
    // With one id per chunk, total_chunks equals the 200 stored pegouts.
    r.set_chunk_size(1);
    auto reader = stub->GetFinalizedPegoutIds(&ctx, r);
    GetFinalizedPegoutIdsResponse first;
    ASSERT_TRUE(reader->Read(&first));
    EXPECT_EQ(first.total_chunks(), 200u);
    // Cancel after the first chunk, then drain: Read returns false once the cancelled stream ends,
    // and only then is Finish called, which must report CANCELLED.
    ctx.TryCancel();
    while (reader->Read(&first)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  const std::string gone =
      "get_finalized_pegout_ids stream task: Client disconnected, stopping stream. Error = Cancelled";
  // The server notices the disconnect on its own schedule; poll up to 200 × 25 ms = 5 s for the
  // log line.
  for (int i = 0; i < 200 && log.count("error", gone) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Exactly one line: the stream task stopped once.
  EXPECT_EQ(log.count("error", gone), 1u);
  // Far fewer chunks were read than there are.
  std::size_t sent = 0;
  // Counts every captured line containing "Sending chunk", at any level.
  for (const auto& line : log.lines()) sent += line.find("Sending chunk") != std::string::npos ? 1 : 0;
  // Fewer than 50 of 200 chunks sent shows the stream stopped after the cancel rather than running
  // to the end.
  EXPECT_LT(sent, 50u);
}

// A channel of its own, connected: a connection that no other channel shares.
std::unique_ptr<::selvane::Selvane::Stub> own_connection(int port) {
  grpc::ChannelArguments args;
  // A local subchannel pool keeps this channel from sharing subchannels with other channels in the
  // process, so each stub has its own connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel =
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  // A failed connect is recorded, but the stub is still returned.
  EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
  return ::selvane::Selvane::NewStub(channel);
}

// Streams pace their chunks without holding a worker thread meanwhile: with
// one worker and hundreds of streams of one id a chunk, a cheap call still
// finds that worker at once.
TEST(ManyStreams, PausedStreamsLeaveCheapCallsAnswering) {
  ServiceSetup setup;
  setup.jwt_secret_hex = std::string(kSecretHex);
  ServiceHarness harness(std::move(setup));
  std::vector<database::FinalizedPegout> pegouts;
  // i % 251 keeps the first argument within uint8_t, while the second argument i differs for each
  // of the 2000 records.
  for (std::uint32_t i = 0; i < 2000; ++i) pegouts.push_back({pegout_id(static_cast<std::uint8_t>(i % 251), i), i, i});
  ASSERT_TRUE(harness.db().apply_finalized_pegouts_transaction(pegouts).has_value());
  // worker_threads(1): any stream holding the single worker while pacing would leave the cheap
  // calls below waiting.
  auto server = ::selvane::testing::start_loopback_server(config::GrpcConfig::defaults(),
                                                         rpc::SelvaneServer(harness.shared()).worker_threads(1));

  // 4 connections × 50 streams gives 200 concurrent streams.
  constexpr int kConnections = 4;
  constexpr int kStreamsEach = 50;
  std::vector<std::unique_ptr<::selvane::Selvane::Stub>> stubs;
  for (int c = 0; c < kConnections; ++c) stubs.push_back(own_connection(server->port()));
  std::atomic<int> reading{0};
  // Contexts live in unique_ptrs so their addresses stay fixed as the vector grows; reader threads
  // hold references to them and the main thread cancels them at the end.
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::thread> readers;
  for (int i = 0; i < kConnections * kStreamsEach; ++i) {
    auto& ctx = *contexts.emplace_back(std::make_unique<grpc::ClientContext>());
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    // Wait-for-ready lets a stream queue rather than fail if its channel is not ready yet.
    ctx.set_wait_for_ready(true);
    ctx.AddMetadata("trace-proto-bin", make_token());
    // Stream i runs on connection i mod 4, spreading 50 streams onto each.
    readers.emplace_back([&stub = *stubs[static_cast<std::size_t>(i % kConnections)], &ctx, &reading] {
      GetFinalizedPegoutIdsRequest r;
      r.set_chunk_size(1);
      auto reader = stub.GetFinalizedPegoutIds(&ctx, r);
      GetFinalizedPegoutIdsResponse chunk;
      // Counts streams that received their first chunk; with 2000 ids at one per chunk, each is
      // still open afterwards.
      if (reader->Read(&chunk)) ++reading;
      while (reader->Read(&chunk)) {
      }
      // The status is ignored: every stream ends by cancellation.
      reader->Finish();
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (reading < kConnections * kStreamsEach && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(reading, kConnections * kStreamsEach);

  // The cheap calls use a fifth connection, so they do not queue behind the streams' connections.
  auto cheap = own_connection(server->port());
  for (int i = 0; i < 5; ++i) {
    grpc::ClientContext ctx;
    // A 2-second deadline means each call must find the worker promptly, not after the streams
    // end.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    ctx.AddMetadata("trace-proto-bin", make_token());
    GetPendingPegoutsResponse out;
    auto status = cheap->GetPendingPegouts(&ctx, Empty{}, &out);
    EXPECT_TRUE(status.ok()) << "call " << i << ": " << status.error_message();
  }
  // Cancelling every stream ends each reader's drain loop, so the joins return before the server
  // shuts down.
  for (auto& ctx : contexts) ctx->TryCancel();
  for (auto& reader : readers) reader.join();
  server->shutdown(std::chrono::seconds(20));
}

}  // namespace
}  // namespace selvane::service::testing
