/*
 * Tests the server's companion services and settings. These cover the grpc.health.v1 health
 * service and v1 reflection, both present only when enable_reflection is set, and the budget for
 * calls that need no token. They also cover gzip handling, failing to start on a busy port, socket
 * address parsing, and building server settings from GrpcConfig. Health Check goes through
 * raw_call, while Watch is stepped by hand on a completion queue. OpenWatch keeps one Watch open
 * for as long as the object lives, so budget tests can hold places and free them by destroying it.
 */
#include <gmock/gmock.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "rpc/detail/reflection.h"
#include "server_fixture.h"

namespace selvane::rpc::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

namespace v1 = grpc::reflection::v1;

// grpc.health.v1 HealthCheckRequest { service = "selvane.Selvane" }
const std::string kHealthRequest = std::string("\x0a\x0f", 2) + "selvane.Selvane";
// The exact response bytes the health tests expect for the serving and not-serving states,
// compared byte for byte.
const std::string kServing("\x08\x01", 2);
const std::string kNotServing("\x08\x02", 2);

// Starts from the defaults and changes only the reflection flag; the tests show the health service
// follows the same flag.
config::GrpcConfig with_reflection(bool on) {
  auto config = config::GrpcConfig::defaults();
  config.enable_reflection = on;
  return config;
}

TEST_F(ServerTest, HealthServiceReportsTheServiceWhenReflectionIsOn) {
  start(with_reflection(true));
  auto result = raw_call(channel_, "/grpc.health.v1.Health/Check", {kHealthRequest});
  ASSERT_TRUE(result.status.ok()) << result.status.error_message();
  EXPECT_THAT(result.messages, ElementsAre(kServing));

  // The next Check reflects the change.
  server_->set_serving(false);
  result = raw_call(channel_, "/grpc.health.v1.Health/Check", {kHealthRequest});
  EXPECT_THAT(result.messages, ElementsAre(kNotServing));
}

TEST_F(ServerTest, HealthKnowsTheServerAndTheServiceOnly) {
  start(with_reflection(true));
  // An empty request names no service and asks after the whole server, which reports serving.
  auto whole = raw_call(channel_, "/grpc.health.v1.Health/Check", {""});
  ASSERT_TRUE(whole.status.ok()) << whole.status.error_message();
  EXPECT_THAT(whole.messages, ElementsAre(kServing));
  const std::string other = std::string("\x0a\x05", 2) + "other";
  auto unknown = raw_call(channel_, "/grpc.health.v1.Health/Check", {other});
  // A service name other than selvane.Selvane is NOT_FOUND rather than an answer.
  EXPECT_EQ(unknown.status.error_code(), grpc::StatusCode::NOT_FOUND);
}

// Watch gives the status at once and then each change, through shutdown.
TEST_F(ServerTest, HealthWatchFollowsTheStatus) {
  start(with_reflection(true));
  grpc::GenericStub stub(channel_);
  grpc::ClientContext ctx;
  grpc::CompletionQueue cq;
  // Waits for the single outstanding operation; false means it did not complete.
  auto next = [&cq] {
    void* tag;
    bool ok = false;
    EXPECT_TRUE(cq.Next(&tag, &ok));
    return ok;
  };
  grpc::Slice request_slice(kHealthRequest);
  grpc::ByteBuffer request(&request_slice, 1);
  auto call = stub.PrepareCall(&ctx, "/grpc.health.v1.Health/Watch", &cq);
  call->StartCall(reinterpret_cast<void*>(1));
  ASSERT_TRUE(next());
  // WriteLast sends the one request and half-closes in a single step.
  call->WriteLast(request, grpc::WriteOptions(), reinterpret_cast<void*>(2));
  ASSERT_TRUE(next());
  // Returns "(ended)" when the server has closed the stream, so the end can be compared like a
  // message.
  auto read = [&] {
    grpc::ByteBuffer in;
    call->Read(&in, reinterpret_cast<void*>(3));
    if (!next()) return std::string("(ended)");
    std::vector<grpc::Slice> slices;
    EXPECT_TRUE(in.Dump(&slices).ok());
    std::string bytes;
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return bytes;
  };
  // The current status arrives at once, and each later set_serving change produces one more
  // message.
  EXPECT_EQ(read(), kServing);
  server_->set_serving(false);
  EXPECT_EQ(read(), kNotServing);
  server_->set_serving(true);
  EXPECT_EQ(read(), kServing);
  // Shutdown ends the watch after its last word, well within the grace period.
  std::thread stopping([&] { server_->shutdown(std::chrono::minutes(5)); });
  EXPECT_EQ(read(), kNotServing);
  EXPECT_EQ(read(), "(ended)");
  grpc::Status status;
  // Finish collects the status. The shutdown thread is joined only after the stream has been read
  // to its end.
  call->Finish(&status, reinterpret_cast<void*>(4));
  next();
  stopping.join();
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
}

// A health Watch held open, read up to its first status.
class OpenWatch {
 public:
  // The constructor starts the call, sends the request with half-close, and reads the first
  // status. open_ is true only when that first read succeeds, and a refused watch fails it.
  explicit OpenWatch(const std::shared_ptr<grpc::Channel>& channel) : stub_(channel) {
    grpc::Slice slice(kHealthRequest);
    grpc::ByteBuffer request(&slice, 1);
    call_ = stub_.PrepareCall(&ctx_, "/grpc.health.v1.Health/Watch", &cq_);
    call_->StartCall(tag(1));
    next();
    call_->WriteLast(request, grpc::WriteOptions(), tag(2));
    next();
    grpc::ByteBuffer first;
    call_->Read(&first, tag(3));
    open_ = next();
  }
  // Cancelling first makes the server end the watch and free its place. Finish and the drain then
  // empty the queue before the members are destroyed.
  ~OpenWatch() {
    ctx_.TryCancel();
    grpc::Status status;
    call_->Finish(&status, tag(4));
    next();
    cq_.Shutdown();
    void* ignored;
    bool ok;
    while (cq_.Next(&ignored, &ok)) {
    }
  }
  // Whether the server answered the watch (it was not refused).
  bool open() const { return open_; }

 private:
  // Tags only mark operations; next() waits on them one at a time.
  static void* tag(std::intptr_t n) { return reinterpret_cast<void*>(n); }
  bool next() {
    void* got;
    bool ok = false;
    // True only when the queue delivered an event and the operation succeeded.
    return cq_.Next(&got, &ok) && ok;
  }
  grpc::GenericStub stub_;
  grpc::ClientContext ctx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  bool open_ = false;
};

// Calls that need no token have a budget of their own, per connection and
// over all, that open watches hold for as long as they are open; the
// service's own calls never wait on it.
TEST_F(ServerTest, CallsWithoutATokenHaveABudgetOfTheirOwn) {
  start(with_reflection(true));
  auto check = [](const std::shared_ptr<grpc::Channel>& channel) {
    return raw_call(channel, "/grpc.health.v1.Health/Check", {kHealthRequest}).status.error_code();
  };
  std::vector<std::unique_ptr<OpenWatch>> watches;
  // The test expects four open watches on channel_ to fill that connection's budget.
  for (int i = 0; i < 4; ++i) {
    watches.push_back(std::make_unique<OpenWatch>(channel_));
    ASSERT_TRUE(watches.back()->open()) << i;
  }
  // With four places held, a fifth call needing no token on the same connection is refused, while
  // the service's own HealthCheck still runs.
  EXPECT_EQ(check(channel_), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(call("HealthCheck", {""}).status.ok());
  // Another connection still has places of its own.
  EXPECT_EQ(check(connect(server_->port(), 1)), grpc::StatusCode::OK);
  // Destroying one watch cancels it; with three held, Check on channel_ passes again.
  watches.pop_back();
  EXPECT_EQ(check(channel_), grpc::StatusCode::OK);
}

// Watches, which stay open as long as their clients like, on 20
// connections of 4 each: they have places of their own over all
// connections, and a health Check on a fresh connection is still answered.
TEST_F(ServerTest, WatchesOnEveryConnectionLeaveTheHealthCheckAnswered) {
  start(with_reflection(true));
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<OpenWatch>> watches;
  std::size_t open = 0;
  // There are 20 connections with 4 watches each, 80 in all, on connection ids 10 to 29 so none
  // share channel_'s connection.
  for (int c = 0; c < 20; ++c) {
    channels.push_back(connect(server_->port(), 10 + c));
    for (int i = 0; i < 4; ++i) {
      watches.push_back(std::make_unique<OpenWatch>(channels.back()));
      open += watches.back()->open() ? 1 : 0;
    }
  }
  // Fewer than 80 are open, so the overall budget refused some even though each connection stayed
  // within its own share.
  EXPECT_LT(open, watches.size());
  // Check on a new connection, id 100, must still be answered SERVING while the watches are held.
  const auto answer = raw_call(connect(server_->port(), 100), "/grpc.health.v1.Health/Check", {kHealthRequest});
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_code() << " " << answer.status.error_message();
  ASSERT_EQ(answer.messages.size(), 1u);
  grpc::health::v1::HealthCheckResponse response;
  ASSERT_TRUE(response.ParseFromString(answer.messages[0]));
  EXPECT_EQ(response.status(), grpc::health::v1::HealthCheckResponse::SERVING);
  watches.clear();
}

TEST_F(ServerTest, WithoutReflectionNeitherHealthNorReflectionAnswer) {
  start(with_reflection(false));
  // With reflection off, the health and reflection paths are both unknown to the server.
  EXPECT_EQ(raw_call(channel_, "/grpc.health.v1.Health/Check", {kHealthRequest}).status.error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(raw_call(channel_, "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", {""})
                .status.error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(ServerTest, ReflectionListsAndDescribesTheService) {
  start(with_reflection(true));
  auto stub = v1::ServerReflection::NewStub(channel_);
  grpc::ClientContext ctx;
  auto stream = stub->ServerReflectionInfo(&ctx);

  // Writes one request on the single stream and reads its answer, relying on answers coming back
  // one per request in order.
  auto ask = [&](const v1::ServerReflectionRequest& request) {
    EXPECT_TRUE(stream->Write(request));
    v1::ServerReflectionResponse response;
    EXPECT_TRUE(stream->Read(&response));
    return response;
  };

  v1::ServerReflectionRequest list;
  list.set_list_services("");
  auto listed = ask(list);
  ASSERT_TRUE(listed.has_list_services_response());
  // Only selvane.Selvane is listed, not the health or reflection services themselves.
  ASSERT_EQ(listed.list_services_response().service_size(), 1);
  EXPECT_EQ(listed.list_services_response().service(0).name(), "selvane.Selvane");

  v1::ServerReflectionRequest symbol;
  symbol.set_file_containing_symbol("selvane.Selvane");
  auto described = ask(symbol);
  ASSERT_TRUE(described.has_file_descriptor_response());
  std::vector<std::string> names;
  for (const auto& bytes : described.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(file.ParseFromString(bytes));
    names.push_back(file.name());
    if (file.name() == "proto/selvane.proto") {
      ASSERT_EQ(file.service_size(), 1);
      // The service's 25 methods match the 25 routes in the routing test.
      EXPECT_EQ(file.service(0).method_size(), 25);
    }
  }
  // The answer carries the service's file and its timestamp dependency, in that order.
  EXPECT_THAT(names, ElementsAre("proto/selvane.proto", "google/protobuf/timestamp.proto"));

  v1::ServerReflectionRequest by_name;
  by_name.set_file_by_filename("google/protobuf/timestamp.proto");
  EXPECT_EQ(ask(by_name).file_descriptor_response().file_descriptor_proto_size(), 1);

  // An unknown symbol and the health service both get a NOT_FOUND error inside the stream, and the
  // stream stays usable afterwards.
  for (auto unknown : {"selvane.Nothing", "grpc.health.v1.Health"}) {
    v1::ServerReflectionRequest missing;
    missing.set_file_containing_symbol(unknown);
    auto answer = ask(missing);
    ASSERT_TRUE(answer.has_error_response()) << unknown;
    EXPECT_EQ(answer.error_response().error_code(), grpc::StatusCode::NOT_FOUND);
  }

  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

// Reflection needs no token: one call that asks for the schema over and
// over is answered a bounded number of bytes and then ended.
TEST_F(ServerTest, TheReflectionAnswersOfOneCallAreBounded) {
  start(with_reflection(true));
  auto stub = v1::ServerReflection::NewStub(channel_);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto stream = stub->ServerReflectionInfo(&ctx);
  v1::ServerReflectionRequest symbol;
  symbol.set_file_containing_symbol("selvane.Selvane");
  v1::ServerReflectionResponse response;
  ASSERT_TRUE(stream->Write(symbol));
  ASSERT_TRUE(stream->Read(&response));
  // The first answer's size measures one response. answers counts it, and answered starts from its
  // bytes.
  std::size_t answered = response.ByteSizeLong(), answers = 1;
  // Twice the bound's worth of requests.
  const std::size_t requests = 2 * detail::kMostReflectionAnswerBytes / answered + 1;
  // Writing runs on its own thread because the server ends the call while writes are still
  // pending. Write then returns false and the writer stops.
  std::thread writer([&] {
    for (std::size_t i = 0; i < requests; ++i) {
      if (!stream->Write(symbol)) return;
    }
    stream->WritesDone();
  });
  // Reads until the server ends the stream, adding each answer's size.
  for (; stream->Read(&response); ++answers) answered += response.ByteSizeLong();
  writer.join();
  const auto status = stream->Finish();
  // The call must end RESOURCE_EXHAUSTED, and all bytes answered, the first answer included, stay
  // within the bound.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
      << status.error_message() << " after " << answers << " answers of " << requests + 1;
  EXPECT_LE(answered, detail::kMostReflectionAnswerBytes);
}

TEST_F(ServerTest, GzipRequestsOnlyWhenAccepted) {
  // Makes the client gzip its request.
  auto gzip = [](grpc::ClientContext& ctx) { ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP); };
  GetGatewayAddressRequest request;
  request.set_eth_address(std::string(100, 'a'));

  // Default settings accept no gzip, so the compressed request is refused with UNIMPLEMENTED
  // before the handler is called.
  start_with(SelvaneServer(fake_));
  auto refused = call("GetGatewayAddress", {request.SerializeAsString()}, gzip);
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(fake_->calls().empty());

  // With gzip accepted and sent, the compressed request reaches the handler byte for byte. The
  // answer arrives as its original bytes because gRPC decompresses it before Read delivers it.
  start_with(SelvaneServer(fake_).accept_compressed_gzip().send_compressed_gzip());
  GetGatewayAddressResponse response;
  response.set_gateway_address(std::string(100, 'b'));
  fake_->responses["get_gateway_address"] = response.SerializeAsString();
  auto served = call("GetGatewayAddress", {request.SerializeAsString()}, gzip);
  ASSERT_TRUE(served.status.ok()) << served.status.error_message();
  EXPECT_THAT(served.messages, ElementsAre(response.SerializeAsString()));
  ASSERT_EQ(fake_->calls().size(), 1u);
  EXPECT_EQ(fake_->calls()[0].request, request.SerializeAsString());
}

TEST_F(ServerTest, ResponsesAreGzippedOnlyForClientsThatAcceptIt) {
  start_with(SelvaneServer(fake_).send_compressed_gzip());
  GetPublicKeyResponse key;
  key.set_publickey(std::string(200, 'k'));
  fake_->responses["get_public_key"] = key.SerializeAsString();
  // A client that takes no compressed answer fails any gzip reply, so a
  // served call shows the answer went out plain.
  grpc::ChannelArguments args;
  // The bitset enables only the no-compression algorithm on this channel.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  auto plain_only = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->port()),
                                              grpc::InsecureChannelCredentials(), args);
  auto result = raw_call(plain_only, path_of("GetPublicKey"), {""});
  EXPECT_TRUE(result.status.ok()) << result.status.error_message();
  EXPECT_THAT(result.messages, ElementsAre(key.SerializeAsString()));

  // The fixture's default channel accepts gzip and still reads the original answer bytes.
  auto accepting = call("GetPublicKey", {""});
  EXPECT_TRUE(accepting.status.ok()) << accepting.status.error_message();
  EXPECT_THAT(accepting.messages, ElementsAre(key.SerializeAsString()));
}

TEST_F(ServerTest, BusyPortFailsToStart) {
  start();
  auto address = parse_socket_address("127.0.0.1:" + std::to_string(server_->port()));
  ASSERT_TRUE(address);
  // A second server on the first server's port must fail, with the address in its message.
  auto second = GrpcServer::start(*address, config::GrpcConfig::defaults(), fake_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(),
            "cannot serve on 127.0.0.1:" + std::to_string(server_->port()));
  // The first server keeps serving.
  EXPECT_TRUE(call("HealthCheck", {""}).status.ok());
}

TEST(SocketAddress, Parsing) {
  struct Case {
    std::string text;
    bool ok;
    std::string listen;
  };
  // Accepted forms are a numeric IPv4 address or a bracketed IPv6 address, each with a port from 0
  // to 65535. Hostnames, a missing or empty port, 65536, trailing characters, unbracketed IPv6, no
  // colon after the bracket, a bracketed name and empty text are rejected. Every rejection gives
  // the same message.
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:50051", true, "127.0.0.1:50051"},
           {"0.0.0.0:0", true, "0.0.0.0:0"},
           {"[::1]:8080", true, "[::1]:8080"},
           {"localhost:50051", false, ""},
           {"127.0.0.1", false, ""},
           {"127.0.0.1:", false, ""},
           {"127.0.0.1:65536", false, ""},
           {"127.0.0.1:80x", false, ""},
           {"::1:80", false, ""},
           {"[::1]80", false, ""},
           {"[localhost]:80", false, ""},
           {"", false, ""},
       }) {
    auto parsed = parse_socket_address(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    // Valid addresses print back exactly as given.
    if (c.ok) EXPECT_EQ(parsed->to_string(), c.listen) << c.text;
    else EXPECT_EQ(parsed.error().display(), "invalid socket address: invalid socket address syntax");
  }
}

TEST(SelvaneServerSettings, FromConfig) {
  auto handler = std::make_shared<FakeSelvane>();
  auto defaults = SelvaneServer::from_config(handler, config::GrpcConfig::defaults());
  EXPECT_FALSE(defaults.accepts_gzip());
  EXPECT_FALSE(defaults.sends_gzip());
  // The default decoding limit is 4 * 1024 * 1024 = 4194304 bytes, and by default there is no time
  // or connection limit.
  EXPECT_EQ(defaults.decoding_limit(), 4u * 1024 * 1024);
  EXPECT_FALSE(defaults.time_limit());
  EXPECT_FALSE(defaults.connection_limit());

  auto config = config::GrpcConfig::defaults();
  // "GZip" is accepted regardless of case, but "gzip " with a trailing space is not recognised for
  // sending.
  config.accept_compressed = "GZip";
  config.send_compressed = "gzip ";
  // Zero limits are kept as zero rather than replaced by a default.
  config.max_decoding_message_size = 0;
  config.max_encoding_message_size = 7;
  // The Duration {3, 0} becomes a three-second time limit.
  config.timeout = config::Duration{3, 0};
  config.concurrency_limit_per_connection = 0;
  auto set = SelvaneServer::from_config(handler, config);
  EXPECT_TRUE(set.accepts_gzip());
  EXPECT_FALSE(set.sends_gzip());
  EXPECT_EQ(set.decoding_limit(), 0u);
  EXPECT_EQ(set.encoding_limit(), 7u);
  EXPECT_EQ(set.time_limit(), std::chrono::seconds(3));
  EXPECT_EQ(set.connection_limit(), 0u);
  // Both settings hold the same handler object.
  EXPECT_EQ(set.handler(), defaults.handler());
}

}  // namespace
}  // namespace selvane::rpc::testing
