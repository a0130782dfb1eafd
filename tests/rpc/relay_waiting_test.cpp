// Short calls without a token that find every place held, played byte by
// byte: what such a call may keep while it waits, the order in which a
// connection's calls reach gRPC, and whose place a whole request takes.
#include <gmock/gmock.h>

#include <map>
#include <optional>
#include <thread>

#include "relay_connection_fixture.h"
#include "rpc/detail/health.h"

namespace selvane::rpc::testing {
namespace {

const std::string kCheck = "/grpc.health.v1.Health/Check";
// What a call waiting for a place may have sent, frame headers included.
constexpr std::size_t kWaitingBytes = 1024;
constexpr std::size_t kFrameHeader = 9;

std::string take_all(port::Outbox& outbox) {
  std::string bytes(outbox.pending());
  outbox.consume(bytes.size());
  return bytes;
}

// A connection of another peer, played from the client's side only.
class OtherPeer {
 public:
  OtherPeer(port::RelayShared& shared, std::uint64_t id)
      : relay_(shared, id, "ipv4:127.0.0.1:" + std::to_string(id), port::RelayClock::now()) {
    relay_.from_client(std::string(h2::kPreface) + h2::frame(h2::kSettings, 0, 0, ""));
    relay_.from_grpc(h2::frame(h2::kSettings, 0, 0, h2::setting(0x6, 8192)));
  }
  void client(const std::string& bytes) { relay_.from_client(bytes); }
  // Health Checks whose request never ends, on streams `first`, `first` + 2...
  void checks_arriving(std::uint32_t first, int count) {
    for (int i = 0; i < count; ++i) {
      client(h2::frame(h2::kHeaders, h2::kEndHeaders, first + 2 * i, h2::request_block(kCheck)));
    }
  }
  // The header blocks that reached gRPC since the last look.
  std::size_t blocks_passed() {
    grpc_in_ += take_all(relay_.to_grpc());
    if (grpc_in_.starts_with(h2::kPreface)) grpc_in_.erase(0, h2::kPreface.size());
    return count(h2::take_frames(grpc_in_), h2::kHeaders);
  }
  port::RelayConnection& relay() { return relay_; }

 private:
  port::RelayConnection relay_;
  std::string grpc_in_;
};

std::string whole_check(std::uint32_t stream) {
  return h2::frame(h2::kHeaders, h2::kEndHeaders, stream, h2::request_block(kCheck)) +
         h2::frame(h2::kData, h2::kEndStream, stream, std::string(5, '\0'));
}

std::string token_call(std::uint32_t stream) {
  return h2::frame(h2::kHeaders, h2::kEndHeaders, stream, h2::request_block(kSelvane) + h2::literal("token", "ok"));
}

// The streams of the header blocks that reached gRPC, in order.
std::vector<std::uint32_t> streams_of_blocks(const std::vector<h2::Frame>& frames) {
  std::vector<std::uint32_t> streams;
  for (const auto& f : frames) {
    if (f.type == h2::kHeaders) streams.push_back(f.stream);
  }
  return streams;
}

// The grpc-status the relay answered each stream with.
std::map<std::uint32_t, std::string> answers(const std::vector<h2::Frame>& frames) {
  std::map<std::uint32_t, std::string> statuses;
  for (const auto& f : frames) {
    if (f.type != h2::kHeaders) continue;
    HeaderDecoder decoder(1 << 20);
    EXPECT_EQ(decoder.feed(f.payload, true), HeaderDecoder::Outcome::kDone);
    statuses[f.stream] = field(decoder.take(), "grpc-status");
  }
  return statuses;
}

class WaitingCallTest : public RelayConnectionTest {
 protected:
  // Every place held by another peer's calls whose request is arriving and
  // whose connection is fresh: a whole request waits.
  void hold_every_place(int places) {
    shared_.bounds.untokened_overall = static_cast<std::size_t>(places);
    shared_.bounds.untokened_grace = std::chrono::minutes(1);
    holder_ = std::make_unique<OtherPeer>(shared_, 9);
    holder_->checks_arriving(1, places);
    ASSERT_EQ(holder_->blocks_passed(), static_cast<std::size_t>(places));
  }
  // The other peer leaves, its places free.
  void holder_leaves() { holder_.reset(); }

  std::unique_ptr<OtherPeer> holder_;
};

// A health Check waits for a place, then the chain node's call comes on
// the same connection: the Check is answered first, and gRPC never sees a
// stream below one it has.
TEST_F(WaitingCallTest, AWaitingCallIsAnsweredBeforeALaterCallGoesOn) {
  hold_every_place(1);
  open();
  at_grpc();
  at_client();
  client(whole_check(1));
  EXPECT_TRUE(at_grpc().empty());
  client(token_call(3));
  EXPECT_EQ(streams_of_blocks(at_grpc()), std::vector<std::uint32_t>{3});
  EXPECT_EQ(answers(at_client()), (std::map<std::uint32_t, std::string>{{1, "8"}}));
  // The place that frees later has no one left to take it here.
  holder_leaves();
  relay_->tick(port::RelayClock::now());
  EXPECT_TRUE(at_grpc().empty());
  EXPECT_FALSE(relay_->ending()) << relay_->ending();
}

// Two Checks wait, the first one's request still arriving: the second,
// whole, waits behind it however many places free up, and they reach gRPC
// in the order of their streams, one place at a time.
TEST_F(WaitingCallTest, WaitingCallsReachGrpcInTheOrderOfTheirStreams) {
  hold_every_place(1);
  open();
  at_grpc();
  client(h2::frame(h2::kHeaders, h2::kEndHeaders, 1, h2::request_block(kCheck)));
  client(whole_check(3));
  holder_leaves();
  relay_->tick(port::RelayClock::now());
  EXPECT_TRUE(at_grpc().empty());

  client(h2::frame(h2::kData, h2::kEndStream, 1, std::string(5, '\0')));
  EXPECT_EQ(streams_of_blocks(at_grpc()), std::vector<std::uint32_t>{1});
  // gRPC answers the first; its place goes to the second.
  grpc(h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 1, ""));
  relay_->tick(port::RelayClock::now());
  EXPECT_EQ(streams_of_blocks(at_grpc()), std::vector<std::uint32_t>{3});
  EXPECT_FALSE(relay_->ending()) << relay_->ending();
}

// Zero-length DATA frames on waiting calls, four of them on one connection:
// each may send up to the bound counted with frame headers, and the frame
// that goes past it has the call refused (the connection goes on). What
// the relay kept of them is never more than the bound.
TEST_F(WaitingCallTest, WhatAWaitingCallSendsIsBoundedWithItsFrameHeaders) {
  hold_every_place(1);
  shared_.bounds.unpaid_frames_burst = 1e6;
  open();
  at_client();
  const std::vector<std::uint32_t> streams = {1, 3, 5, 7};
  for (auto stream : streams) client(h2::frame(h2::kHeaders, h2::kEndHeaders, stream, h2::request_block(kCheck)));
  const auto empty_frames_within = kWaitingBytes / kFrameHeader;
  for (std::size_t i = 0; i < empty_frames_within; ++i) {
    for (auto stream : streams) client(h2::frame(h2::kData, 0, stream, ""));
  }
  EXPECT_TRUE(at_client().empty());
  EXPECT_FALSE(relay_->ending()) << relay_->ending();
  for (auto stream : streams) client(h2::frame(h2::kData, 0, stream, ""));
  const auto refused = at_client();
  EXPECT_EQ(answers(refused),
            (std::map<std::uint32_t, std::string>{{1, "8"}, {3, "8"}, {5, "8"}, {7, "8"}}));
  EXPECT_EQ(count(refused, h2::kRstStream), streams.size());
  EXPECT_FALSE(relay_->ending()) << relay_->ending();

  // A body that fits when its frame headers are not counted.
  open();
  at_client();
  client(h2::frame(h2::kHeaders, h2::kEndHeaders, 1, h2::request_block(kCheck)));
  client(h2::frame(h2::kData, 0, 1, std::string(kWaitingBytes - kFrameHeader, '\0')));
  EXPECT_TRUE(at_client().empty());
  client(h2::frame(h2::kData, 0, 1, std::string(1, '\0')));
  EXPECT_EQ(answers(at_client()), (std::map<std::uint32_t, std::string>{{1, "8"}}));
  for (const auto& f : at_grpc()) EXPECT_EQ(f.type, h2::kSettings);
}

// Every place held by another peer's arriving Checks. A whole Check on a
// fresh connection takes one once that peer's calls without a token have
// followed one another for longer than the grace, however young the calls
// themselves (reset and reopened at once); it waits while that peer is
// fresh, or has paused for the grace before it opened them.
TEST_F(WaitingCallTest, AWholeRequestTakesThePlaceOfAPeerBusyLongerThanTheGrace) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    milliseconds grace;
    // Nothing: the peer resets and reopens its calls at once; else it
    // resets them, waits this long, and opens new ones.
    std::optional<milliseconds> pause;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"calls renewed past the grace", milliseconds(100), std::nullopt, true},
      {"a peer within the grace", std::chrono::minutes(1), std::nullopt, false},
      {"calls opened after a pause of the grace", milliseconds(300), milliseconds(350), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shared_.bounds.untokened_overall = 4;
    shared_.bounds.untokened_grace = c.grace;
    OtherPeer holder(shared_, 9);
    holder.checks_arriving(1, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::string renew;
    for (std::uint32_t s = 1; s <= 7; s += 2) renew += h2::frame(h2::kRstStream, 0, s, h2::be32(kCancel));
    if (c.pause) {
      holder.client(renew);
      renew.clear();
      std::this_thread::sleep_for(*c.pause);
    }
    for (std::uint32_t s = 9; s <= 15; s += 2) {
      renew += h2::frame(h2::kHeaders, h2::kEndHeaders, s, h2::request_block(kCheck));
    }
    holder.client(renew);
    holder.blocks_passed();
    ASSERT_EQ(shared_.short_calls.held(), 4u);

    OtherPeer fresh(shared_, 10);
    fresh.client(whole_check(1));
    EXPECT_EQ(fresh.blocks_passed(), c.taken ? 1u : 0u);
    EXPECT_FALSE(holder.relay().ending());
  }
}

// A gRPC message of `proto`, not compressed.
std::string grpc_message(std::string_view proto) { return std::string(1, '\0') + h2::be32(static_cast<std::uint32_t>(proto.size())) + std::string(proto); }
// A HealthCheckRequest naming `service`.
std::string named(std::string_view service) { return "\x0a" + std::string(1, static_cast<char>(service.size())) + std::string(service); }

std::string check_with(std::uint32_t stream, std::string_view message) {
  return h2::frame(h2::kHeaders, h2::kEndHeaders, stream, h2::request_block(kCheck)) +
         h2::frame(h2::kData, h2::kEndStream, stream, message);
}

std::string connection_window(std::uint32_t increment) { return h2::frame(h2::kWindowUpdate, 0, 0, h2::be32(increment)); }

// The increments of the connection's WINDOW_UPDATEs among `frames`.
std::vector<std::uint32_t> windows(const std::vector<h2::Frame>& frames) {
  std::vector<std::uint32_t> increments;
  for (const auto& f : frames) {
    if (f.type == h2::kWindowUpdate && f.stream == 0) increments.push_back(h2::u32(f.payload, 0));
  }
  return increments;
}

// Reads what a client reads, its header blocks with one decoder that
// keeps the client's table, whoever encoded them: the serving status each
// answer with a body said, checked to be one gRPC client takes (headers,
// one message, trailers of status 0 that end the stream).
class ClientView {
 public:
  std::map<std::uint32_t, int> read(const std::vector<h2::Frame>& frames) {
    std::map<std::uint32_t, int> said;
    for (const auto& f : frames) {
      if (f.type == h2::kHeaders || f.type == h2::kContinuation) {
        const bool last = (f.flags & h2::kEndHeaders) != 0;
        EXPECT_EQ(decoder_.feed(f.payload, last), last ? HeaderDecoder::Outcome::kDone : HeaderDecoder::Outcome::kMore);
        if (f.type == h2::kHeaders) {
          block_stream_ = f.stream;
          block_ended_stream_ = (f.flags & h2::kEndStream) != 0;
        }
        if (!last) continue;
        blocks_.push_back(decoder_.take());
        auto& answer = answers_[block_stream_];
        if (!answer.message) continue;  // gRPC's, or a trailers-only answer
        EXPECT_TRUE(block_ended_stream_);
        EXPECT_EQ(field(blocks_.back(), "grpc-status"), "0");
        const auto& message = *answer.message;
        EXPECT_EQ(message.size(), 7u);
        if (message.size() == 7 && message.substr(0, 6) == std::string("\0\0\0\0\x02\x08", 6)) {
          said[block_stream_] = message[6];
        } else {
          ADD_FAILURE() << "not a HealthCheckResponse";
        }
      }
      if (f.type == h2::kData) {
        auto& answer = answers_[f.stream];
        EXPECT_FALSE(answer.message) << "a second message";
        if (blocks_.empty()) {
          ADD_FAILURE() << "a message before any headers";
          continue;
        }
        EXPECT_EQ(field(blocks_.back(), ":status"), "200");
        EXPECT_EQ(field(blocks_.back(), "content-type"), "application/grpc");
        EXPECT_FALSE(f.flags & h2::kEndStream);
        answer.message = f.payload;
      }
    }
    return said;
  }
  const std::vector<HeaderList>& blocks() const { return blocks_; }
  HeaderDecoder& decoder() { return decoder_; }

 private:
  struct Answer {
    std::optional<std::string> message;
  };
  HeaderDecoder decoder_{1 << 20};
  std::vector<HeaderList> blocks_;
  std::map<std::uint32_t, Answer> answers_;
  std::uint32_t block_stream_ = 0;
  bool block_ended_stream_ = false;
};

// Every place held; the server's health service says SERVING for the
// member as a whole, NOT_SERVING for selvane.Selvane, and knows no other
// name.
class RelayAnsweredCheckTest : public WaitingCallTest {
 protected:
  RelayAnsweredCheckTest() {
    shared_.health_status = [](std::string_view service) -> std::optional<int> {
      if (service.empty()) return 1;
      if (service == "selvane.Selvane") return 2;
      return std::nullopt;
    };
  }
};

// A Check that finds every place held is answered by the relay while gRPC
// is in the middle of a header block of its own: the answer waits for the
// block's end, its blocks change nothing in the client's table (gRPC's
// reference to its own entry, after them, still reads it), and nothing of
// the Check reaches gRPC.
TEST_F(RelayAnsweredCheckTest, ACheckIsAnsweredBetweenGrpcsBlocksWithoutTouchingTheTable) {
  hold_every_place(1);
  open();
  ClientView view;
  view.read(at_client());
  client(connection_window(1 << 20));
  client(token_call(1));
  EXPECT_EQ(streams_of_blocks(at_grpc()), std::vector<std::uint32_t>{1});
  grpc(h2::frame(h2::kHeaders, h2::kEndHeaders, 1, h2::indexed(8) + h2::indexed_literal("x-entry", "grpc's")));
  grpc(h2::frame(h2::kHeaders, h2::kEndStream, 1, h2::indexed(62)));
  client(check_with(3, grpc_message("")));
  auto frames = at_client();
  for (const auto& f : frames) EXPECT_NE(f.stream, 3u) << "inside gRPC's header block";
  EXPECT_TRUE(view.read(frames).empty());

  grpc(h2::frame(h2::kContinuation, h2::kEndHeaders, 1, h2::indexed(62)));
  EXPECT_EQ(view.read(at_client()), (std::map<std::uint32_t, int>{{3, 1}}));
  client(token_call(5));
  grpc(h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 5, h2::indexed(62)));
  view.read(at_client());
  ASSERT_FALSE(view.blocks().empty());
  EXPECT_EQ(field(view.blocks().back(), "x-entry"), "grpc's");
  for (const auto& block : view.blocks()) {
    for (const auto& [name, value] : block) EXPECT_TRUE(name != "x-entry" || value == "grpc's") << name;
  }
  for (const auto& f : at_grpc()) EXPECT_NE(f.stream, 3u);
  EXPECT_FALSE(relay_->ending()) << relay_->ending();
}

// What the relay's answers take of the client's connection window (7
// bytes each) is kept from the client's next updates before gRPC is told
// of them; a Check is answered while the client's window takes its answer
// and gRPC's view would stay within 1 KiB of it (146 answers), else it
// waits for a place as any other call.
TEST_F(RelayAnsweredCheckTest, WhatTheAnswersTookIsKeptFromTheNextUpdates) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> stream_window;
    int checks;
    int answered;
    std::vector<std::uint32_t> increments;  // the client's, after the Checks
    std::vector<std::uint32_t> to_grpc;
  };
  const std::vector<Case> cases = {
      {"a fresh connection, no window given", std::nullopt, 1, 1, {}, {}},
      {"updates below what was taken", std::nullopt, 2, 2, {5, 9, 100}, {100}},
      {"an update beyond what was taken", std::nullopt, 1, 1, {10}, {3}},
      {"the most gRPC's view may be ahead", std::nullopt, 147, 146, {1022 + 10}, {10}},
      {"a stream window below an answer", 6, 1, 0, {1 << 20}, {1 << 20}},
      {"a stream window of an answer", 7, 1, 1, {1 << 20}, {(1 << 20) - 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    relay_.reset();
    hold_every_place(1);
    open();
    if (c.stream_window) client(h2::frame(h2::kSettings, 0, 0, h2::setting(0x4, *c.stream_window)));
    ClientView view;
    view.read(at_client());
    std::uint32_t stream = 1;
    for (int i = 0; i < c.checks; ++i, stream += 2) client(check_with(stream, grpc_message("")));
    const auto said = view.read(at_client());
    EXPECT_EQ(said.size(), static_cast<std::size_t>(c.answered));
    for (const auto& [s, status] : said) EXPECT_EQ(status, 1) << s;
    for (auto increment : c.increments) client(connection_window(increment));
    const auto frames = at_grpc();
    EXPECT_EQ(windows(frames), c.to_grpc);
    EXPECT_EQ(count(frames, h2::kHeaders), 0u);
    EXPECT_FALSE(relay_->ending()) << relay_->ending();
    // The one left over took the usual path: it waits, and goes on to gRPC
    // once a place frees.
    if (c.answered < c.checks) {
      holder_leaves();
      relay_->tick(port::RelayClock::now());
      EXPECT_EQ(streams_of_blocks(at_grpc()), std::vector<std::uint32_t>{stream - 2});
    }
  }
}

// After an answer, gRPC's view of the client's window is 7 bytes larger
// than the client's until the client's next update: gRPC's DATA beyond the
// client's window is cut at its edge and the rest held back, with every
// frame of gRPC's after it, until the client gives more. The client never
// receives more than its window, and receives all gRPC sent, in order,
// END_STREAM on the last part only. The relay's own frames still go out
// meanwhile.
TEST_F(RelayAnsweredCheckTest, GrpcsDataBeyondTheClientsWindowWaitsForItsNextUpdate) {
  struct Case {
    const char* what;
    std::uint8_t flags;
    std::string payload;        // gRPC's DATA on the admitted call
    std::size_t before_update;  // of it, what the client has before it gives more
    bool held;                  // whether any of it waits for the client's window
  };
  const std::string body(65535, 'b');
  const std::vector<Case> cases = {
      {"a frame that ends the stream, cut at the window's edge", h2::kEndStream, body, 65535 - 7, true},
      {"a padded frame, held whole", 0x8, std::string(1, '\x10') + body.substr(17) + std::string(16, '\0'), 0, true},
      {"a frame within the window", 0, body.substr(7), 65535 - 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    relay_.reset();
    hold_every_place(1);
    open();
    client(token_call(1));
    client(check_with(3, grpc_message("")));
    ClientView view;
    EXPECT_EQ(view.read(at_client()), (std::map<std::uint32_t, int>{{3, 1}}));
    at_grpc();
    grpc(h2::frame(h2::kHeaders, h2::kEndHeaders, 1, h2::indexed(8)));
    grpc(h2::frame(h2::kData, c.flags, 1, c.payload));
    const bool ends = (c.flags & h2::kEndStream) != 0;
    if (!ends) grpc(h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 1, h2::indexed(8)));
    grpc(h2::frame(h2::kPing, 0, 0, std::string(8, 'p')));

    std::string received;
    std::vector<h2::Frame> data;
    std::vector<std::string> pings;
    std::size_t trailers = 0;
    const auto look = [&] {
      for (auto& f : at_client()) {
        if (f.type == h2::kData) {
          EXPECT_EQ(trailers, 0u) << "DATA after the trailers";
          received += f.payload;
          data.push_back(f);
        }
        if (f.type == h2::kHeaders && f.stream == 1 && (f.flags & h2::kEndStream)) ++trailers;
        if (f.type == h2::kPing) pings.push_back(f.payload);
      }
    };
    look();
    // What the client sends once it read them.
    client(h2::frame(h2::kPing, 0, 0, std::string(8, 'c')));
    look();
    EXPECT_EQ(received.size(), c.before_update);
    EXPECT_EQ(trailers, c.held || ends ? 0u : 1u);
    // The relay's answer to the client's PING went out; gRPC's waits
    // behind its DATA.
    ASSERT_EQ(pings.size(), c.held ? 1u : 2u);
    EXPECT_EQ(pings.back(), std::string(8, 'c'));
    // The client gives 3 bytes, then 100: what the answer took is kept
    // from gRPC first.
    client(connection_window(3));
    client(connection_window(100));
    look();
    EXPECT_EQ(windows(at_grpc()), std::vector<std::uint32_t>{96});
    EXPECT_EQ(received, c.payload);
    EXPECT_EQ(trailers, ends ? 0u : 1u);
    EXPECT_EQ(pings.size(), 2u);
    ASSERT_FALSE(data.empty());
    for (std::size_t i = 0; i + 1 < data.size(); ++i) EXPECT_FALSE(data[i].flags & h2::kEndStream) << i;
    EXPECT_EQ(data.back().flags & h2::kEndStream, c.flags & h2::kEndStream);
    EXPECT_FALSE(relay_->ending()) << relay_->ending();
  }
}

// What a Check asks, as the relay reads it: only a request a client writes
// for a service the server knows is answered here; any other waits for a
// place, and gRPC's health service answers it.
TEST_F(RelayAnsweredCheckTest, OnlyAWellFormedCheckOfAKnownServiceIsAnswered) {
  const auto get_block = h2::literal(":method", "GET") + h2::literal(":scheme", "http") + h2::literal(":path", kCheck) +
                         h2::literal(":authority", "127.0.0.1") + h2::literal("content-type", "application/grpc");
  struct Case {
    const char* what;
    std::string frames;  // on stream 1
    std::optional<int> said;
  };
  const std::vector<Case> cases = {
      {"an empty request", check_with(1, grpc_message("")), 1},
      {"the empty name", check_with(1, grpc_message(named(""))), 1},
      {"a service not serving", check_with(1, grpc_message(named("selvane.Selvane"))), 2},
      {"a name not known", check_with(1, grpc_message(named("other"))), std::nullopt},
      {"a compressed message", check_with(1, "\x01" + grpc_message("").substr(1)), std::nullopt},
      {"a length longer than the body", check_with(1, std::string("\0\0\0\0\x02\x0a\x00", 7).substr(0, 6)), std::nullopt},
      {"two messages", check_with(1, grpc_message("") + grpc_message("")), std::nullopt},
      {"another field", check_with(1, grpc_message("\x10\x01")), std::nullopt},
      {"a name longer than its bytes", check_with(1, grpc_message("\x0a\x05" "ab")), std::nullopt},
      {"a GET", h2::frame(h2::kHeaders, h2::kEndHeaders, 1, get_block) + h2::frame(h2::kData, h2::kEndStream, 1, grpc_message("")),
       std::nullopt},
      {"the request over two frames",
       h2::frame(h2::kHeaders, h2::kEndHeaders, 1, h2::request_block(kCheck)) + h2::frame(h2::kData, 0, 1, std::string(2, '\0')) +
           h2::frame(h2::kData, h2::kEndStream, 1, std::string(3, '\0')),
       1},
      {"a padded frame",
       h2::frame(h2::kHeaders, h2::kEndHeaders, 1, h2::request_block(kCheck)) +
           h2::frame(h2::kData, h2::kEndStream | 0x8, 1, "\x03" + grpc_message("") + "xyz"),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    relay_.reset();
    hold_every_place(1);
    open();
    client(connection_window(1 << 20));
    ClientView view;
    const auto said = view.read(at_client());
    client(c.frames);
    const auto answered = view.read(at_client());
    if (c.said) {
      EXPECT_EQ(answered, (std::map<std::uint32_t, int>{{1, *c.said}}));
    } else {
      EXPECT_TRUE(answered.empty());
      holder_leaves();
      relay_->tick(port::RelayClock::now());
      EXPECT_EQ(streams_of_blocks(at_grpc()), std::vector<std::uint32_t>{1});
    }
    EXPECT_FALSE(relay_->ending()) << relay_->ending();
  }
}

// A Check the relay answers costs no place, but its header block is paid
// from the connection's budget as any other: past it, the connection ends.
TEST_F(RelayAnsweredCheckTest, AnsweredChecksArePaidFromTheHeaderBudget) {
  hold_every_place(1);
  shared_.bounds.unpaid_header_blocks_burst = 3;
  shared_.bounds.unpaid_header_blocks_per_second = 0.001;
  open();
  client(connection_window(1 << 20));
  ClientView view;
  view.read(at_client());
  for (std::uint32_t stream = 1; stream <= 5; stream += 2) client(check_with(stream, grpc_message("")));
  EXPECT_EQ(view.read(at_client()).size(), 3u);
  EXPECT_FALSE(relay_->ending()) << relay_->ending();
  client(check_with(7, grpc_message("")));
  EXPECT_EQ(goaway_code(at_client()), kEnhanceYourCalm);
}

// The status the relay answers with is the health service's: a name set
// serving or not, nothing for a name never set, and NOT_SERVING for every
// name once the server shuts down.
TEST(HealthServiceStatusTest, WhatTheRelayIsToldFollowsTheService) {
  detail::HealthService health(1 << 20);
  health.set_serving("selvane.Selvane", true);
  health.set_serving("other", false);
  EXPECT_EQ(health.serving_status(""), 1);
  EXPECT_EQ(health.serving_status("selvane.Selvane"), 1);
  EXPECT_EQ(health.serving_status("other"), 2);
  EXPECT_EQ(health.serving_status("unknown"), std::nullopt);
  health.shut_down();
  EXPECT_EQ(health.serving_status(""), 2);
  EXPECT_EQ(health.serving_status("selvane.Selvane"), 2);
}

}  // namespace
}  // namespace selvane::rpc::testing
