/*
 * Exercises the server's request dispatch end to end through ServerTest. Each test sets up the
 * FakeSelvane handler through its responses, response_metadata, status, stream_items and during
 * hooks, then calls start(). It then sends calls by method name or by raw path. Each test checks
 * what the client got back (status, messages, header and trailer metadata) against what the fake
 * recorded in calls(). The fake records the operation, request bytes, metadata and peer of every
 * call, so tests can show which operation a path reached and with what input. The tests cover path
 * matching, unary and streaming answers, handler statuses, and exceptions thrown inside handlers.
 */
#include <gmock/gmock.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "server_fixture.h"
#include "util/log.h"
#include "util/panic.h"

namespace selvane::rpc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Pairs a wire method name with the operation name the fake records when that method is served.
struct Route {
  std::string method;
  std::string operation;
};

TEST_F(ServerTest, EveryUnaryPathReachesItsOwnOperation) {
  start();
  // The table has 25 entries, the same number of methods the reflection test counts in the service
  // descriptor.
  const std::vector<Route> routes = {
      {"HealthCheck", "health_check"},
      {"GetPendingPegouts", "get_pending_pegouts"},
      {"GetGatewayAddress", "get_gateway_address"},
      {"GetPublicKey", "get_public_key"},
      {"GetDkgPayloads", "get_dkg_payloads"},
      {"NewDkgPayload", "new_dkg_payload"},
      {"GetRound1SigningPackage", "get_round1_signing_package"},
      {"GetRound2SigningPackage", "get_round2_signing_package"},
      {"SignerFinalize", "signer_finalize"},
      {"AbortSigning", "abort_signing"},
      {"NewRound1SigningPackage", "new_round1_signing_package"},
      {"NewRound2SigningPackage", "new_round2_signing_package"},
      {"GetPsbt", "get_psbt"},
      {"GetToSignPackage", "get_to_sign_package"},
      {"FinalizeSigning", "finalize_signing"},
      {"GetAllUtxos", "get_all_utxos"},
      {"GetWalletState", "get_wallet_state"},
      {"ResetAllUtxos", "reset_all_utxos"},
      {"RecoverMissingUtxos", "recover_missing_utxos"},
      {"GetSigningStatus", "get_signing_status"},
      {"GetSessionIds", "get_session_ids"},
      {"GetTrackedTxs", "get_tracked_txs"},
      {"ResetWalletState", "reset_wallet_state"},
      {"NewConsensusCheckpoint", "new_consensus_checkpoint"},
      {"GetFinalizedPegoutIds", "get_finalized_pegout_ids"},
  };
  // The fake keeps calls across loop passes, so after pass i exactly i + 1 are recorded. A path
  // that ran no operation, or ran two, breaks the count, and back() is the one this path reached.
  // For example, at i = 2 (GetGatewayAddress) three calls are recorded and the last must be
  // get_gateway_address.
  for (std::size_t i = 0; i < routes.size(); ++i) {
    // An empty string is an empty serialized message, which protobuf parses as a default request
    // of any type.
    auto result = call(routes[i].method, {""});
    EXPECT_TRUE(result.status.ok()) << routes[i].method << ": " << result.status.error_message();
    auto calls = fake_->calls();
    // ASSERT stops at the first miscount, because every later index would be off by the same
    // amount.
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls.back().operation, routes[i].operation);
  }
}

TEST_F(ServerTest, PathsNamingNoMethodAreUnimplementedWithoutCallingAnything) {
  start();
  // Each path differs from a served one in a single way: lowercase method, trailing slash, no
  // method, lowercase package, another service, or an unknown method. Each must get UNIMPLEMENTED
  // with an empty message and no response.
  for (const std::string path :
       {"/selvane.Selvane/healthcheck", "/selvane.Selvane/HealthCheck/", "/selvane.Selvane/",
        "/selvane.selvane/HealthCheck", "/other.Service/HealthCheck", "/selvane.Selvane/Nope"}) {
    // A nonempty request body, so the rejection cannot depend on the request being empty.
    auto result = raw_call(channel_, path, {"\x0a\x01x"});
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(result.status.error_message(), "") << path;
    EXPECT_THAT(result.messages, IsEmpty()) << path;
  }
  // Checked once after the loop: none of the six paths may have reached the handler.
  EXPECT_THAT(fake_->calls(), IsEmpty());
}

TEST_F(ServerTest, QueryIsNoPartOfThePath) {
  start();
  // The query suffix is not matched as part of the method, so the call still reaches health_check
  // exactly once.
  auto result = raw_call(channel_, "/selvane.Selvane/HealthCheck?name=value", {""});
  EXPECT_TRUE(result.status.ok()) << result.status.error_message();
  ASSERT_EQ(fake_->calls().size(), 1u);
  EXPECT_EQ(fake_->calls()[0].operation, "health_check");
}

TEST_F(ServerTest, RequestAndResponseTravelWithTheirMetadata) {
  // Set before start(), this metadata must come back to the client as response headers.
  fake_->response_metadata.add("x-answer", "yes");
  GetGatewayAddressResponse response;
  response.set_gateway_address("bcrt1qexample");
  fake_->responses["get_gateway_address"] = response.SerializeAsString();
  start();

  GetGatewayAddressRequest request;
  request.set_eth_address("0xabc");
  // The length is given explicitly so the embedded zero byte is kept. gRPC carries such values
  // only under keys ending in "-bin".
  const std::string binary("\x00\x01\xff", 3);
  auto result = call("GetGatewayAddress", {request.SerializeAsString()},
                     [&](grpc::ClientContext& ctx) {
                       ctx.AddMetadata("x-custom", "value");
                       ctx.AddMetadata("trace-proto-bin", binary);
                     });
  ASSERT_TRUE(result.status.ok()) << result.status.error_message();
  ASSERT_EQ(result.messages.size(), 1u);
  GetGatewayAddressResponse got;
  ASSERT_TRUE(got.ParseFromString(result.messages[0]));
  EXPECT_EQ(got.gateway_address(), "bcrt1qexample");
  EXPECT_EQ(result.headers.count("x-answer"), 1u);

  auto calls = fake_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request, request.SerializeAsString());
  EXPECT_EQ(calls[0].metadata.get("x-custom"), "value");
  // gRPC hands binary metadata over decoded.
  EXPECT_EQ(calls[0].metadata.get("trace-proto-bin"), binary);
  // A key the client never sent gives nullopt rather than an empty string.
  EXPECT_EQ(calls[0].metadata.get("absent"), std::nullopt);
  // rfind(prefix, 0) == 0 tests that peer starts with the loopback prefix. The port after it is
  // the client's ephemeral port and varies.
  EXPECT_EQ(calls[0].peer.rfind("ipv4:127.0.0.1:", 0), 0u) << calls[0].peer;
}

TEST_F(ServerTest, HandlerStatusIsTheAnswer) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
  };
  // The percent sign and newline show the message returns byte for byte without formatting. The
  // empty message shows an empty message survives too.
  for (const auto& c : std::vector<Case>{{grpc::StatusCode::INTERNAL, "internal error: 100% bad\n"},
                                         {grpc::StatusCode::PERMISSION_DENIED, ""}}) {
    fake_->status = Status(c.code, c.message);
    // Metadata attached to the returned status must arrive as trailers, not as headers.
    fake_->status->metadata.add("x-why", "because");
    // Each pass restarts the server; the old one is destroyed first, while the same fake is kept.
    start();
    auto result = call("GetPublicKey", {""});
    EXPECT_EQ(result.status.error_code(), c.code);
    EXPECT_EQ(result.status.error_message(), c.message);
    EXPECT_THAT(result.messages, IsEmpty());
    EXPECT_EQ(result.trailers.count("x-why"), 1u);
  }
}

TEST_F(ServerTest, StreamSendsItsMessagesThenEnds) {
  GetFinalizedPegoutIdsResponse first, second;
  first.set_chunk_index(0);
  first.set_total_chunks(2);
  second.set_chunk_index(1);
  second.set_is_final(true);
  // Items are sent in order as stream messages, after which the call ends OK.
  fake_->stream_items = {first, second};
  fake_->response_metadata.add("x-stream", "1");
  start();

  GetFinalizedPegoutIdsRequest request;
  request.set_chunk_size(10);
  auto result = call("GetFinalizedPegoutIds", {request.SerializeAsString()});
  EXPECT_TRUE(result.status.ok()) << result.status.error_message();
  EXPECT_THAT(result.messages, ElementsAre(first.SerializeAsString(), second.SerializeAsString()));
  // Response metadata on a streaming call still arrives as headers, before the messages.
  EXPECT_EQ(result.headers.count("x-stream"), 1u);
}

TEST_F(ServerTest, StreamStatusEndsTheCallAfterTheMessagesBeforeIt) {
  GetFinalizedPegoutIdsResponse first;
  first.set_total_chunks(3);
  // A Status among the items ends the call. Items before it are sent, its code and message become
  // the call's, and the item after it is never sent. Here that means one message, then INTERNAL
  // "store failed".
  fake_->stream_items = {first, Status(grpc::StatusCode::INTERNAL, "store failed"),
                         GetFinalizedPegoutIdsResponse()};
  start();
  auto result = call("GetFinalizedPegoutIds", {""});
  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(result.status.error_message(), "store failed");
  EXPECT_THAT(result.messages, ElementsAre(first.SerializeAsString()));
}

TEST_F(ServerTest, StreamingMethodThroughTheGeneratedStub) {
  GetFinalizedPegoutIdsResponse item;
  item.set_is_final(true);
  fake_->stream_items = {item};
  start();
  // Unlike the raw-path tests, this uses the protoc-generated client. It shows that the server's
  // paths and encodings match it for a server-streaming and a unary method on one channel.
  auto stub = selvane::Selvane::NewStub(channel_);
  grpc::ClientContext ctx;
  GetFinalizedPegoutIdsRequest request;
  request.set_chunk_size(1);
  auto reader = stub->GetFinalizedPegoutIds(&ctx, request);
  GetFinalizedPegoutIdsResponse got;
  ASSERT_TRUE(reader->Read(&got));
  EXPECT_TRUE(got.is_final());
  // With a single item queued, the second Read returns false and Finish then reports OK.
  EXPECT_FALSE(reader->Read(&got));
  EXPECT_TRUE(reader->Finish().ok());

  grpc::ClientContext unary_ctx;
  Empty empty;
  GetPublicKeyResponse key;
  EXPECT_TRUE(stub->GetPublicKey(&unary_ctx, empty, &key).ok());
}

// A panic ends its call without an answer (its hook has already reported
// it); any other exception is a fault that is logged and answered Internal.
// Either way the other calls go on.
TEST_F(ServerTest, HandlerThatThrowsEndsOnlyItsOwnCall) {
  // The fault is run inside the handler's during hook. logged is the exact text expected in the
  // rpc log, with "" meaning nothing is written there.
  struct Case {
    std::function<void()> fault;
    grpc::StatusCode code;
    std::string logged;
  };
  // A util::Panic gives CANCELLED and nothing in this log. A std::exception logs its what() text.
  // A thrown int logs a fixed phrase. The last two answer only "internal error", so the exception
  // text stays in the log and never reaches the client.
  const std::vector<Case> cases = {
      {[] { throw util::Panic("broken"); }, grpc::StatusCode::CANCELLED, ""},
      {[] { throw std::runtime_error("broken"); }, grpc::StatusCode::INTERNAL,
       "error /selvane.Selvane/GetPublicKey failed with an exception: broken"},
      {[] { throw 7; }, grpc::StatusCode::INTERNAL,
       "error /selvane.Selvane/GetPublicKey failed with an exception: an exception that is not a "
       "std::exception"},
  };
  start();
  for (const auto& c : cases) {
    // The hook captures c by reference and is replaced each pass. Only get_public_key throws, so
    // the HealthCheck call after it runs normally.
    fake_->during = [&](const std::string& operation, std::stop_token) {
      if (operation == "get_public_key") c.fault();
    };
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    // "%l %v" gives the level then the message, so an error line reads "error <message>"; the sink
    // appends the newline.
    sink->set_pattern("%l %v");
    // The sink is attached to the shared "selvanelib::rpc" logger only around the failing call and
    // removed right after. That keeps the HealthCheck call and later passes out of this log.
    auto logger = util::logger("selvanelib::rpc");
    logger->sinks().push_back(sink);
    const auto failed = call("GetPublicKey", {""});
    std::erase(logger->sinks(), sink);

    EXPECT_EQ(failed.status.error_code(), c.code) << c.logged;
    if (c.code == grpc::StatusCode::INTERNAL) {
      EXPECT_EQ(failed.status.error_message(), "internal error");
    }
    // Flushed before the stream is read so any buffered output is in log.str().
    sink->flush();
    EXPECT_EQ(log.str(), c.logged.empty() ? "" : c.logged + "\n");
    // The server still answers after the fault, showing the throw ended only its own call.
    EXPECT_TRUE(call("HealthCheck", {""}).status.ok());
  }
}

}  // namespace
}  // namespace selvane::rpc::testing
