// Clients that try to hurt the server: compression bombs, broken gzip,
// handlers that misbehave, and settings at their edges.
#include <gmock/gmock.h>
#include <zlib.h>

#include <fstream>
#include <future>
#include <thread>

#include "rpc/detail/inflate.h"
#include "rpc/detail/pool.h"
#include "rpc/detail/raw_buffer.h"
#include "raw_http2.h"
#include "server_fixture.h"
#include "../support/peak_memory.h"
#include "../support/sanitizers.h"

namespace selvane::rpc::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

// gzip of `size` zero bytes, made a mebibyte at a time so that the test
// never holds the inflated form itself.
std::string gzip_of_zeros(std::size_t size) {
  // A windowBits value of 15 + 16 makes zlib write a gzip header and trailer instead of zlib
  // framing.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string chunk(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  std::size_t left = size;
  // The same mebibyte of zeros is fed again on each pass, so 50 MiB takes 50 passes; Z_FINISH is
  // given only on the last pass, so the stream ends once. A size of 0 still makes one pass with
  // nothing taken, which finishes an empty stream.
  do {
    std::size_t take = std::min(left, chunk.size());
    left -= take;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(take);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled output buffer means deflate may have more to give, so the loop drains
    // output until a call leaves room in the buffer.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  } while (left != 0);
  deflateEnd(&z);
  return out;
}

std::string gzip(std::string_view bytes) {
  // compressBound covers zlib's own framing, and the 64 extra bytes leave room for the gzip header
  // and trailer, so a single Z_FINISH call can complete the stream.
  uLongf size = compressBound(bytes.size()) + 64;
  std::string out(size, '\0');
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

using ::selvane::testing::peak_growth;
using ::selvane::testing::peak_resident_bytes;
using ::selvane::testing::reset_peak_resident;

// Sends the bytes as one message already marked as gzip, so the client does not compress them
// again; method may be a full path beginning with "/" or an operation name, which path_of turns
// into a path.
RawResult send_gzip(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                    const std::string& compressed) {
  std::vector<grpc::ByteBuffer> messages;
  messages.push_back(detail::precompressed_buffer(compressed, GRPC_COMPRESS_GZIP));
  const std::string path = method.starts_with("/") ? method : path_of(method);
  return raw_call(channel, path, std::move(messages), [](grpc::ClientContext& ctx) {
    ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  });
}

// Every service the server runs, the health and reflection services too,
// reads a gzip request within the decoding limit.
TEST_F(ServerTest, GzipBombIsRefusedWithoutInflatingIt) {
  // Reflection is turned on so that the reflection service is among the paths checked.
  auto config = config::GrpcConfig::defaults();
  config.enable_reflection = true;
  start_with(SelvaneServer(fake_).accept_compressed_gzip(), config);
  // Small enough for the body a call without a token may send (64 KiB).
  constexpr std::size_t kInflated = 50u << 20;
  // About 50 MiB of zeros shrinks to under 60 KiB, yet inflating it would pass the 4 MiB default
  // decoding limit more than twelve times over.
  const std::string bomb = gzip_of_zeros(kInflated);
  ASSERT_LT(bomb.size(), 60u << 10);

  const std::vector<std::string> paths = {
      path_of("GetGatewayAddress"), "/grpc.health.v1.Health/Check", "/grpc.health.v1.Health/Watch",
      "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"};
  for (const auto& path : paths) {
    // The peak is reset before each path, so the growth measured belongs to that path alone.
    reset_peak_resident();
    const std::size_t before = peak_resident_bytes();
    auto result = send_gzip(channel_, path, bomb);
    const std::size_t after = peak_resident_bytes();

    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::OUT_OF_RANGE) << path;
    EXPECT_EQ(result.status.error_message(),
              "Error, decoded message length too large: found more than 4194304 bytes after "
              "decompression, the limit is: 4194304 bytes")
        << path;
    // Generous: a quarter of what inflating the bomb would take (not under
    // AddressSanitizer, whose quarantine keeps what was freed).
    if (!::selvane::testing::kAddressSanitizer) {
      EXPECT_LT(peak_growth(before, after), kInflated / 4) << path << ": peak grew from " << before << " to " << after;
    }
  }
  // Every path was refused, so no handler of the fake ran.
  EXPECT_THAT(fake_->calls(), IsEmpty());
}

// gRPC must not take in a whole message far over the decoding limit before
// anyone looks at it: the call ends while most of it is still unsent.
TEST_F(ServerTest, MessageFarOverTheDecodingLimitIsRefusedBeforeItArrives) {
  // The limit is 1 KiB, while the raw peer announces a 400 MiB message.
  start_with(SelvaneServer(fake_).max_decoding_message_size(1024));
  constexpr std::uint32_t kAnnounced = 400u << 20;
  reset_peak_resident();
  const std::size_t before = peak_resident_bytes();
  RawHttp2Call raw(server_->port());
  // The message is written frame by frame over a hand-made HTTP/2 connection; outcome.sent counts
  // the bytes that went out before the server ended the stream.
  auto outcome = raw.send_message(path_of("HealthCheck"), kAnnounced);
  const std::size_t after = peak_resident_bytes();

  EXPECT_TRUE(outcome.ended_by_server);
  // The server must end the call before a quarter of the message, 100 MiB, has been sent.
  EXPECT_LT(outcome.sent, kAnnounced / 4);
  // Generous: a quarter of the message; taking it in whole costs more than
  // all of it.
  if (!::selvane::testing::kAddressSanitizer) {
    EXPECT_LT(peak_growth(before, after), kAnnounced / 4) << "peak grew from " << before << " to " << after;
  }
  EXPECT_THAT(fake_->calls(), IsEmpty());
}

TEST_F(ServerTest, GzipRequestsInflateUpToTheDecodingLimit) {
  GetGatewayAddressRequest request;
  // 98 bytes of address plus one tag byte and one length byte make 100 encoded bytes.
  request.set_eth_address(std::string(98, 'a'));  // 100 bytes encoded
  const std::string encoded = request.SerializeAsString();
  ASSERT_EQ(encoded.size(), 100u);
  const std::string compressed = gzip(encoded);
  // The compressed form is smaller than 100 bytes, so only the inflated size can be what the limit
  // refuses.
  ASSERT_LT(compressed.size(), 100u);

  // A limit of exactly the inflated size, 100, is accepted; the second server below sets 99 and
  // must refuse the same bytes.
  start_with(SelvaneServer(fake_).accept_compressed_gzip().max_decoding_message_size(100));
  auto served = send_gzip(channel_, "GetGatewayAddress", compressed);
  ASSERT_TRUE(served.status.ok()) << served.status.error_message();
  ASSERT_EQ(fake_->calls().size(), 1u);
  EXPECT_EQ(fake_->calls()[0].request, encoded);

  // start_with replaces the server but keeps the same fake, so its record still holds the first
  // call and the count stays at 1.
  start_with(SelvaneServer(fake_).accept_compressed_gzip().max_decoding_message_size(99));
  auto refused = send_gzip(channel_, "GetGatewayAddress", compressed);
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(refused.status.error_message(),
            "Error, decoded message length too large: found more than 99 bytes after "
            "decompression, the limit is: 99 bytes");
  EXPECT_EQ(fake_->calls().size(), 1u);
}

TEST_F(ServerTest, CorruptGzipIsAnInternalError) {
  GetGatewayAddressRequest request;
  request.set_eth_address("0xabc");
  const std::string good = gzip(request.SerializeAsString());
  std::string bad_crc = good;
  // A gzip trailer is a CRC-32 followed by the input size, four bytes each, so size - 6 falls
  // inside the CRC; the data still inflates, but the checksum no longer matches.
  bad_crc[bad_crc.size() - 6] ^= 1;
  struct Case {
    std::string name;
    std::string payload;
  };
  start_with(SelvaneServer(fake_).accept_compressed_gzip());
  // The cases are bytes that are not gzip at all, a stream missing its last four bytes (the size
  // field), a flipped CRC bit, and one extra byte after a complete stream.
  for (const auto& c : std::vector<Case>{{"not gzip", "plain bytes"},
                                         {"truncated", good.substr(0, good.size() - 4)},
                                         {"checksum", bad_crc},
                                         {"trailing bytes", good + "x"}}) {
    auto result = send_gzip(channel_, "GetGatewayAddress", c.payload);
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::INTERNAL) << c.name;
    EXPECT_THAT(result.status.error_message(), StartsWith("Error decompressing: ")) << c.name;
    EXPECT_THAT(result.status.error_message(), ::testing::EndsWith(", while sending request"))
        << c.name;
  }
  // None of the broken payloads reached a handler.
  EXPECT_THAT(fake_->calls(), IsEmpty());
}

}  // namespace
}  // namespace selvane::rpc::testing

namespace selvane::rpc::testing {
namespace {

// A channel that sends `accepted` as its grpc-accept-encoding and hands
// answers over as they came, so the test sees their compression.
std::shared_ptr<grpc::Channel> accepting(int port, std::uint32_t accepted) {
  // The bitset of enabled algorithms decides what the channel offers in grpc-accept-encoding;
  // turning off per-message decompression leaves each answer in the ByteBuffer exactly as it
  // arrived.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, static_cast<int>(accepted));
  args.SetInt(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

// A server told to send gzip uses it only when the client accepts gzip, and otherwise answers
// plain, even when deflate is offered.
TEST_F(ServerTest, AnswersAreGzipOrPlainWhateverElseTheClientAccepts) {
  GetPublicKeyResponse key;
  key.set_publickey(std::string(200, 'k'));
  fake_->responses["get_public_key"] = key.SerializeAsString();
  start_with(SelvaneServer(fake_).send_compressed_gzip());
  constexpr std::uint32_t kNone = 1u << GRPC_COMPRESS_NONE;
  constexpr std::uint32_t kDeflate = 1u << GRPC_COMPRESS_DEFLATE;
  constexpr std::uint32_t kGzip = 1u << GRPC_COMPRESS_GZIP;
  struct Case {
    std::string name;
    std::uint32_t accepted;
    grpc_compression_algorithm expected;
  };
  // Each case lists the algorithms the client accepts and the compression expected on the wire;
  // every case includes NONE.
  for (const auto& c : std::vector<Case>{{"deflate only", kNone | kDeflate, GRPC_COMPRESS_NONE},
                                         {"gzip and deflate", kNone | kDeflate | kGzip,
                                          GRPC_COMPRESS_GZIP},
                                         {"gzip", kNone | kGzip, GRPC_COMPRESS_GZIP},
                                         {"nothing", kNone, GRPC_COMPRESS_NONE}}) {
    auto channel = accepting(server_->port(), c.accepted);
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    grpc::CompletionQueue cq;
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1), answer;
    grpc::Status status;
    auto call = stub.PrepareUnaryCall(&ctx, path_of("GetPublicKey"), request, &cq);
    call->StartCall();
    // The tag is arbitrary, because Finish is the only event put on this queue.
    call->Finish(&answer, &status, reinterpret_cast<void*>(1));
    void* tag;
    bool ok;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error_message();
    // wire_message reports the compression flag and the bytes as they were received.
    auto wire = detail::wire_message(answer);
    EXPECT_EQ(wire.compression, c.expected) << c.name;
    // The queue is shut down and drained until Next returns false before the queue goes out of
    // scope.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }
}

// The encoding limit is compared with the frame as sent: a compressed
// answer that fits goes out, while the same answer sent plain does not.
TEST_F(ServerTest, EncodingLimitAppliesToTheAnswerAsSent) {
  GetPublicKeyResponse key;
  // 2000 repeated bytes: the plain encoding is 2003 bytes (one tag byte, two length bytes and the
  // data), far over the 100-byte limit, while its gzip form fits.
  key.set_publickey(std::string(2000, 'k'));
  const std::string plain = key.SerializeAsString();
  fake_->responses["get_public_key"] = plain;
  start_with(SelvaneServer(fake_).send_compressed_gzip().max_encoding_message_size(100));
  struct Case {
    std::string name;
    std::uint32_t accepted;
    grpc::StatusCode code;
    std::string message;
  };
  // With gzip the answer fits and goes out; a plain client gets OUT_OF_RANGE, with the found size
  // being the full plain encoding of 2003 bytes.
  const std::vector<Case> cases = {
      {"gzip", (1u << GRPC_COMPRESS_NONE) | (1u << GRPC_COMPRESS_GZIP), grpc::StatusCode::OK, ""},
      {"plain", 1u << GRPC_COMPRESS_NONE, grpc::StatusCode::OUT_OF_RANGE,
       "Error, encoded message length too large: found " + std::to_string(plain.size()) +
           " bytes, the limit is: 100 bytes"}};
  for (const auto& c : cases) {
    auto channel = accepting(server_->port(), c.accepted);
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    grpc::CompletionQueue cq;
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1), answer;
    grpc::Status status;
    auto call = stub.PrepareUnaryCall(&ctx, path_of("GetPublicKey"), request, &cq);
    call->StartCall();
    call->Finish(&answer, &status, reinterpret_cast<void*>(1));
    void* tag;
    bool ok;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(status.error_code(), c.code) << c.name << ": " << status.error_message();
    EXPECT_EQ(status.error_message(), c.message) << c.name;
    if (status.ok()) {
      auto wire = detail::wire_message(answer);
      EXPECT_EQ(wire.compression, GRPC_COMPRESS_GZIP);
      EXPECT_LE(wire.bytes.size(), 100u);
      // Inflating with a bound of the plain size gives back the exact handler message, so the
      // compressed answer is complete.
      auto inflated = detail::gunzip_bounded(wire.bytes, plain.size());
      ASSERT_TRUE(std::holds_alternative<std::string>(inflated));
      EXPECT_EQ(std::get<std::string>(inflated), plain);
    }
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }
}

}  // namespace
}  // namespace selvane::rpc::testing

namespace selvane::rpc::testing {
namespace {

// gRPC aborts the whole process when asked to send such metadata.
TEST_F(ServerTest, IllegalMetadataFromAHandlerIsAnInternalError) {
  struct Case {
    std::string name;
    std::string key;
    std::string value;
  };
  // Invalid keys include an upper-case letter, a space, an empty key and a pseudo-header; invalid
  // values include CR LF and bytes above ASCII.
  const std::vector<Case> cases = {
      {"upper case key", "X-Upper", "v"},
      {"space in key", "x key", "v"},
      {"empty key", "", "v"},
      {"pseudo header", ":status", "200"},
      {"line break in value", "x-value", "a\r\nb"},
      {"byte above ASCII in value", "x-value", "caf\xc3\xa9"},
  };
  auto expect_refused = [](const RawResult& result, const std::string& name) {
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::INTERNAL) << name;
    EXPECT_EQ(result.status.error_message(), "the answer's metadata has an invalid key or value")
        << name;
  };
  for (const auto& c : cases) {
    // The status and metadata are reset for each case so that no setting from the previous case
    // carries over.
    fake_->status.reset();
    fake_->response_metadata = Metadata();
    fake_->response_metadata.add(c.key, c.value);
    start();
    // The same metadata is checked as initial headers of a unary answer and of a stream.
    expect_refused(call("GetPublicKey", {""}), c.name + " in headers");
    expect_refused(call("GetFinalizedPegoutIds", {""}), c.name + " in stream headers");

    // This time the metadata rides on an error status, which ends the call through its trailers.
    fake_->status = Status(grpc::StatusCode::NOT_FOUND, "none");
    fake_->status->metadata.add(c.key, c.value);
    expect_refused(call("GetPublicKey", {""}), c.name + " in a status");

    fake_->status.reset();
    fake_->response_metadata = Metadata();
    Status item(grpc::StatusCode::ABORTED, "stopped");
    item.metadata.add(c.key, c.value);
    // The status is handed over as a stream item, so the stream ends with it and carries its
    // metadata.
    fake_->stream_items = {item};
    expect_refused(call("GetFinalizedPegoutIds", {""}), c.name + " in a stream status");
    fake_->stream_items.clear();
  }
  // Binary values may hold any byte.
  fake_->status.reset();
  fake_->response_metadata = Metadata();
  // A key ending in -bin carries a binary value, so CR LF, NUL and 0xff are allowed and must
  // arrive unchanged.
  fake_->response_metadata.add("x-raw-bin", std::string("\r\n\0\xff", 4));
  start();
  auto served = call("GetPublicKey", {""});
  EXPECT_TRUE(served.status.ok()) << served.status.error_message();
  auto it = served.headers.find("x-raw-bin");
  ASSERT_NE(it, served.headers.end());
  EXPECT_EQ(it->second, std::string("\r\n\0\xff", 4));
}

}  // namespace
}  // namespace selvane::rpc::testing

namespace selvane::rpc::testing {
namespace {

// The stream's body runs several times longer than the limit and still
// ends as the stream does.
TEST_F(ServerTest, TimeLimitDoesNotCutAStreamThatHasAnswered) {
  GetFinalizedPegoutIdsResponse item;
  item.set_total_chunks(3);
  fake_->stream_items = {item, item, item};
  // The hook runs before each of four pulls (three items and the end), so the stream takes about
  // 1.2 s against a 500 ms limit.
  fake_->before_stream_item = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  start_with(SelvaneServer(fake_).timeout(std::chrono::milliseconds(500)));
  auto result = call("GetFinalizedPegoutIds", {""});
  EXPECT_TRUE(result.status.ok()) << result.status.error_message();
  EXPECT_EQ(result.messages.size(), 3u);
}

TEST_F(ServerTest, TimeLimitStillBoundsTheStreamsOperation) {
  // The handler returns only once it is asked to stop, so only the time limit can end this call.
  fake_->during = [](const std::string&, std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  start_with(SelvaneServer(fake_).timeout(std::chrono::milliseconds(20)));
  auto result = call("GetFinalizedPegoutIds", {""});
  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(result.status.error_message(), "Timeout expired");
  // The hook runs before the stream is built, so the call ends before any item exists.
  EXPECT_TRUE(result.messages.empty());
}

}  // namespace
}  // namespace selvane::rpc::testing

namespace selvane::rpc::testing {
namespace {

// A handler that ignores its stop token, as one blocked on a slow Bitcoin
// node does, until the test lets it go.
class StuckHandlers {
 public:
  // Installs a during hook that counts handlers inside the named operation and holds them there,
  // ignoring their stop token, until release or 60 s.
  explicit StuckHandlers(FakeSelvane& fake, std::string operation) {
    fake.during = [this, operation](const std::string& op, std::stop_token) {
      if (op != operation) return;
      {
        std::lock_guard lock(mutex_);
        ++stuck_;
      }
      // Notifies after the count rises, so wait_for_stuck wakes and sees the new handler.
      changed_.notify_all();
      std::unique_lock lock(mutex_);
      // The 60 s cap means a held handler leaves in the end even if release never comes.
      changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
      --stuck_;
      changed_.notify_all();
    };
  }
  // Lets every handler go and waits until none is left inside.
  ~StuckHandlers() {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return stuck_ == 0; });
  }
  // Returns false if fewer than count handlers are inside after 30 s.
  bool wait_for_stuck(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return stuck_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int stuck_ = 0;
  bool released_ = false;
};

// Gives a ClientContext setup that sets a deadline limit after the moment the call is configured.
auto client_deadline(std::chrono::milliseconds limit) {
  return [limit](grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
  };
}

TEST_F(ServerTest, HealthCheckAnswersWhileEveryWorkerIsStuck) {
  StuckHandlers stuck(*fake_, "get_public_key");
  start_with(SelvaneServer(fake_).worker_threads(2));
  std::vector<std::future<RawResult>> given_up;
  // Three calls against two workers: two sit stuck in handlers and the third waits; all three give
  // up at the client's 1 s deadline while the handlers stay stuck.
  for (int i = 0; i < 3; ++i) {
    given_up.push_back(std::async(std::launch::async, [&] {
      return call("GetPublicKey", {""}, client_deadline(std::chrono::seconds(1)));
    }));
  }
  for (auto& c : given_up) {
    EXPECT_EQ(c.get().status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  // Both workers are held before the health check is sent.
  ASSERT_TRUE(stuck.wait_for_stuck(2));
  auto health = call("HealthCheck", {""}, client_deadline(std::chrono::seconds(20)));
  EXPECT_TRUE(health.status.ok()) << health.status.error_message();
}

TEST_F(ServerTest, ShutdownEndsAtItsGracePeriodWhateverTheHandlersDo) {
  StuckHandlers stuck(*fake_, "get_public_key");
  start_with(SelvaneServer(fake_).worker_threads(1));
  auto pending = std::async(std::launch::async, [&] { return call("GetPublicKey", {""}); });
  ASSERT_TRUE(stuck.wait_for_stuck(1));

  // The shutdown runs on its own thread so that the test can bound how long it takes.
  auto stopping = std::async(std::launch::async,
                             [&] { server_->shutdown(std::chrono::milliseconds(100)); });
  // Far beyond the grace period: the handler stays stuck for a minute.
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The pending call ends with an error, because the handler never answered.
  EXPECT_FALSE(pending.get().status.ok());
}

// With no slot per connection every call waits in line and then goes; the
// bookkeeping of the connections must go with them.
TEST(ConnectionLimiter, LeavesNothingBehindWhenTheLimitIsZero) {
  detail::ConnectionLimiter limiter(0);
  for (int i = 0; i < 1000; ++i) {
    const std::string peer = "ipv4:127.0.0.1:" + std::to_string(10000 + i);
    auto place = limiter.acquire(peer, [] { return false; });
    EXPECT_FALSE(place.granted);
    // Handing back the ticket from acquire must remove the peer's entry, so after 1000 distinct
    // peers no connection is left counted.
    limiter.withdraw(peer, place.ticket);
  }
  EXPECT_EQ(limiter.connections(), 0u);
}

// get matches the key exactly and returns the value added first; a missing key, a longer key or an
// empty key gives nullopt.
TEST(Metadata, GetGivesTheFirstValueOfTheKey) {
  Metadata metadata;
  metadata.add("b", "1");
  metadata.add("a", "first");
  metadata.add("a", "second");
  metadata.add("c", "3");
  EXPECT_EQ(metadata.get("a"), "first");
  EXPECT_EQ(metadata.get("b"), "1");
  EXPECT_EQ(metadata.get("aa"), std::nullopt);
  EXPECT_EQ(metadata.get(""), std::nullopt);
}

}  // namespace
}  // namespace selvane::rpc::testing
