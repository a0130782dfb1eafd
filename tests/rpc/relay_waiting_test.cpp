// Short calls without a token that find every place held, played byte by
// byte: what such a call may keep while it waits, the order in which a
// connection's calls reach gRPC, and whose place a whole request takes.
#include <gmock/gmock.h>

#include <map>
#include <optional>
#include <thread>

#include "relay_connection_fixture.h"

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

}  // namespace
}  // namespace selvane::rpc::testing
