// What the relay holds every frame of a connection to: the connection
// errors of RFC 9113 it can see for itself, the budget that pays for the
// frames of a connection that has carried no admitted call, resets of
// admitted calls over all connections, and the SETTINGS the relay sends
// before anyone else speaks.
#include <gmock/gmock.h>

#include <functional>

#include "relay_connection_fixture.h"

namespace selvane::rpc::testing {
namespace {

constexpr std::uint32_t kFlowControlError = 0x3, kFrameSizeError = 0x6;
constexpr std::uint16_t kEnablePush = 0x2, kMaxConcurrentStreams = 0x3, kInitialWindowSize = 0x4,
                        kMaxFrameSize = 0x5, kMaxHeaderListSize = 0x6;
constexpr std::uint8_t kUnknownType = 0x42;

std::string token_call(std::uint32_t stream) {
  return h2::frame(h2::kHeaders, h2::kEndHeaders, stream, h2::request_block(kSelvane) + h2::literal("token", "ok"));
}

// The value of a setting in a SETTINGS payload.
std::optional<std::uint32_t> setting_of(const std::string& payload, std::uint16_t id) {
  for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
    if (((std::uint8_t(payload[at]) << 8) | std::uint8_t(payload[at + 1])) == id) return h2::u32(payload, at + 2);
  }
  return std::nullopt;
}

// A health Watch open on stream 1 and a call refused on stream 3 while its
// client was still sending; then the case's bytes. Each connection error
// ends the connection with the relay's GOAWAY and its code, and what is
// not one leaves the connection going.
TEST_F(RelayConnectionTest, ConnectionErrorsEndTheConnectionWithTheirCode) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::uint32_t> code;  // nothing: the connection goes on
    std::string grpc_settings = h2::setting(kMaxHeaderListSize, 8192);
  };
  const std::string over(h2::kDefaultFrameSize + 1, '\0');
  const std::vector<Case> cases = {
      {"DATA above the maximum frame size on an open call", h2::frame(h2::kData, 0, 1, over), kFrameSizeError},
      {"DATA above it on a refused stream", h2::frame(h2::kData, 0, 3, over), kFrameSizeError},
      {"a frame of unknown type above it", h2::frame(kUnknownType, 0, 0, over), kFrameSizeError},
      {"a second preface", std::string(h2::kPreface), kFrameSizeError},
      {"DATA within the size gRPC advertised", h2::frame(h2::kData, 0, 1, std::string(20000, '\0')), std::nullopt,
       h2::setting(kMaxFrameSize, 65536)},
      {"DATA on an idle stream", h2::frame(h2::kData, 0, 5, "x"), kProtocolError},
      {"DATA on the connection's stream", h2::frame(h2::kData, 0, 0, "x"), kProtocolError},
      // A gRPC client's call cancelled before its headers went out.
      {"RST_STREAM on a client's stream never opened", h2::frame(h2::kRstStream, 0, 9, h2::be32(kCancel)),
       std::nullopt},
      {"RST_STREAM on a server's stream never opened", h2::frame(h2::kRstStream, 0, 8, h2::be32(kCancel)),
       kProtocolError},
      {"RST_STREAM, then DATA on the stream never opened",
       h2::frame(h2::kRstStream, 0, 9, h2::be32(kCancel)) + h2::frame(h2::kData, 0, 9, "x"), kProtocolError},
      {"RST_STREAM on the connection's stream", h2::frame(h2::kRstStream, 0, 0, h2::be32(kCancel)), kProtocolError},
      {"WINDOW_UPDATE on an idle stream", h2::frame(h2::kWindowUpdate, 0, 9, h2::be32(1)), kProtocolError},
      {"WINDOW_UPDATE and RST_STREAM on the refused stream",
       h2::frame(h2::kWindowUpdate, 0, 3, h2::be32(1)) + h2::frame(h2::kRstStream, 0, 3, h2::be32(kCancel)),
       std::nullopt},
      {"HEADERS below a stream already opened",
       h2::frame(h2::kHeaders, h2::kEndHeaders, 7, h2::request_block(kWatch)) +
           h2::frame(h2::kHeaders, h2::kEndHeaders, 5, h2::request_block(kWatch)),
       kProtocolError},
      {"HEADERS on the stream refused before the client learnt of it",
       h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 3, h2::literal("x-trailer", "t")), std::nullopt},
      {"SETTINGS_ENABLE_PUSH of 2", h2::frame(h2::kSettings, 0, 0, h2::setting(kEnablePush, 2)), kProtocolError},
      {"SETTINGS_INITIAL_WINDOW_SIZE of 2^31",
       h2::frame(h2::kSettings, 0, 0, h2::setting(kInitialWindowSize, 0x80000000u)), kFlowControlError},
      {"SETTINGS_MAX_FRAME_SIZE of 16383", h2::frame(h2::kSettings, 0, 0, h2::setting(kMaxFrameSize, 16383)),
       kProtocolError},
      {"SETTINGS_MAX_FRAME_SIZE of 2^24", h2::frame(h2::kSettings, 0, 0, h2::setting(kMaxFrameSize, 1u << 24)),
       kProtocolError},
      {"SETTINGS at the edges of their ranges",
       h2::frame(h2::kSettings, 0, 0,
                 h2::setting(kEnablePush, 1) + h2::setting(kInitialWindowSize, 0x7fffffffu) +
                     h2::setting(kMaxFrameSize, (1u << 24) - 1)),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(/*grpc_speaks=*/false);
    grpc(h2::frame(h2::kSettings, 0, 0, c.grpc_settings));
    headers(1, h2::request_block(kWatch));
    headers(3, h2::request_block(kSelvane));
    ASSERT_FALSE(relay_->ending());
    at_grpc();
    at_client();
    client(c.bytes);
    const auto answered = at_client();
    if (!c.code) {
      EXPECT_FALSE(relay_->ending()) << relay_->ending();
      EXPECT_EQ(goaway_code(answered), std::nullopt);
      continue;
    }
    EXPECT_TRUE(relay_->ending());
    EXPECT_EQ(goaway_code(answered), c.code);
    // Nothing of the offending frame reached gRPC.
    for (const auto& f : at_grpc()) EXPECT_NE(f.type, h2::kData);
  }
}

// Frames that open no admitted call, repeated as fast as the peer can:
// each kind ends the connection with ENHANCE_YOUR_CALM within the budget
// of frames or of bytes, and nothing else has to be sent alongside.
TEST_F(RelayConnectionTest, EveryFrameBeforeTheFirstAdmittedCallIsPaidFor) {
  struct Case {
    const char* what;
    std::function<std::string(std::uint32_t i)> unit;
  };
  const auto request = h2::request_block(kSelvane);
  const std::vector<Case> cases = {
      {"PRIORITY", [](std::uint32_t i) { return h2::frame(h2::kPriority, 0, 101 + 2 * i, h2::be32(0) + "\x10"); }},
      {"frames of unknown type", [](std::uint32_t) { return h2::frame(kUnknownType, 0, 0, ""); }},
      {"large frames of unknown type",
       [](std::uint32_t) { return h2::frame(kUnknownType, 0, 0, std::string(h2::kDefaultFrameSize, 'u')); }},
      {"WINDOW_UPDATE on the connection", [](std::uint32_t) { return h2::frame(h2::kWindowUpdate, 0, 0, h2::be32(1)); }},
      {"WINDOW_UPDATE on a refused stream",
       [](std::uint32_t) { return h2::frame(h2::kWindowUpdate, 0, 3, h2::be32(1)); }},
      {"DATA on a refused stream", [](std::uint32_t) { return h2::frame(h2::kData, 0, 3, ""); }},
      {"SETTINGS acknowledgements nobody awaits",
       [](std::uint32_t) { return h2::frame(h2::kSettings, h2::kAck, 0, ""); }},
      {"PING acknowledgements nobody awaits",
       [](std::uint32_t) { return h2::frame(h2::kPing, h2::kAck, 0, std::string(8, 'a')); }},
      {"GOAWAY", [](std::uint32_t) { return h2::frame(h2::kGoaway, 0, 0, h2::be32(0) + h2::be32(0)); }},
      {"RST_STREAM on streams never opened",
       [](std::uint32_t i) { return h2::frame(h2::kRstStream, 0, 101 + 2 * i, h2::be32(kCancel)); }},
      {"header blocks of refused calls in many CONTINUATION frames",
       [&](std::uint32_t i) {
         const std::uint32_t stream = 101 + 2 * i;
         std::string block = h2::frame(h2::kHeaders, h2::kEndStream, stream, "");
         for (int k = 0; k < 50; ++k) block += h2::frame(h2::kContinuation, 0, stream, "");
         return block + h2::frame(h2::kContinuation, h2::kEndHeaders, stream, request);
       }},
  };
  const auto& bounds = shared_.bounds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto began = port::RelayClock::now();
    open();
    headers(3, h2::request_block(kSelvane));
    // Before the last unit, which the relay may end in the middle of.
    std::size_t frames = 0, bytes = 0;
    std::vector<h2::Frame> answered;
    for (std::uint32_t i = 0; i < 20000; ++i) {
      auto unit = c.unit(i);
      client(unit);
      at_grpc();
      for (auto& f : at_client()) answered.push_back(std::move(f));
      if (relay_->ending()) break;
      bytes += unit.size();
      frames += h2::take_frames(unit).size();
    }
    ASSERT_TRUE(relay_->ending());
    EXPECT_EQ(goaway_code(answered), kEnhanceYourCalm);
    // With what the budgets refilled meanwhile, on a slow machine.
    const std::chrono::duration<double> took = port::RelayClock::now() - began;
    const bool within_frames = frames <= bounds.unpaid_frames_burst + bounds.unpaid_frames_per_second * took.count();
    const bool within_bytes =
        bytes <= bounds.unpaid_frame_bytes_burst + bounds.unpaid_frame_bytes_per_second * took.count();
    EXPECT_TRUE(within_frames && within_bytes) << frames << " frames, " << bytes << " bytes";
  }
}

// Once the connection carries an admitted call, its frames are its own
// affair: the budget is for peers that have shown nothing.
TEST_F(RelayConnectionTest, AConnectionWithAnAdmittedCallIsNotHeldToTheFrameBudget) {
  open();
  client(token_call(1));
  ASSERT_EQ(count(at_grpc(), h2::kHeaders), 1u);
  for (std::uint32_t i = 0; i < 5000; ++i) {
    client(h2::frame(h2::kPriority, 0, 1, h2::be32(0) + "\x10"));
    at_grpc();
  }
  EXPECT_FALSE(relay_->ending()) << relay_->ending();
}

// Resets of streams the client never opened, after an admitted call, when
// no frame budget applies: each is paid from the budget of resets, and the
// connection that goes past it ends.
TEST_F(RelayConnectionTest, ResetsOfStreamsNeverOpenedArePaidFromTheResetBudget) {
  const auto& bounds = shared_.bounds;
  open();
  client(token_call(1));
  const auto began = port::RelayClock::now();
  std::size_t paid = 0;
  for (std::uint32_t stream = 3; stream < 2 * 20000 && !relay_->ending(); stream += 2) {
    client(h2::frame(h2::kRstStream, 0, stream, h2::be32(kCancel)));
    if (!relay_->ending()) ++paid;
  }
  ASSERT_TRUE(relay_->ending());
  EXPECT_EQ(goaway_code(at_client()), kEnhanceYourCalm);
  EXPECT_EQ(count(at_grpc(), h2::kRstStream), 0u);
  const std::chrono::duration<double> took = port::RelayClock::now() - began;
  EXPECT_LE(paid, bounds.resets_burst + bounds.resets_per_second * took.count());
}

// Calls opened with the token and reset before they are answered, on one
// connection after another: however many connections take turns, the
// resets they get through are bounded as a whole (the budget, and each
// connection's own share once it is empty); past its share, a connection's
// next calls are refused, and no connection is ended for it.
TEST_F(RelayConnectionTest, ResetsOfAdmittedCallsAreBoundedOverAllConnections) {
  const auto& bounds = shared_.bounds;
  ASSERT_LT(bounds.admitted_resets_burst, 4 * bounds.resets_burst);
  std::size_t passed = 0, refused = 0;
  const auto began = port::RelayClock::now();
  for (int connection = 0; connection < 8; ++connection) {
    open();
    for (std::uint32_t stream = 1; stream < 2 * 400; stream += 2) {
      client(token_call(stream) + h2::frame(h2::kRstStream, 0, stream, h2::be32(kCancel)));
      passed += count(at_grpc(), h2::kRstStream);
    }
    for (const auto& f : at_client()) {
      if (f.type == h2::kHeaders && field(decoded(f.payload), "grpc-status") == "8") ++refused;
    }
    EXPECT_FALSE(relay_->ending()) << relay_->ending();
  }
  // What the budget refilled meanwhile, on a slow machine.
  const std::chrono::duration<double> took = port::RelayClock::now() - began;
  EXPECT_LE(passed, bounds.admitted_resets_burst + bounds.admitted_resets_per_second * took.count() +
                        8 * (bounds.admitted_resets_own_at_open + 1));
  EXPECT_EQ(passed + refused, 8u * 400u);
}

// Once another connection has emptied the budget of admitted calls'
// resets, that connection's call in progress goes on and its next calls
// are refused, while a connection that has been open a while and resets
// only a few of its own calls has each cancel and each next call reach
// gRPC. A fresh connection has a few resets of its share at once: its
// next call goes on up to that edge, and is refused past it.
TEST_F(RelayConnectionTest, PastItsShareOfResetsAConnectionHasItsNextCallsRefusedNotItsCallsEnded) {
  const auto connect = [&](std::uint64_t id, port::RelayClock::time_point opened) {
    auto c = std::make_unique<port::RelayConnection>(shared_, id, "ipv4:127.0.0.1:2", opened);
    c->from_client(std::string(h2::kPreface) + h2::frame(h2::kSettings, 0, 0, ""));
    c->from_grpc(h2::frame(h2::kSettings, 0, 0, h2::setting(kMaxHeaderListSize, 8192)));
    take(c->to_grpc());
    take(c->to_client());
    return c;
  };
  // What the connection's next call and `cancels` resets before it get:
  // the streams gRPC saw reset, and whether that call reached gRPC.
  const auto cancel_then_call = [&](port::RelayConnection& c, std::uint32_t& stream, std::size_t cancels) {
    for (std::size_t i = 0; i < cancels; ++i, stream += 2) {
      c.from_client(token_call(stream) + h2::frame(h2::kRstStream, 0, stream, h2::be32(kCancel)));
    }
    c.from_client(token_call(stream));
    stream += 2;
    std::string bytes = take(c.to_grpc());
    const auto frames = h2::take_frames(bytes);
    return std::pair{count(frames, h2::kRstStream), frames.back().type == h2::kHeaders};
  };
  // A small budget that fades slowly: what the connections spent stays in
  // mind for the whole test, however slow the machine.
  shared_.bounds.admitted_resets_burst = 100;
  shared_.bounds.admitted_resets_per_second = 1;
  // Open long enough to have earned its share; one that has just opened
  // has only a few resets of it.
  auto holder = connect(2, port::RelayClock::now() - std::chrono::minutes(10));
  std::uint32_t holders_stream = 1;

  open();
  client(token_call(1));  // in progress throughout
  std::size_t refused = 0;
  for (std::uint32_t stream = 3; stream < 4 * 1000 && refused == 0; stream += 2) {
    client(token_call(stream) + h2::frame(h2::kRstStream, 0, stream, h2::be32(kCancel)));
    for (const auto& f : at_client()) refused += f.type == h2::kHeaders ? 1 : 0;
  }
  ASSERT_GT(refused, 0u);
  EXPECT_FALSE(relay_->ending()) << relay_->ending();
  for (const auto& f : at_grpc()) {
    if (f.type == h2::kRstStream) {
      EXPECT_NE(f.stream, 1u);
    }
  }

  const auto own_cancels = static_cast<std::size_t>(shared_.bounds.admitted_resets_own / 2);
  EXPECT_EQ(cancel_then_call(*holder, holders_stream, own_cancels), std::pair(own_cancels, true));
  EXPECT_FALSE(holder->ending()) << holder->ending();

  const auto at_open = static_cast<std::size_t>(shared_.bounds.admitted_resets_own_at_open);
  auto fresh = connect(3, port::RelayClock::now());
  std::uint32_t fresh_stream = 1;
  EXPECT_EQ(cancel_then_call(*fresh, fresh_stream, at_open), std::pair(at_open, true));
  EXPECT_EQ(cancel_then_call(*fresh, fresh_stream, 1), std::pair(std::size_t{1}, false));
  std::string at_fresh_client = take(fresh->to_client());
  const auto answered = h2::take_frames(at_fresh_client);
  ASSERT_EQ(count(answered, h2::kHeaders), 1u);
  for (const auto& f : answered) {
    if (f.type == h2::kHeaders) {
      EXPECT_EQ(field(decoded(f.payload), "grpc-status"), "8");
    }
  }
  EXPECT_FALSE(fresh->ending()) << fresh->ending();
}

// A call with a "-bin" value that is not base64, which gRPC would end the
// whole connection for: the relay answers it itself, whatever its path and
// whether or not calls are judged, and it never counts as admitted.
TEST_F(RelayConnectionTest, ACallWhoseMetadataCannotBeReadIsAnsweredByTheRelay) {
  struct Case {
    const char* what;
    std::string path;
    bool judged;
  };
  const std::vector<Case> cases = {
      {"a call of the service, judged", kSelvane, true},
      {"a call of the service, with every call let through", kSelvane, false},
      {"a call without a token", kWatch, true},
  };
  // gRPC refuses a last character with bits set beyond the last byte.
  const std::vector<std::string> unreadable = {"!not base64!", "QR==", "QR", "QUJ=", "QUJ"};
  const auto judge = shared_.admit;
  for (const auto& c : cases) {
   for (const auto& value : unreadable) {
    SCOPED_TRACE(std::string(c.what) + ", " + value);
    shared_.admit = c.judged ? judge : port::Admit{};
    open();
    at_grpc();
    at_client();
    headers(1, h2::request_block(c.path) + h2::literal("trace-proto-bin", value), true);
    client(h2::frame(h2::kRstStream, 0, 1, h2::be32(kCancel)));
    const auto passed = at_grpc();
    EXPECT_EQ(count(passed, h2::kHeaders), 0u);
    EXPECT_EQ(count(passed, h2::kRstStream), 0u);
    const auto answered = at_client();
    ASSERT_EQ(count(answered, h2::kHeaders), 1u);
    EXPECT_EQ(field(decoded(answered[0].payload), "grpc-status"), "3");
    EXPECT_FALSE(relay_->authenticated());
    EXPECT_EQ(relay_->admitted_calls(), 0u);
    EXPECT_FALSE(relay_->ending()) << relay_->ending();
   }
  }
  // The same bytes with no bits left over go through.
  shared_.admit = port::Admit{};
  for (const std::string value : {"QQ==", "QQ", "QUI=", "QUI"}) {
    SCOPED_TRACE(value);
    open();
    at_grpc();
    headers(1, h2::request_block(kSelvane) + h2::literal("trace-proto-bin", value), true);
    EXPECT_EQ(count(at_grpc(), h2::kHeaders), 1u);
  }
}

// RFC 9113, section 3.4: the server's first frame is its SETTINGS. The
// relay's go out before the client has sent a byte, with the relay's own
// bounds, which gRPC's SETTINGS repeat; the client's acknowledgement of
// them is the relay's, and the relay's own frames need not wait for gRPC.
TEST_F(RelayConnectionTest, TheRelaySpeaksFirst) {
  shared_.bounds.max_streams = 77;
  relay_ = std::make_unique<port::RelayConnection>(shared_, 1, "ipv4:127.0.0.1:1", port::RelayClock::now());
  const auto first = at_client();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].type, h2::kSettings);
  EXPECT_EQ(first[0].flags, 0);
  EXPECT_EQ(setting_of(first[0].payload, kMaxConcurrentStreams), 77u);
  EXPECT_EQ(setting_of(first[0].payload, kMaxHeaderListSize), 8192u);

  client(std::string(h2::kPreface) + h2::frame(h2::kSettings, 0, 0, ""));
  headers(1, h2::request_block(kSelvane), true);
  client(h2::frame(h2::kPing, 0, 0, std::string(8, 'p')));
  const auto answered = at_client();
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[0].type, h2::kHeaders);
  EXPECT_EQ(answered[1].type, h2::kPing);

  client(h2::frame(h2::kSettings, h2::kAck, 0, ""));
  EXPECT_EQ(count(at_grpc(), h2::kSettings), 1u);  // the client's own SETTINGS only
  grpc(h2::frame(h2::kSettings, 0, 0, h2::setting(kMaxConcurrentStreams, 77) + h2::setting(kMaxHeaderListSize, 8192)));
  client(h2::frame(h2::kSettings, h2::kAck, 0, ""));
  const auto passed = at_grpc();
  ASSERT_EQ(count(passed, h2::kSettings), 1u);
  EXPECT_EQ(passed.back().flags, h2::kAck);
  EXPECT_FALSE(relay_->ending());
}

}  // namespace
}  // namespace selvane::rpc::testing
