/*
 * Tests the server's size limits, its concurrency limits and its time limits, together with the
 * errors it sends for malformed request bodies, using the ServerTest fixture with the FakeSelvane
 * as handlers. Each test configures the fake, starts a server with start or start_with, makes
 * calls, and checks the status code and exact message the client received. fake_->calls() tells
 * whether a handler ran. Refusals while decoding happen before the handler, so the record stays
 * the same; refusals while encoding happen after it, so the record grows.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "server_fixture.h"

namespace selvane::rpc::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

// For lengths under 128 the encoded size is the length plus two (tag and length byte), so 3 gives
// 5 bytes and 4 gives 6.
std::string gateway_request(std::size_t address_length) {
  GetGatewayAddressRequest request;
  request.set_eth_address(std::string(address_length, 'a'));
  return request.SerializeAsString();
}

TEST_F(ServerTest, DecodingLimitAllowsTheLimitItselfAndRefusesOneByteMore) {
  // A limit of 5 is exactly the encoded size of gateway_request(3).
  start_with(SelvaneServer(fake_).max_decoding_message_size(5));
  ASSERT_EQ(gateway_request(3).size(), 5u);
  EXPECT_TRUE(call("GetGatewayAddress", {gateway_request(3)}).status.ok());
  ASSERT_EQ(fake_->calls().size(), 1u);

  auto refused = call("GetGatewayAddress", {gateway_request(4)});
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(refused.status.error_message(),
            "Error, decoded message length too large: found 6 bytes, the limit is: 5 bytes");
  EXPECT_EQ(fake_->calls().size(), 1u);
}

TEST_F(ServerTest, DefaultDecodingLimitIsFourMebibytes) {
  start_with(SelvaneServer(fake_));
  // A 4 MiB address plus its tag and length bytes is just over 4194304 bytes.
  auto refused = call("GetGatewayAddress", {gateway_request(4 * 1024 * 1024)});
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_THAT(refused.status.error_message(), ::testing::EndsWith("the limit is: 4194304 bytes"));
  EXPECT_THAT(fake_->calls(), IsEmpty());
}

TEST_F(ServerTest, ZeroLimitsServeOnlyEmptyMessages) {
  GetPublicKeyResponse key;
  key.set_publickey("02ab");
  fake_->responses["get_public_key"] = key.SerializeAsString();
  start_with(SelvaneServer(fake_).max_decoding_message_size(0).max_encoding_message_size(0));

  // An empty request and an Empty answer both encode to zero bytes, which fits a zero limit.
  EXPECT_TRUE(call("HealthCheck", {""}).status.ok());
  EXPECT_TRUE(call("AbortSigning", {""}).status.ok());

  auto too_big_answer = call("GetPublicKey", {""});
  EXPECT_EQ(too_big_answer.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(too_big_answer.status.error_message(),
            "Error, encoded message length too large: found 6 bytes, the limit is: 0 bytes");
  EXPECT_THAT(too_big_answer.messages, IsEmpty());
  // The three calls are HealthCheck, AbortSigning and GetPublicKey.
  EXPECT_EQ(fake_->calls().size(), 3u);  // the handler ran; its answer was refused

  // A request of 5 bytes is refused while decoding, before any handler, so the count stays at 3.
  auto too_big_request = call("GetGatewayAddress", {gateway_request(3)});
  EXPECT_EQ(too_big_request.status.error_message(),
            "Error, decoded message length too large: found 5 bytes, the limit is: 0 bytes");
  EXPECT_EQ(fake_->calls().size(), 3u);
}

TEST_F(ServerTest, StreamMessageOverTheEncodingLimitEndsTheStream) {
  GetFinalizedPegoutIdsResponse small, large;
  // A true bool encodes as one tag byte and one value byte.
  small.set_is_final(true);  // 2 bytes
  // 1000 needs a two-byte varint, plus one tag byte, which makes 3.
  large.set_total_chunks(1000);  // 3 bytes
  fake_->stream_items = {small, large, small};
  start_with(SelvaneServer(fake_).max_encoding_message_size(2));
  auto result = call("GetFinalizedPegoutIds", {""});
  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(result.status.error_message(),
            "Error, encoded message length too large: found 3 bytes, the limit is: 2 bytes");
  // The first item is delivered; the large one ends the stream with OUT_OF_RANGE, so the third is
  // never sent.
  EXPECT_EQ(result.messages.size(), 1u);
}

TEST_F(ServerTest, RequestBodyErrors) {
  start();
  GetGatewayAddressRequest good;
  good.set_eth_address("0x1");
  // Field 1 as length-delimited with 2 bytes, where 0xc3 starts a two-byte sequence but 0x28
  // cannot continue it.
  const std::string bad_utf8 = std::string("\x0a\x02\xc3\x28", 4);
  struct Case {
    std::string name;
    std::vector<std::string> messages;
    grpc::StatusCode code;
    std::string text;
  };
  // The truncated case announces 5 bytes but carries 2; in the wrong-wire-type case, 0x08 is field
  // 1 as a varint.
  const std::vector<Case> cases = {
      {"no message", {}, grpc::StatusCode::INTERNAL, "Missing request message."},
      {"string not UTF-8", {bad_utf8}, grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: GetGatewayAddressRequest.eth_address: invalid string "
       "value: data is not UTF-8 encoded"},
      {"truncated field", {std::string("\x0a\x05" "ab", 4)}, grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: GetGatewayAddressRequest.eth_address: buffer underflow"},
      {"wrong wire type", {std::string("\x08\x01", 2)}, grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: GetGatewayAddressRequest.eth_address: invalid wire "
       "type: Varint (expected LengthDelimited)"},
      {"second message malformed", {good.SerializeAsString(), bad_utf8},
       grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: GetGatewayAddressRequest.eth_address: invalid string "
       "value: data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    auto result = call("GetGatewayAddress", c.messages);
    EXPECT_EQ(result.status.error_code(), c.code) << c.name;
    EXPECT_EQ(result.status.error_message(), c.text) << c.name;
  }
  // No case reaches the handler, not even the one whose first message is good, because its second
  // message fails to decode.
  EXPECT_THAT(fake_->calls(), IsEmpty());
}

TEST_F(ServerTest, NestedDecodeFailureNamesThePathInnermostFirst) {
  start();
  // ResetAllUtxosRequest { utxos: [ Utxo { eth_address: "\xff" } ] }
  const std::string utxo("\x1a\x01\xff", 3);
  // The Utxo is wrapped as field 1 of the outer request with a length of 3; the error message
  // lists the innermost message first.
  const std::string request = std::string("\x0a\x03", 2) + utxo;
  auto result = call("ResetAllUtxos", {request});
  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(result.status.error_message(),
            "failed to decode Protobuf message: Utxo.eth_address: ResetAllUtxosRequest.utxos: "
            "invalid string value: data is not UTF-8 encoded");
}

TEST_F(ServerTest, SecondWellFormedMessageIsDroppedAndUnknownFieldsSkipped) {
  start();
  GetGatewayAddressRequest first, second;
  first.set_eth_address("0xfirst");
  second.set_eth_address("0xsecond");
  // Field 9 (varint) and field 10 (bytes) are not in the schema.
  const std::string unknown("\x48\x07\x52\x01z", 5);
  // Two messages go in one unary call: the first carries unknown fields, and only it reaches the
  // handler.
  auto result = call("GetGatewayAddress",
                     {first.SerializeAsString() + unknown, second.SerializeAsString()});
  EXPECT_TRUE(result.status.ok()) << result.status.error_message();
  auto calls = fake_->calls();
  ASSERT_EQ(calls.size(), 1u);
  GetGatewayAddressRequest seen;
  ASSERT_TRUE(seen.ParseFromString(calls[0].request));
  EXPECT_EQ(seen.eth_address(), "0xfirst");
}

// Each handler waits a while for another one to run beside it; with a limit
// of one per connection none ever sees company.
TEST_F(ServerTest, ConcurrencyLimitHoldsRequestsOfOneConnectionInLine) {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  // Each handler counts itself, records the highest count, and waits up to 200 ms for company;
  // with a limit of one it never gets any, so each wait times out.
  fake_->during = [&](const std::string&, std::stop_token) {
    std::unique_lock lock(mutex);
    most = std::max(most, ++running);
    changed.notify_all();
    changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return running > 1; });
    --running;
  };
  start_with(SelvaneServer(fake_).concurrency_limit_per_connection(1));
  std::vector<std::future<RawResult>> calls;
  for (int i = 0; i < 4; ++i) {
    // All four calls go over the fixture's one channel, so they share a connection.
    calls.push_back(std::async(std::launch::async, [&] { return call("HealthCheck", {""}); }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get().status.ok());
  EXPECT_EQ(most, 1);
  EXPECT_EQ(fake_->calls().size(), 4u);
}

TEST_F(ServerTest, ConcurrencyLimitIsPerConnection) {
  std::promise<void> second_ran;
  auto second_ran_future = second_ran.get_future().share();
  // health_check keeps its connection's only slot until the call on the other connection has run;
  // if the slot were shared between connections, the wait would last 30 s and fail.
  fake_->during = [&](const std::string& operation, std::stop_token) {
    if (operation == "health_check") {
      // Holds its connection's only slot until the other connection is served.
      EXPECT_EQ(second_ran_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    } else {
      second_ran.set_value();
    }
  };
  start_with(SelvaneServer(fake_).concurrency_limit_per_connection(1));
  auto first = std::async(std::launch::async, [&] { return call("HealthCheck", {""}); });
  // A separate channel built by connect, so the second call comes over another connection.
  auto other = connect(server_->port(), 1);
  EXPECT_TRUE(raw_call(other, path_of("GetPublicKey"), {""}).status.ok());
  EXPECT_TRUE(first.get().status.ok());
}

TEST_F(ServerTest, TimeLimitEndsTheCallAndStopsTheHandler) {
  std::atomic<int> stopped_by_limit{0};
  // Waits up to 30 s or until stop is requested, and counts the waits that a stop ended.
  fake_->during = [&](const std::string&, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
    if (stop.stop_requested()) ++stopped_by_limit;
  };
  // On a loaded machine the limit may run out before the call is
  // dispatched, and then the handler is rightly never run: call again until
  // one call has reached it.
  for (int attempt = 0; attempt < 20 && fake_->calls().empty(); ++attempt) {
    // Each attempt starts a new server with the same fake, so the loop stops as soon as one call
    // is recorded.
    start_with(SelvaneServer(fake_).timeout(std::chrono::milliseconds(20)));
    auto result = call("HealthCheck", {""});
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(result.status.error_message(), "Timeout expired");
    // A grace longer than the handler's own wait: any stop it saw came
    // from the time limit, and every handler has ended on return.
    server_->shutdown(std::chrono::seconds(60));
  }
  // Exactly one call reached a handler, and the limit stopped that handler.
  ASSERT_EQ(fake_->calls().size(), 1u);
  EXPECT_EQ(stopped_by_limit.load(), 1);
}

}  // namespace
}  // namespace selvane::rpc::testing

namespace selvane::rpc::testing {
namespace {

// With no slot at all a request waits in line until its time runs out,
// whether the server's limit or the client's deadline ends it.
TEST_F(ServerTest, RequestWaitingForASlotEndsWhenItsTimeRunsOut) {
  // With zero slots the call is never dispatched, so the 20 ms server limit ends it.
  start_with(SelvaneServer(fake_).concurrency_limit_per_connection(0).timeout(
      std::chrono::milliseconds(20)));
  auto by_server = call("HealthCheck", {""});
  EXPECT_EQ(by_server.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(by_server.status.error_message(), "Timeout expired");

  // No server limit this time: the client's 50 ms deadline has to end the wait.
  start_with(SelvaneServer(fake_).concurrency_limit_per_connection(0));
  auto by_client = call("HealthCheck", {""}, [](grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(50));
  });
  EXPECT_EQ(by_client.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  server_->shutdown(std::chrono::hours(1));  // nothing is left to wait for
  // No handler ran in either case.
  EXPECT_TRUE(fake_->calls().empty());
}

}  // namespace
}  // namespace selvane::rpc::testing
