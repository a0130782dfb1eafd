// A wallet of many small pegins: every session the coordinator builds is
// one every member signs and Bitcoin Core relays. A request that needs more
// pegins than one session may spend takes no place while newer ones are
// paid; the sessions paying the newer ones spend into their change as many
// of the pegins outside one session's reach as their requests bear (each
// within twice what its payment costs alone), until the large request fits
// one session and is paid. Pegins of a few hundred satoshis beside
// ordinary ones are no gain to a request, and do not stop consolidation. A
// staircase of crowds of requests, each dust in a window of its own,
// strands no requests that one session pays together.
//
// Against Bitcoin Core with three members; after each session the members
// are compared whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "e2e/federation_e2e.h"
#include "wallet/session_terms.h"

namespace selvane::signing_e2e {
namespace {

using database::PegoutRequest;

constexpr std::size_t kPegins = 1'800;
constexpr std::uint64_t kPeginValue = 20'000;

class FragmentedWalletTest : public FederationE2eTest {
 protected:
  // One session on member 0 paying exactly `expected`, broadcast, mined and
  // finalized on every member.
  void pay(std::uint8_t session, const std::vector<PegoutRequest>& expected) {
    const wallet::WalletValues before = wallet_values(0);
    const Signed paid = sign_session(session_id(session), checkpoint());
    ASSERT_FALSE(paid.to_sign.empty()) << "session " << int{session} << " was not signed";
    EXPECT_EQ(ids_paid(paid.finalized), ids_of(expected)) << "session " << int{session};
    EXPECT_FALSE(wallet::exceeded_session_limit(paid.finalized)) << "session " << int{session};
    EXPECT_FALSE(charge_exceeded(paid.finalized, before)) << "session " << int{session};
    mine_blocks(1 + kDepth);
    meet(every_member());
    EXPECT_EQ(confirmations(paid.tx), static_cast<int>(1 + kDepth)) << "session " << int{session};
  }
};

// R needs 1,750 of the pegins: more than a session spends. A request of
// 5,000 sat arrives before each session; each session pays it and spends
// into its change the pegins outside one session's reach that its share
// bears within twice its lone cost (two at 10 sat/vB). R is paid in the
// end, every small request once, the members in step. The same with 2,000
// pegins of 600 sat beside the others: they take no extra place.
class StreamOfSmallRequestsTest : public FragmentedWalletTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(StreamOfSmallRequestsTest, ARequestBeyondOneSessionIsPaidInTheEnd) {
  std::vector<std::uint64_t> values(kPegins, kPeginValue);
  values.insert(values.end(), GetParam(), 600);
  ConsensusCheckpointRequest first = many_pegins(values);
  const PegoutRequest large = own_pegout(0x30, 35'000'000);
  add_pegouts(first, {large});
  report_checkpoint(checkpoint(), first);
  expect_pending_everywhere({large}, "the large request arrived");

  std::vector<PegoutRequest> requests = {large};
  std::set<std::string> paid;
  std::uint8_t session = 0;
  while (!paid.contains(field(large.id.to_bytes())) && session < 12) {
    const PegoutRequest small = own_pegout(static_cast<std::uint8_t>(0x40 + session), 5'000);
    requests.push_back(small);
    meet(every_member(), {small});
    const wallet::WalletValues before = wallet_values(0);
    const Signed signed_ = sign_session(session_id(++session), checkpoint());
    ASSERT_FALSE(signed_.to_sign.empty()) << "session " << int{session} << " was not signed";
    EXPECT_FALSE(wallet::exceeded_session_limit(signed_.finalized)) << "session " << int{session};
    const auto charged = charge_exceeded(signed_.finalized, before);
    EXPECT_FALSE(charged) << "session " << int{session} << ": " << charged->display();
    for (const auto& input : signed_.finalized.inputs)
      EXPECT_GT(input.witness_utxo->value.to_sat(), 600u) << "session " << int{session} << " spends a tiny pegin";
    for (const auto& id : pegout_ids_paid(signed_.finalized)) {
      EXPECT_TRUE(paid.insert(field(id.to_bytes())).second) << "paid twice, session " << int{session};
    }
    mine_blocks(1 + kDepth);
    meet(every_member());
    expect_agreement("session " + std::to_string(session));
  }
  ASSERT_TRUE(paid.contains(field(large.id.to_bytes()))) << "the large request is still pending";
  RecordProperty("large_request_paid_in_session", int{session});
  std::cout << "[ the large request was paid in session " << int{session} << " ]\n";
  // A small request left out of the large one's session is paid by the next.
  if (paid.size() < requests.size()) pay(++session, {requests.back()});
  expect_finalized_everywhere(requests, "every request paid");
  expect_paid_once(requests);
  expect_settled("every request paid");
  expect_agreement("every request paid");
}

INSTANTIATE_TEST_SUITE_P(TinyPeginsBeside, StreamOfSmallRequestsTest, ::testing::Values(0u, 2'000u),
                         [](const auto& info) { return "tiny_" + std::to_string(info.param); });

// 300 pegins of 20,000 sat and 800 of 600 sat: a request of 250,000 sat is
// paid from 13 of the ordinary pegins, its fee what it would be without
// the small ones.
TEST_F(FragmentedWalletTest, TinyPeginsAreNoGainToARequest) {
  std::vector<std::uint64_t> values;
  for (std::size_t i = 0; i < 1'100; ++i) values.push_back(i % 11 < 3 ? 20'000 : 600);
  ConsensusCheckpointRequest first = many_pegins(values);
  const PegoutRequest request = own_pegout(0x50, 250'000);
  add_pegouts(first, {request});
  report_checkpoint(checkpoint(), first);

  const Signed signed_ = sign_session(session_id(0x01), checkpoint());
  ASSERT_FALSE(signed_.to_sign.empty()) << "the session was not signed";
  ASSERT_EQ(signed_.finalized.inputs.size(), 13u);
  for (const auto& input : signed_.finalized.inputs) EXPECT_EQ(input.witness_utxo->value.to_sat(), kPeginValue);
  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere({request}, "the request paid");
  expect_settled("the request paid");
  expect_agreement("the request paid");
}

// A staircase of crowds: 17 steps of 500 requests to version-1 witness
// programs of 4, 6, ..., 36 bytes, each step just dust after the share of a
// session paying it alone (one input, its 500 outputs and the change), so
// that each passes the share of the step before; then 50 requests of 1,000
// sat, which no session pays alone but one pays together. GetPsbt never
// answers NoViableOutputs while the 50 wait: its first session pays them
// together, and every member signs it.
TEST_F(FragmentedWalletTest, AStaircaseOfCrowdsStrandsNoRequestsPayableTogether) {
  ConsensusCheckpointRequest first = many_pegins(std::vector<std::uint64_t>{100'000'000});
  const std::uint64_t rate = service::testing::ServiceSetup{}.fall_back_fee_rate;
  const std::uint64_t change_weight = wallet::output_weight(change_script());
  std::vector<PegoutRequest> crowd;
  const auto now = static_cast<std::uint64_t>(service::testing::unix_now());
  for (std::size_t step = 0; step < 17; ++step) {
    bitcoin::Bytes script(4 + 2 * step, static_cast<std::uint8_t>(0x80 + step));
    script[0] = 0x51;
    script[1] = static_cast<std::uint8_t>(script.size() - 2);
    const std::uint64_t outputs = wallet::kMaxPegoutsPerSession * wallet::output_weight(bitcoin::Script(script));
    const std::uint64_t weight =
        wallet::session_weight({1, wallet::kMaxPegoutsPerSession + 1, outputs + change_weight});
    const std::uint64_t share = wallet::equal_fee_share(*wallet::fee_for_weight(rate, weight),
                                                        wallet::kMaxPegoutsPerSession);
    const std::uint64_t value = share - 1 + wallet::dust_threshold(script);
    for (std::uint32_t i = 0; i < wallet::kMaxPegoutsPerSession; ++i) {
      PegoutRequest r;
      r.id.tx_hash.fill(static_cast<std::uint8_t>(0xc0 + step));
      r.id.index = i;
      r.spk = script;
      r.value = value;
      r.korvane_height = 1'000 + step;
      r.timestamp = now;
      crowd.push_back(std::move(r));
    }
  }
  std::vector<PegoutRequest> together;
  for (std::uint8_t tag = 0; tag < 50; ++tag) {
    PegoutRequest r = own_pegout(static_cast<std::uint8_t>(0x60 + tag), 1'000);
    r.korvane_height = 2'000;
    together.push_back(std::move(r));
  }
  add_pegouts(first, crowd);
  add_pegouts(first, together);
  report_checkpoint(checkpoint(), first);
  ASSERT_EQ(pending(0), crowd.size() + together.size());

  const wallet::WalletValues before = wallet_values(0);
  const Signed signed_ = sign_session(session_id(0x01), checkpoint());
  ASSERT_FALSE(signed_.to_sign.empty()) << "GetPsbt found nothing to pay";
  EXPECT_EQ(ids_paid(signed_.finalized), ids_of(together));
  EXPECT_FALSE(charge_exceeded(signed_.finalized, before));
  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere(together, "the 50 paid together");
  expect_paid_once(together);
  expect_agreement("the 50 paid together");
}

}  // namespace
}  // namespace selvane::signing_e2e
