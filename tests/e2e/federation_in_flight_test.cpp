// Transactions in flight: signed and not yet confirmed, withheld by whoever
// relays them, or confirmed on some members before the others meet the
// block. A request's lone cost (what its share is bounded by) is priced from
// the wallet as it stands once every signed transaction confirms, by the
// builder and by every signer alike: a relayer cannot charge a request for
// small pegins while the change that pays it cheaply is in flight, and the
// builder lets such a request wait for that change. A replacement of
// withheld payments spends the fewest inputs that conflict with all of
// them, so no number of them keeps any request unpaid. GetPsbt never hands
// out a session its own validation refuses: with nothing payable it says so.
//
// Against Bitcoin Core with three members (threshold 2) at the fall-back
// rate of 10 sat/vB; after each scenario the members are compared whole.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "e2e/federation_e2e.h"

namespace selvane::signing_e2e {
namespace {

using database::PegoutRequest;

class InFlightTest : public FederationE2eTest {
 protected:
  // GetPsbt on member 0 at `checkpoint_hash` builds nothing, saying that
  // nothing is payable (never a failure of its own validation).
  void expect_nothing_payable(const util::SessionId& session, const std::string& checkpoint_hash,
                              const std::string& when) {
    std::string psbt;
    const grpc::Status built = get_psbt(0, session, checkpoint_hash, &psbt);
    EXPECT_FALSE(built.ok()) << when << ": GetPsbt built a session paying "
                             << ::testing::PrintToString(names_of(ids_paid(parsed(psbt)))) << " from "
                             << (built.ok() ? parsed(psbt).inputs.size() : 0u) << " inputs";
    if (built.ok()) return;
    EXPECT_EQ(built.error_code(), grpc::StatusCode::INTERNAL) << when;
    EXPECT_EQ(built.error_message(), kNothingPayable) << when;
  }
};

// ---- withheld payments of one request ------------------------------------

struct WithheldCase {
  const char* name;
  std::size_t payments;
};

void PrintTo(const WithheldCase& c, std::ostream* os) { *os << c.name; }

class WithheldPaymentsTest : public InFlightTest, public ::testing::WithParamInterface<WithheldCase> {};

// A relayer has every member sign k payments of A (100,000 sat), each from
// its own pegin of 20,000 sat beside the wallet's UTXO of 60,000,000 sat
// (so that any two conflict), and broadcasts none. Once a checkpoint is
// younger than them, every member releases them and holds A pending again,
// still tracking all k. The next session pays A from the large UTXO alone:
// one input that every withheld payment spends. Two honest requests
// arriving after it are paid too; each request once, the members settled
// and in step.
TEST_P(WithheldPaymentsTest, KeepNoRequestUnpaid) {
  const std::size_t k = GetParam().payments;
  const PegoutRequest a = own_pegout(0x11, 100'000);
  const auto large = large_beside(k, 20'000, a);
  ASSERT_TRUE(large);
  const auto pegins = utxos_of(20'000);
  ASSERT_EQ(pegins.size(), k);
  for (std::size_t i = 0; i < k; ++i) {
    // The pegin first: the first input of each is its own.
    const auto withheld = signed_and_withheld(session_id(static_cast<std::uint8_t>(0x80 + i)),
                                              session_spending({pegins[i], *large}, {a}));
    ASSERT_TRUE(withheld) << "payment " << i + 1 << " of A";
  }
  for (std::size_t n = 0; n < kMembers; ++n) EXPECT_EQ(tracked(n), k) << "member " << n;

  mine_after_signing(1 + kDepth);
  meet(every_member());
  expect_pending_everywhere({a}, "the withheld payments released");
  for (std::size_t n = 0; n < kMembers; ++n) EXPECT_EQ(tracked(n), k) << "member " << n << " still tracks them";
  expect_agreement("the withheld payments released");

  std::set<std::string> paid;
  const std::vector<Signed> a_paid = pay(0x01, 1, {a}, paid);
  ASSERT_EQ(a_paid.size(), 1u);
  ASSERT_EQ(a_paid[0].tx.inputs.size(), 1u) << "A's payment spends one input to conflict with all k";
  EXPECT_EQ(a_paid[0].tx.inputs[0].previous_output.display(), large->outpoint.display());

  const std::vector<PegoutRequest> honest = {own_pegout(0x21, 250'000), own_pegout(0x22, 40'000)};
  mine_blocks(1);
  meet(every_member(), honest);
  pay(0x02, 3, honest, paid);

  const std::vector<PegoutRequest> requests = {a, honest[0], honest[1]};
  EXPECT_EQ(names_of(paid), names_of(ids_of(requests)));
  expect_finalized_everywhere(requests, "every request paid");
  expect_paid_once(requests);
  expect_settled("every request paid");
  expect_agreement("every request paid");
}

INSTANTIATE_TEST_SUITE_P(InFlight, WithheldPaymentsTest,
                         ::testing::Values(WithheldCase{"one", 1}, WithheldCase{"three", 3},
                                           WithheldCase{"thirty", 30}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the change of a payment in flight -----------------------------------

// A session paying A (100,000 sat) from the wallet's UTXO of 60,000,000 sat
// is signed by every member and withheld; B (100,000 sat) arrives. Once A's
// payment confirms, its change pays B alone from one input: 1,571 sat at
// the highest rate a member signs. A relayer's PSBT paying B from 101 of the
// wallet's pegins of 2,000 sat, a share a wallet of those pegins alone
// allows, is refused by every member in round 1 and in round 2, and the
// builder does not pay B from them either: B waits. Once A's payment is
// released, the builder pays A, conflicting with the withheld payment, and
// B; each once, the members settled and in step.
TEST_F(InFlightTest, ARequestIsPricedFromTheChangeOfAPaymentInFlight) {
  const PegoutRequest a = own_pegout(0x11, 100'000);
  const auto large = large_beside(110, 2'000, a);
  ASSERT_TRUE(large);
  const auto small = utxos_of(2'000);
  ASSERT_EQ(small.size(), 110u);
  const std::string a_package = sign_only(session_id(0x01), checkpoint());
  ASSERT_FALSE(a_package.empty());
  const bitcoin::Transaction withheld = parsed(a_package).unsigned_tx;
  ASSERT_EQ(withheld.inputs.size(), 1u);
  ASSERT_EQ(withheld.inputs[0].previous_output.display(), large->outpoint.display());

  const PegoutRequest b = own_pegout(0x12, 100'000);
  mine_blocks(1);
  meet(every_member(), {b});
  expect_pending_everywhere({b}, "A's payment withheld, B arrived");

  // B paid alone from one UTXO: one key-path input, B's output and the
  // change, 4 × (4 + 1 + 41 + 1 + 2 × 43 + 4) + 2 + 66 = 616 weight units
  // once signed; at 10 sat/vB and the members' margin, 1,571 sat.
  const std::uint64_t alone = wallet::session_weight(
      {1, 2, wallet::output_weight(bitcoin::Script(b.spk)) + wallet::output_weight(change_script())});
  ASSERT_EQ(alone, 616u);
  ASSERT_EQ(wallet::fee_for_weight(lone_rate(), alone), 1'571u);

  const bitcoin::Psbt padded = session_spending({small.begin(), small.begin() + 101}, {b});
  ASSERT_EQ(padded.inputs.size(), 101u);
  const std::uint64_t share = b.value - padded.unsigned_tx.outputs[output_paying(padded, b.spk)].value.to_sat();
  const auto from_pegins = wallet::lone_cost(wallet::WalletValues(std::vector<std::uint64_t>(small.size(), 2'000)),
                                             b.value, bitcoin::Script(b.spk), lone_rate(), change_script());
  ASSERT_TRUE(from_pegins);
  ASSERT_LE(share, 2 * *from_pegins) << "a share a wallet of the small pegins alone allows";
  refused_by_every_member(session_id(0x02), padded, charged(b, share, 1'571));
  expect_pending_everywhere({b}, "the padded PSBT refused");
  for (std::size_t n = 0; n < kMembers; ++n) EXPECT_EQ(tracked(n), 1u) << "member " << n;

  expect_nothing_payable(session_id(0x03), checkpoint(), "A's payment in flight");

  mine_after_signing(1 + kDepth);
  meet(every_member());
  expect_pending_everywhere({a, b}, "A's payment released");

  std::set<std::string> paid;
  const std::vector<Signed> sessions = pay(0x04, 3, {a, b}, paid);
  const Signed* a_paid = paying(sessions, a);
  ASSERT_NE(a_paid, nullptr);
  EXPECT_TRUE(spends_an_input_of(a_paid->tx, withheld)) << "A's payment must conflict with the withheld one";
  expect_finalized_everywhere({a, b}, "A and B paid");
  expect_paid_once({a, b});
  expect_settled("A and B paid");
  expect_agreement("A and B paid");
}

// ---- signers a checkpoint ahead of the coordinator -----------------------

// Session 1 pays P (2,000,000 sat) from the pegin of 10,000,000 sat beside
// 20 of 20,000. Members 1 and 2 meet the checkpoint that finalizes it and
// hold its change; the coordinator has not met it and still tracks session
// 1. Q (100,000 sat) arrived before. The coordinator's session for Q, at the
// checkpoint it met, is one every member signs, or it builds none and pays
// Q once it meets the others' checkpoint. Q is paid once, the members end
// settled and in step.
TEST_F(InFlightTest, SignersACheckpointAheadOfTheCoordinatorSignItsSession) {
  std::vector<std::uint64_t> values(21, 20'000);
  values[0] = 10'000'000;
  ConsensusCheckpointRequest first = keys_and_pegins(values);
  const PegoutRequest p = own_pegout(0x11, 2'000'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first);

  const Signed one = sign_session(session_id(0x01), checkpoint());
  ASSERT_FALSE(one.to_sign.empty());
  ASSERT_EQ(one.finalized.inputs.size(), 1u);
  ASSERT_EQ(one.finalized.inputs[0].witness_utxo->value.to_sat(), 10'000'000u) << "session 1 spends the large pegin";

  const PegoutRequest q = own_pegout(0x12, 100'000);
  mine_blocks(1);
  const std::string coordinators = checkpoint();  // below session 1's block
  meet(every_member(), {q});
  mine_blocks(kDepth);
  meet({1, 2});
  EXPECT_EQ(tracked(0), 1u) << "the coordinator still tracks session 1";
  for (const std::size_t n : {1u, 2u}) {
    EXPECT_EQ(tracked(n), 0u) << "member " << n << " finalized session 1";
    EXPECT_EQ(names_of(finalized_ids(n)), names_of(ids_of({p}))) << "member " << n;
  }
  expect_pending_everywhere({q}, "members 1 and 2 a checkpoint ahead");

  std::string psbt;
  const grpc::Status built = get_psbt(0, session_id(0x02), coordinators, &psbt);
  if (built.ok()) {
    EXPECT_EQ(ids_paid(parsed(psbt)), ids_of({q}));
    const Rounds rounds = run_rounds(0, session_id(0x02), psbt);
    ASSERT_EQ(rounds.signed_by, every_member()) << "the coordinator's session for Q, built a checkpoint behind, "
                                                << "from " << parsed(psbt).inputs.size() << " inputs:\n"
                                                << rounds.refusals;
    const grpc::Status broadcast = finalize_signing(session_id(0x02), 0);
    ASSERT_TRUE(broadcast.ok()) << status_text(broadcast);
  } else {
    EXPECT_EQ(built.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(built.error_message(), kNothingPayable);
    meet({0});
    const Signed two = sign_session(session_id(0x03), checkpoint());
    ASSERT_FALSE(two.to_sign.empty()) << "Q is not paid once the coordinator met the checkpoint";
    EXPECT_EQ(ids_paid(two.finalized), ids_of({q}));
  }
  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere({p, q}, "Q paid");
  expect_paid_once({p, q});
  expect_settled("Q paid");
  expect_agreement("Q paid");
}

// ---- pegins worth little more than their inputs' fee ----------------------

struct TinyPeginsCase {
  const char* name;
  bool older;  // with an older request of 500,000 sat
};

void PrintTo(const TinyPeginsCase& c, std::ostream* os) { *os << c.name; }

class TinyPeginsTest : public InFlightTest, public ::testing::WithParamInterface<TinyPeginsCase> {};

// 600 pegins of 1,000 sat: at 10 sat/vB each is worth 425 sat beyond its
// input's fee of 575. Every session paying the three requests of 5,000 sat
// from them would pay more in fees than it pays out; so would one paying
// the older request of 500,000 sat (which the pegins hold), alone or beside
// them. GetPsbt answers that nothing is payable. Three pegins of 20,000 sat
// then arrive: the builder pays the three requests, each once, and the older
// one, still paying more in fees than out, waits; GetPsbt says so again.
TEST_P(TinyPeginsTest, NothingPayableIsWhatGetPsbtAnswersAndLargerPeginsPayTheSmallRequests) {
  std::vector<std::uint64_t> values(600, 1'000);
  values.insert(values.end(), 3, 20'000);
  const ConsensusCheckpointRequest all = many_pegins(values);
  ConsensusCheckpointRequest first = all;
  first.mutable_pegins()->DeleteSubrange(600, 3);
  ConsensusCheckpointRequest larger;
  for (int i = 600; i < all.pegins_size(); ++i) *larger.add_pegins() = all.pegins(i);

  const PegoutRequest older = own_pegout(0x30, 500'000);
  const std::vector<PegoutRequest> small = {own_pegout(0x31, 5'000), own_pegout(0x32, 5'000),
                                            own_pegout(0x33, 5'000)};
  std::vector<PegoutRequest> requests = small;
  if (GetParam().older) requests.insert(requests.begin(), older);
  add_pegouts(first, requests);
  report_checkpoint(checkpoint(), first);
  expect_pending_everywhere(requests, "the requests arrived");
  ASSERT_EQ(utxos_of(1'000).size(), 600u);

  expect_nothing_payable(session_id(0x01), checkpoint(), "only pegins of 1,000 sat");
  expect_pending_everywhere(requests, "nothing payable");

  mine_blocks(1);
  report_checkpoint(checkpoint(), larger);
  ASSERT_EQ(utxos_of(20'000).size(), 3u);
  std::set<std::string> paid;
  pay(0x02, 3, small, paid);
  EXPECT_EQ(names_of(paid), names_of(ids_of(small)));
  expect_finalized_everywhere(small, "the small requests paid");
  expect_paid_once(small);
  if (GetParam().older) {
    expect_pending_everywhere({older}, "the small requests paid");
    expect_nothing_payable(session_id(0x10), checkpoint(), "the older request alone");
  } else {
    expect_settled("the small requests paid");
  }
  expect_agreement("the small requests paid");
}

INSTANTIATE_TEST_SUITE_P(InFlight, TinyPeginsTest,
                         ::testing::Values(TinyPeginsCase{"small_requests", false},
                                           TinyPeginsCase{"behind_an_older_large_one", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a fee as large as the payout ------------------------------------------

struct PayoutEdgeCase {
  const char* name;
  std::size_t requests;  // as many pegins, each of the requests' value
  std::uint64_t value;
  bool payable;
};

void PrintTo(const PayoutEdgeCase& c, std::ostream* os) { *os << c.name; }

class PayoutEdgeTest : public InFlightTest, public ::testing::WithParamInterface<PayoutEdgeCase> {};

// n pegins of R sat and n requests of R: a session paying them all spends
// every pegin and keeps no change; at 10 sat/vB its fee is 105 + 1,005 n
// sat, ⌈fee / n⌉ of it off each request. A request of 2,220 sat alone pays
// a fee of 1,110 and pays out as much, the most a session may pay in fees;
// one of 2,219 would pay out 1,109. Ten of 2,032 (shares of 1,016) pay out
// 10,160, their fee; ten of 2,031 pay out 10 sat less, and no fewer of them
// fare better. GetPsbt pays those at the edge in one session and says that
// nothing is payable for the others.
TEST_P(PayoutEdgeTest, ASessionPaysAtMostWhatItPaysOutInFees) {
  const PayoutEdgeCase& c = GetParam();
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>(c.requests, c.value));
  std::vector<PegoutRequest> requests;
  for (std::size_t i = 0; i < c.requests; ++i)
    requests.push_back(own_pegout(static_cast<std::uint8_t>(0x40 + i), c.value));
  add_pegouts(first, requests);
  report_checkpoint(checkpoint(), first);

  if (!c.payable) {
    expect_nothing_payable(session_id(0x01), checkpoint(), c.name);
    expect_pending_everywhere(requests, "nothing payable");
    expect_agreement("nothing payable");
    return;
  }
  const Signed s = sign_session(session_id(0x01), checkpoint());
  ASSERT_FALSE(s.to_sign.empty());
  EXPECT_EQ(ids_paid(s.finalized), ids_of(requests));
  ASSERT_EQ(s.tx.inputs.size(), c.requests);
  std::uint64_t paid_out = 0;
  for (const auto& out : s.tx.outputs) paid_out += out.value.to_sat();
  EXPECT_EQ(c.requests * c.value - paid_out, paid_out) << "the fee is what the session pays out";
  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere(requests, "paid at the edge");
  expect_paid_once(requests);
  expect_settled("paid at the edge");
  expect_agreement("paid at the edge");
}

INSTANTIATE_TEST_SUITE_P(InFlight, PayoutEdgeTest,
                         ::testing::Values(PayoutEdgeCase{"alone_at_the_edge", 1, 2'220, true},
                                           PayoutEdgeCase{"alone_past_it", 1, 2'219, false},
                                           PayoutEdgeCase{"ten_at_the_edge", 10, 2'032, true},
                                           PayoutEdgeCase{"ten_past_it", 10, 2'031, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace selvane::signing_e2e
