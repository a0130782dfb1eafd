// One connection of the relay played byte by byte from both sides: what a
// peer without a token can make it decode, queue and pass on to gRPC, and
// what the relay says on its own.
#include <gmock/gmock.h>

#include "relay_connection_fixture.h"

namespace selvane::rpc::testing {
namespace {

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
  EXPECT_LE(first.payload.size(), port::header_list_size(decoded(first.payload)));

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
  EXPECT_LE(port::header_list_size(decoded(passed.front().payload)), 8192u);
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

// The budget of header blocks that open no admitted call (here 3), at its
// edge and with a crowd of calls past it: a connection that never carried
// an admitted call ends; one that did has each call past the budget
// refused (RESOURCE_EXHAUSTED), its admitted call in progress going on,
// until its budget of resets (here 20) is spent too.
TEST_F(RelayConnectionTest, PastTheHeaderBudgetOnlyAConnectionWithoutAnAdmittedCallEnds) {
  shared_.bounds.unpaid_header_blocks_burst = 3;
  shared_.bounds.unpaid_header_blocks_per_second = 0.001;
  shared_.bounds.resets_burst = 20;
  shared_.bounds.resets_per_second = 0.001;
  shared_.bounds.untokened_per_connection = 100;
  struct Case {
    const char* what;
    bool admitted;
    int checks;
    std::size_t passed;   // Checks that reach gRPC
    std::size_t refused;  // answered by the relay
    bool ends;
  };
  const std::vector<Case> cases = {
      {"within the budget, no admitted call", false, 3, 3, 0, false},
      {"one past it, no admitted call", false, 4, 3, 0, true},
      {"within the budget, an admitted call", true, 3, 3, 0, false},
      {"one past it, an admitted call", true, 4, 3, 1, false},
      {"a crowd past it, up to the budget of resets", true, 23, 3, 20, false},
      {"one past the budget of resets", true, 24, 3, 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open();
    at_client();
    std::uint32_t stream = 1;
    if (c.admitted) {
      headers(stream, h2::request_block(kSelvane) + h2::literal("token", "ok"));
      stream += 2;
    }
    at_grpc();
    for (int i = 0; i < c.checks && !relay_->ending(); ++i, stream += 2) {
      headers(stream, h2::request_block("/grpc.health.v1.Health/Check"));
    }
    const auto to_grpc = at_grpc();
    EXPECT_EQ(count(to_grpc, h2::kHeaders), c.passed);
    EXPECT_EQ(count(to_grpc, h2::kRstStream), 0u) << "an admitted call reset";
    const auto answered = at_client();
    std::size_t refused = 0;
    for (const auto& f : answered) {
      if (f.type != h2::kHeaders) continue;
      const auto fields = decoded(f.payload);
      EXPECT_EQ(field(fields, "grpc-status"), std::to_string(static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED)));
      EXPECT_EQ(field(fields, "grpc-message"), "calls without a token too fast");
      ++refused;
    }
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(relay_->ending() != nullptr, c.ends);
    if (c.ends) {
      EXPECT_EQ(goaway_code(answered), kEnhanceYourCalm);
    }
    // The admitted call is answered as ever.
    if (c.admitted && !c.ends) {
      grpc(h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 1, h2::indexed(8)));
      const auto frames = at_client();
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].stream, 1u);
    }
  }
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

// DATA of a refused call, dropped by the relay, as one large read and one
// byte at a time, in large frames and in one-byte ones: what the relay
// writes to give the window back is a small part of what it read, and the
// client's window is never short of more than a few KiB.
TEST_F(RelayConnectionTest, WindowGivenBackForDroppedDataIsBoundedByWhatWasRead) {
  struct Case {
    const char* what;
    std::size_t frame_payload;
    std::size_t read;
  };
  const std::vector<Case> cases = {
      {"large frames read whole", 16384, 1 << 20},
      {"large frames read byte by byte", 16384, 1},
      {"one-byte frames read whole", 1, 1 << 20},
      {"one-byte frames read byte by byte", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open();
    // An admitted call first: one-byte frames are beyond the budget of a
    // connection without one.
    headers(1, h2::request_block(kSelvane) + h2::literal("token", "ok"));
    headers(3, h2::request_block(kSelvane));
    at_grpc();
    at_client();
    std::string bytes;
    std::size_t dropped = 0;
    while (dropped + c.frame_payload <= 60000) {
      bytes += h2::frame(h2::kData, 0, 3, std::string(c.frame_payload, '\0'));
      dropped += c.frame_payload;
    }
    std::size_t written = 0;
    std::uint64_t given_back = 0;
    for (std::string_view rest = bytes; !rest.empty();) {
      client(rest.substr(0, c.read));
      rest.remove_prefix(std::min(rest.size(), c.read));
      written += relay_->to_client().size();
      for (const auto& f : at_client()) {
        ASSERT_EQ(f.type, h2::kWindowUpdate);
        EXPECT_EQ(f.stream, 0u);
        given_back += h2::u32(f.payload, 0);
      }
    }
    EXPECT_FALSE(relay_->ending()) << relay_->ending();
    EXPECT_TRUE(at_grpc().empty());
    EXPECT_LE(written * 64, bytes.size()) << written << " bytes written";
    EXPECT_LE(given_back, dropped);
    EXPECT_GE(given_back + 8192, dropped);
  }
}

// Short calls without a token whose request never ends, holding every
// place: a new call, on another connection, takes the place of the one
// that waited longest for its request, which is reset both ways; and a
// request that is late loses its place at the next tick.
TEST_F(RelayConnectionTest, AShortCallWithoutATokenHoldsItsPlaceOnlyWhileItsRequestArrives) {
  auto& bounds = shared_.bounds;
  bounds.untokened_overall = 2;
  bounds.untokened_grace = std::chrono::milliseconds(0);
  const std::string check = "/grpc.health.v1.Health/Check";
  open();
  headers(1, h2::request_block(check));
  headers(3, h2::request_block(check));
  ASSERT_EQ(count(at_grpc(), h2::kHeaders), 2u);
  at_client();

  port::RelayConnection fresh(shared_, 2, "ipv4:127.0.0.1:2", port::RelayClock::now());
  fresh.from_client(std::string(h2::kPreface) + h2::frame(h2::kSettings, 0, 0, ""));
  fresh.from_grpc(h2::frame(h2::kSettings, 0, 0, h2::setting(0x6, 8192)));
  fresh.from_client(h2::frame(h2::kHeaders, h2::kEndHeaders, 1, h2::request_block(check)) +
                    h2::frame(h2::kData, h2::kEndStream, 1, std::string(5, '\0')));
  std::string at_fresh_grpc = take(fresh.to_grpc()).substr(h2::kPreface.size());
  EXPECT_EQ(count(h2::take_frames(at_fresh_grpc), h2::kHeaders), 1u);
  EXPECT_EQ(shared_.short_calls.held(), 2u);

  // The oldest's place went to the fresh call; the other keeps its own
  // until its deadline.
  relay_->tick(port::RelayClock::now());
  auto reset = at_grpc();
  ASSERT_EQ(count(reset, h2::kRstStream), 1u);
  EXPECT_EQ(reset.back().stream, 1u);
  EXPECT_EQ(count(at_client(), h2::kRstStream), 1u);
  EXPECT_EQ(shared_.short_calls.held(), 2u);
  relay_->tick(port::RelayClock::now() + bounds.untokened_request);
  reset = at_grpc();
  ASSERT_EQ(count(reset, h2::kRstStream), 1u);
  EXPECT_EQ(reset.back().stream, 3u);
  EXPECT_EQ(shared_.short_calls.held(), 1u);
  EXPECT_FALSE(relay_->ending()) << relay_->ending();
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
