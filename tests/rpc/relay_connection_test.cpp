// One connection of the relay played byte by byte from both sides: what a
// peer without a token can make it decode, queue and pass on to gRPC, and
// what the relay says on its own.
#include "rpc/detail/relay_connection.h"

#include <gmock/gmock.h>

#include <optional>

#include "h2_frames.h"
#include "rpc/detail/hpack.h"
#include "rpc/detail/router.h"

namespace selvane::rpc::testing {
namespace {

using detail::HeaderDecoder;
using detail::HeaderList;

const std::string kWatch = "/grpc.health.v1.Health/Watch";
const std::string kSelvane = "/selvane.Selvane/GetPendingPegouts";
constexpr std::uint32_t kProtocolError = 0x1, kCancel = 0x8, kEnhanceYourCalm = 0xb;
constexpr std::size_t kOutboxHigh = 64 * 1024;
constexpr std::size_t kHeaderTableSize = 0x1;

std::optional<std::uint32_t> goaway_code(const std::vector<h2::Frame>& frames) {
  for (const auto& f : frames) {
    if (f.type == h2::kGoaway && f.payload.size() >= 8) return h2::u32(f.payload, 4);
  }
  return std::nullopt;
}

std::size_t count(const std::vector<h2::Frame>& frames, std::uint8_t type) {
  return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [&](const auto& f) { return f.type == type; }));
}

std::string field(const HeaderList& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return {};
}

class RelayConnectionTest : public ::testing::Test {
 protected:
  RelayConnectionTest() {
    shared_.admit = [](const Metadata& metadata) -> std::optional<Status> {
      if (metadata.get("token") == std::optional<std::string>("ok")) return std::nullopt;
      return Status(grpc::StatusCode::UNAUTHENTICATED, "no token");
    };
    shared_.tokened_path = detail::is_selvane_method;
  }

  void open(bool grpc_speaks = true) {
    relay_ = std::make_unique<detail::RelayConnection>(shared_, 1, "ipv4:127.0.0.1:1", detail::RelayClock::now());
    client(std::string(h2::kPreface) + h2::frame(h2::kSettings, 0, 0, ""));
    if (grpc_speaks) grpc(h2::frame(h2::kSettings, 0, 0, h2::setting(0x6, 8192)));
  }
  void client(std::string_view bytes) { relay_->from_client(bytes); }
  void grpc(std::string_view bytes) { relay_->from_grpc(bytes); }
  void headers(std::uint32_t stream, std::string_view block, bool end_stream = false) {
    client(h2::frame(h2::kHeaders, h2::kEndHeaders | (end_stream ? h2::kEndStream : 0), stream, block));
  }

  // What the relay wrote to gRPC since the last look (the preface left out).
  std::vector<h2::Frame> at_grpc() {
    grpc_in_ += take(relay_->to_grpc());
    if (grpc_in_.starts_with(h2::kPreface)) grpc_in_.erase(0, h2::kPreface.size());
    return h2::take_frames(grpc_in_);
  }
  std::vector<h2::Frame> at_client() {
    client_in_ += take(relay_->to_client());
    return h2::take_frames(client_in_);
  }
  static std::string take(detail::Outbox& outbox) {
    std::string bytes(outbox.pending());
    outbox.consume(bytes.size());
    return bytes;
  }
  // A header block the way gRPC's decoder reads it.
  static HeaderList decoded(const std::string& block) {
    HeaderDecoder decoder(1 << 20);
    EXPECT_EQ(decoder.feed(block, true), HeaderDecoder::Outcome::kDone);
    return decoder.take();
  }

  detail::RelayShared shared_;
  std::unique_ptr<detail::RelayConnection> relay_;
  std::string grpc_in_;
  std::string client_in_;
};

// A 4,000-byte field in the client's table, then blocks of fifteen one-byte
// references to it: on the health stream that is open, and on refused
// streams. gRPC gets the field once, as a literal; the references cost the
// peer its connection within a few blocks.
TEST_F(RelayConnectionTest, ReferencesToALargeTableEntryAreNeverMultipliedTowardGrpc) {
  open();
  const std::string big(4000, 'a');
  headers(1, h2::request_block(kWatch) + h2::indexed_literal("x-big", big));
  auto passed = at_grpc();
  ASSERT_EQ(count(passed, h2::kHeaders), 1u);
  const auto& first = passed.back();
  EXPECT_EQ(field(decoded(first.payload), "x-big"), big);
  EXPECT_LE(first.payload.size(), detail::header_list_size(decoded(first.payload)));

  std::string references;
  for (int i = 0; i < 15; ++i) references += h2::indexed(62);
  // A second block on the untokened stream: reset both ways.
  headers(1, references, true);
  passed = at_grpc();
  EXPECT_EQ(count(passed, h2::kHeaders), 0u);
  ASSERT_EQ(count(passed, h2::kRstStream), 1u);
  EXPECT_EQ(h2::u32(passed.back().payload, 0), kCancel);
  auto answered = at_client();
  ASSERT_EQ(count(answered, h2::kRstStream), 1u);

  std::size_t blocks = 0;
  for (std::uint32_t stream = 3; stream < 200 && !relay_->ending(); stream += 2, ++blocks) {
    headers(stream, h2::request_block(kSelvane) + references, true);
  }
  EXPECT_LT(blocks, 10u);
  EXPECT_EQ(goaway_code(at_client()), kEnhanceYourCalm);
  EXPECT_EQ(count(at_grpc(), h2::kHeaders), 0u);
}

// Calls that are admitted pay their own way, but even their blocks reach
// gRPC a frame at a time: one read of many references waits for the
// outbox to drain.
TEST_F(RelayConnectionTest, OneReadQueuesNoMoreThanAFrameBeyondTheOutboxBound) {
  shared_.bounds.max_streams = 1000;
  open();
  headers(1, h2::request_block(kSelvane) + h2::literal("token", "ok") + h2::indexed_literal("x-big", std::string(4000, 'b')), true);
  std::string read;
  for (std::uint32_t stream = 3; read.size() < 16 * 1024; stream += 2) {
    read += h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, stream,
                      h2::request_block(kSelvane) + h2::literal("token", "ok") + h2::indexed(62));
  }
  std::string copy = read;
  const auto blocks = h2::take_frames(copy).size();
  client(read);
  EXPECT_LE(relay_->to_grpc().size(), kOutboxHigh + 8192);
  EXPECT_FALSE(relay_->wants_client_bytes());
  std::size_t passed = count(at_grpc(), h2::kHeaders);
  for (int round = 0; round < 1000 && relay_->resume_client(); ++round) {
    EXPECT_LE(relay_->to_grpc().size(), kOutboxHigh + 8192);
    passed += count(at_grpc(), h2::kHeaders);
  }
  EXPECT_EQ(passed, blocks + 1);
  EXPECT_TRUE(relay_->wants_client_bytes());
  EXPECT_FALSE(relay_->ending());
}

// RFC 9113, section 8.3: gRPC would route by the last path, the relay
// must not judge the call by another; none of these reaches gRPC.
TEST_F(RelayConnectionTest, MalformedPseudoHeaderFieldsResetTheStream) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"the health path, then one of selvane.Selvane",
       h2::request_block(kWatch) + h2::literal(":path", kSelvane) + h2::literal("token", "ok")},
      {"two paths before the other fields",
       h2::literal(":path", kWatch) + h2::request_block(kSelvane) + h2::literal("token", "ok")},
      {"a pseudo-header after a regular field", h2::request_block(kWatch) + h2::literal(":authority", "x")},
      {"a response's pseudo-header", h2::literal(":status", "200") + h2::request_block(kWatch)},
      {"no path", h2::literal(":method", "POST") + h2::literal(":scheme", "http")},
  };
  for (const auto& [what, block] : cases) {
    SCOPED_TRACE(what);
    open();
    at_grpc();
    headers(1, block, true);
    EXPECT_EQ(count(at_grpc(), h2::kHeaders), 0u);
    const auto answered = at_client();
    ASSERT_EQ(count(answered, h2::kRstStream), 1u);
    EXPECT_EQ(h2::u32(answered.back().payload, 0), kProtocolError);
    EXPECT_FALSE(relay_->ending());
    grpc_in_.clear();
    client_in_.clear();
  }
}

// gRPC advertises 8 KiB: a token holder's larger list gets a clear answer
// from the relay instead of a connection gRPC breaks off, and its next
// call goes through.
TEST_F(RelayConnectionTest, AHeaderListLargerThanGrpcAcceptsIsRefusedAndTheConnectionGoesOn) {
  open();
  at_client();
  headers(1, h2::request_block(kSelvane) + h2::literal("token", "ok") + h2::literal("x-pad", std::string(20000, 'p')),
          true);
  EXPECT_EQ(count(at_grpc(), h2::kHeaders), 0u);
  const auto answered = at_client();
  ASSERT_EQ(count(answered, h2::kHeaders), 1u);
  const auto trailers = decoded(answered.front().payload);
  EXPECT_EQ(field(trailers, "grpc-status"), "8");
  EXPECT_THAT(field(trailers, "grpc-message"), ::testing::HasSubstr("8192"));
  headers(3, h2::request_block(kSelvane) + h2::literal("token", "ok"), true);
  const auto passed = at_grpc();
  ASSERT_EQ(count(passed, h2::kHeaders), 1u);
  EXPECT_LE(detail::header_list_size(decoded(passed.front().payload)), 8192u);
  EXPECT_FALSE(relay_->ending());
}

TEST_F(RelayConnectionTest, PingsAreAnsweredByTheRelayAndBoundedBeforeTheFirstCall) {
  open();
  at_grpc();
  at_client();
  std::string pings;
  for (int i = 0; i < 50; ++i) pings += h2::frame(h2::kPing, 0, 0, h2::be32(0) + h2::be32(i));
  client(pings);
  const auto answered = at_client();
  ASSERT_EQ(count(answered, h2::kPing), 50u);
  EXPECT_EQ(answered.back().flags, h2::kAck);
  EXPECT_EQ(h2::u32(answered.back().payload, 4), 49u);
  EXPECT_TRUE(at_grpc().empty());

  // An answer to a ping gRPC never sent goes nowhere; one to gRPC's does.
  const auto ack = h2::frame(h2::kPing, h2::kAck, 0, std::string(8, 'k'));
  client(ack);
  EXPECT_TRUE(at_grpc().empty());
  grpc(h2::frame(h2::kPing, 0, 0, std::string(8, 'k')));
  client(ack + ack);
  EXPECT_EQ(count(at_grpc(), h2::kPing), 1u);

  for (int i = 0; i < 200 && !relay_->ending(); ++i) client(h2::frame(h2::kPing, 0, 0, std::string(8, 'p')));
  EXPECT_EQ(goaway_code(at_client()), kEnhanceYourCalm);
}

// Each SETTINGS has gRPC queue an acknowledgement; a client that does not
// wait for them has its connection ended.
TEST_F(RelayConnectionTest, SettingsBeyondThoseAwaitingAcknowledgementEndTheConnection) {
  open();
  const auto settings = h2::frame(h2::kSettings, 0, 0, "");
  for (std::size_t i = 1; i < shared_.bounds.settings_in_flight; ++i) client(settings);
  grpc(h2::frame(h2::kSettings, h2::kAck, 0, ""));
  client(settings);
  EXPECT_FALSE(relay_->ending());
  EXPECT_EQ(count(at_grpc(), h2::kSettings), shared_.bounds.settings_in_flight + 1);
  client(settings);
  EXPECT_TRUE(relay_->ending());
  EXPECT_EQ(goaway_code(at_client()), kEnhanceYourCalm);
}

// RFC 9113, section 3.4: the server's first frame is its SETTINGS.
TEST_F(RelayConnectionTest, TheRelaysOwnFramesFollowGrpcsSettings) {
  open(/*grpc_speaks=*/false);
  headers(1, h2::request_block(kSelvane), true);
  client(h2::frame(h2::kPing, 0, 0, std::string(8, 'p')));
  EXPECT_TRUE(at_client().empty());
  grpc(h2::frame(h2::kSettings, 0, 0, h2::setting(0x6, 8192)));
  const auto answered = at_client();
  ASSERT_EQ(answered.size(), 3u);
  EXPECT_EQ(answered[0].type, h2::kSettings);
  EXPECT_EQ(answered[1].type, h2::kHeaders);
  EXPECT_EQ(answered[2].type, h2::kPing);

  // Ended before gRPC said anything: settings of the relay's own first.
  open(/*grpc_speaks=*/false);
  client(h2::frame(0x5, 0, 1, ""));  // PUSH_PROMISE
  const auto ended = at_client();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].type, h2::kSettings);
  EXPECT_EQ(ended[1].type, h2::kGoaway);
}

// RFC 7541, section 4.2: once gRPC has acknowledged a smaller table, the
// first header block the client gets opens with a size update, whoever
// writes it.
TEST_F(RelayConnectionTest, ARefusalAfterTheClientLoweredItsTableOpensWithASizeUpdate) {
  open();
  client(h2::frame(h2::kSettings, 0, 0, h2::setting(kHeaderTableSize, 0)));
  // gRPC acknowledges the client's first settings, then these.
  grpc(h2::frame(h2::kSettings, h2::kAck, 0, "") + h2::frame(h2::kSettings, h2::kAck, 0, ""));
  at_client();
  headers(1, h2::request_block(kSelvane), true);
  headers(3, h2::request_block(kSelvane), true);
  const auto answered = at_client();
  ASSERT_EQ(count(answered, h2::kHeaders), 2u);
  EXPECT_EQ(answered[0].payload.front(), '\x20');
  EXPECT_NE(answered[1].payload.front(), '\x20');
  HeaderDecoder client_decoder(1 << 20);
  client_decoder.set_table_limit(0);
  for (const auto& f : answered) EXPECT_EQ(client_decoder.feed(f.payload, true), HeaderDecoder::Outcome::kDone);
}

TEST_F(RelayConnectionTest, BodiesOfCallsWithoutATokenAreBounded) {
  open();
  headers(1, h2::request_block(kWatch));
  std::size_t sent = 0, body = 0;
  for (int i = 0; i < 64 && !relay_->ending(); ++i, sent += 16384) {
    client(h2::frame(h2::kData, 0, 1, std::string(16384, '\0')));
    for (const auto& f : at_grpc()) body += f.type == h2::kData ? f.payload.size() : 0;
  }
  EXPECT_LE(sent, shared_.bounds.untokened_body + 16384);
  EXPECT_LE(body, shared_.bounds.untokened_body);
  EXPECT_EQ(goaway_code(at_client()), kEnhanceYourCalm);
}

TEST_F(RelayConnectionTest, AStopIsSeenBetweenTwoFrames) {
  open();
  at_grpc();
  at_client();
  shared_.stopping = true;
  client(h2::frame(h2::kPing, 0, 0, std::string(8, 'p')) + h2::frame(h2::kSettings, 0, 0, ""));
  EXPECT_TRUE(at_grpc().empty());
  EXPECT_TRUE(at_client().empty());
}

}  // namespace
}  // namespace selvane::rpc::testing
