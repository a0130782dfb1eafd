// Every member learns every payment of the federation, whether or not it
// signed it: a member whose chain node brings it a pegout late, one that was
// offline for a whole session, and a coordinator whose broadcast the node
// refused all end with the signers' wallet. And the signers sign nothing
// that could lock a pegout or a coin for good: a session spending the change
// of a transaction that is not confirmed yet, or one that pays no pegout.
//
// After each step the members are compared whole: pending and finalized
// pegouts, tracked transactions, UTXOs and wallet-state commitment.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e/federation_e2e.h"

namespace selvane::signing_e2e {
namespace {

using database::PegoutRequest;

class AbsentMemberTest : public FederationE2eTest {
 protected:
  static wallet::SpendableUtxo spendable(const database::Utxo& utxo) {
    return {utxo.outpoint, utxo.output, utxo.eth_address};
  }

  // The output of `tx` back to the federation, as an input to spend.
  wallet::SpendableUtxo change_of(const bitcoin::Transaction& tx) const {
    const bitcoin::Script change = change_script();
    for (std::uint32_t vout = 0; vout < tx.outputs.size(); ++vout) {
      if (tx.outputs[vout].script_pubkey == change) return {{tx.txid(), vout}, tx.outputs[vout], std::nullopt};
    }
    ADD_FAILURE() << "transaction " << tx.txid().to_display_hex() << " has no change output";
    return {};
  }

  // The members whose round 1 commits to `package` (each aborted then):
  // the signers' own verdict, before any coordinator's.
  Members committing_to(const util::SessionId& session, const std::string& package) {
    Members committed;
    for (std::size_t n = 0; n < kMembers; ++n) {
      SigningPackage commitments;
      if (!round1(n, session, package, &commitments).ok()) continue;
      committed.push_back(n);
      abort_signing(n);
    }
    return committed;
  }

  // Pegout `fresh` reaches every member with a new block; a session that
  // member `c` coordinates pays it alone, every member signs, and the block
  // holding it is finalized on every member.
  void pay_next(std::size_t c, const PegoutRequest& fresh) {
    mine_blocks(1);
    meet(every_member(), {fresh});
    const Signed s = sign_session(session_id(fresh.spk.back()), checkpoint(), c);
    ASSERT_FALSE(s.to_sign.empty()) << "the session of member " << c << " paying "
                                    << name_of(field(fresh.id.to_bytes()));
    EXPECT_EQ(names_of(ids_paid(s.finalized)), names_of(ids_of({fresh})))
        << "the session of member " << c << " pays the new pegout and nothing paid before";
    mine_blocks(1 + kDepth);
    meet(every_member());
  }
};

// When member 2's chain node brings it the checkpoint that reports pegout P,
// which members 0 and 1 met before their session paying P.
enum class Late {
  BetweenTheRounds,  // after it refused round 1, before it is handed the package to sign
  AfterTheBlock,     // after the session's block was mined, before it is finalized
  AfterFinalizing,   // after it finalized that block itself
};

std::string late_name(const ::testing::TestParamInfo<Late>& info) {
  switch (info.param) {
    case Late::BetweenTheRounds: return "BetweenTheRounds";
    case Late::AfterTheBlock: return "AfterTheBlock";
    case Late::AfterFinalizing: return "AfterFinalizing";
  }
  return "Unknown";
}

class LateSignerTest : public AbsentMemberTest, public ::testing::WithParamInterface<Late> {};

// Member 2 refuses round 1 ("missing psbt pegout") and is handed the
// package to sign without nonces of its own: it refuses again, and keeps
// the session's PSBT as a hint only (it tracks nothing). However late
// it meets P, it ends with P finalized and the session's change among its
// UTXOs, and signs the sessions that spend that change, its own included.
TEST_P(LateSignerTest, ASignerThatMeetsThePegoutLateLearnsItsPaymentAndSignsTheNextSessions) {
  const Late late = GetParam();
  report_checkpoint(checkpoint(), keys_and_pegins(std::vector<std::uint64_t>{60'000'000}));
  mine_blocks(1);
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  const std::string with_p = checkpoint();
  meet({0, 1}, {p});
  ConsensusCheckpointRequest bringing_p;
  add_pegouts(bringing_p, {p});
  const auto member_2_meets_p = [&](const std::string& hash) { report_checkpoint(hash, bringing_p, {2}); };

  const auto session = session_id(0x01);
  std::string psbt;
  const grpc::Status built = get_psbt(0, session, with_p, &psbt);
  ASSERT_TRUE(built.ok()) << status_text(built);
  for (const std::size_t n : {0u, 1u}) {
    SigningPackage commitments;
    ASSERT_TRUE(round1(n, session, psbt, &commitments).ok()) << "member " << n;
    ASSERT_TRUE(deliver_round1(0, commitments).ok()) << "member " << n;
  }
  SigningPackage none;
  const grpc::Status first_refusal = round1(2, session, psbt, &none);
  ASSERT_FALSE(first_refusal.ok()) << "member 2 does not know P yet";
  EXPECT_NE(first_refusal.error_message().find("missing psbt pegout"), std::string::npos)
      << status_text(first_refusal);
  if (late == Late::BetweenTheRounds) member_2_meets_p(with_p);

  std::string to_sign;
  ASSERT_TRUE(get_to_sign(0, session, &to_sign).ok());
  EXPECT_EQ(federation_->signers_of(parsed(to_sign)), (Members{0, 1}));
  for (const std::size_t n : {0u, 1u}) {
    SigningPackage shares;
    ASSERT_TRUE(round2(n, session, to_sign, &shares).ok()) << "member " << n;
    ASSERT_TRUE(deliver_round2(0, shares).ok()) << "member " << n;
  }
  EXPECT_FALSE(round2(2, session, to_sign, &none).ok()) << "member 2 holds no nonces for the session";
  const grpc::Status broadcast = finalize_signing(session, 0);
  ASSERT_TRUE(broadcast.ok()) << status_text(broadcast);
  if (late == Late::BetweenTheRounds) {
    // The package's commitments prove no signature: until its node shows
    // the signed transaction, member 2 tracks nothing and keeps P pending.
    EXPECT_TRUE(tracked_txids(2).empty()) << "member 2 tracks a package it only validated";
    EXPECT_EQ(names_of(pending_ids(2)), names_of(ids_of({p})));
  }

  mine_blocks(1);
  if (late == Late::AfterTheBlock) member_2_meets_p(with_p);
  mine_blocks(kDepth);
  meet(every_member());
  if (late == Late::AfterFinalizing) member_2_meets_p(checkpoint());
  expect_finalized_everywhere({p}, "the session finalized");
  expect_settled("the session finalized");
  expect_agreement("the session finalized");

  // The next sessions can only spend the session's change.
  const PegoutRequest q = own_pegout(0x22, 10'000'000);
  pay_next(2, q);
  expect_finalized_everywhere({p, q}, "member 2's session finalized");
  expect_settled("member 2's session finalized");
  expect_agreement("member 2's session finalized");

  const PegoutRequest r = own_pegout(0x33, 5'000'000);
  pay_next(1, r);
  expect_finalized_everywhere({p, q, r}, "member 1's session finalized");
  expect_settled("member 1's session finalized");
  expect_agreement("member 1's session finalized");
  expect_paid_once({p, q, r});
}

INSTANTIATE_TEST_SUITE_P(WhenItMeetsThePegout, LateSignerTest,
                         ::testing::Values(Late::BetweenTheRounds, Late::AfterTheBlock, Late::AfterFinalizing),
                         late_name);

// Member 2 is offline while members 0 and 1 pay P: never asked, and its
// chain node reports nothing until the block is finalized on the others.
// Back online it cannot tell the payment from a theft of its coin; the
// operator's reset from a healthy member puts it back in step.
TEST_F(AbsentMemberTest, AMemberOfflineForAWholeSessionIsBroughtBackInStepByTheOperatorsReset) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000});
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first);

  const auto session = session_id(0x01);
  std::string psbt;
  const grpc::Status built = get_psbt(0, session, checkpoint(), &psbt);
  ASSERT_TRUE(built.ok()) << status_text(built);
  const Rounds rounds = run_rounds(0, session, psbt, {0, 1});
  ASSERT_EQ(rounds.signed_by, (Members{0, 1})) << rounds.refusals;
  const grpc::Status broadcast = finalize_signing(session, 0);
  ASSERT_TRUE(broadcast.ok()) << status_text(broadcast);
  mine_blocks(1 + kDepth);
  meet({0, 1});

  meet({2});
  reset_from(0, 2);
  expect_finalized_everywhere({p}, "member 2 reset from member 0");
  expect_settled("member 2 reset from member 0");
  expect_agreement("member 2 reset from member 0");

  const PegoutRequest q = own_pegout(0x22, 10'000'000);
  pay_next(2, q);
  expect_finalized_everywhere({p, q}, "member 2's session finalized");
  expect_settled("member 2's session finalized");
  expect_agreement("member 2's session finalized");
  expect_paid_once({p, q});
}

// Session A pays P and is broadcast; a session spending A's change to pay
// Q could never confirm should A be lost, so no signer commits to it while
// A is unconfirmed. Once A is mined the same session is signed by all,
// members 1 and 2 knowing A's change only from A (they have not finalized
// its block yet).
TEST_F(AbsentMemberTest, TheChangeOfATrackedTransactionIsSignedForOnlyOnceTheTransactionIsConfirmed) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000});
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first);

  const Signed a = sign_session(session_id(0x0a), checkpoint(), 0);
  ASSERT_FALSE(a.to_sign.empty());
  const std::set<std::string> only_a = {a.tx.txid().to_display_hex()};
  const PegoutRequest q = own_pegout(0x22, 10'000'000);
  meet(every_member(), {q});
  const bitcoin::Psbt on_a_change = session_spending({change_of(a.tx)}, {q});
  const std::string package = field(on_a_change.serialize());

  EXPECT_EQ(committing_to(session_id(0x0b), package), Members{})
      << "members commit to a spend of A's change while A is in the mempool only";
  expect_pending_everywhere({q}, "the spend of A's unconfirmed change refused");
  for (std::size_t n = 0; n < kMembers; ++n) EXPECT_EQ(tracked_txids(n), only_a) << "member " << n;
  expect_agreement("the spend of A's unconfirmed change refused");

  // A's block reaches the checkpoint; only the coordinator meets it, so it
  // checks the packages against A's change in its own UTXO set.
  mine_blocks(1 + kDepth);
  meet({0});
  ASSERT_GE(confirmations(a.tx), 1);
  for (const std::size_t n : {1u, 2u}) EXPECT_EQ(tracked_txids(n), only_a) << "member " << n << " still tracks A";
  hold_session(0, session_id(0x0c), on_a_change);
  const Rounds confirmed = run_rounds(0, session_id(0x0c), package);
  EXPECT_EQ(confirmed.signed_by, every_member()) << confirmed.refusals;
  const grpc::Status broadcast = finalize_signing(session_id(0x0c), 0);
  ASSERT_TRUE(broadcast.ok()) << status_text(broadcast);
  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere({p, q}, "A and the spend of its change finalized");
  expect_settled("A and the spend of its change finalized");
  expect_agreement("A and the spend of its change finalized");
  expect_paid_once({p, q});
}

// A session sending a pegin back to the federation's change pays nothing:
// every signer refuses it in round 1, so its coin stays free for the next
// pegout.
TEST_F(AbsentMemberTest, ASessionPayingNoPegoutIsRefusedInRoundOne) {
  report_checkpoint(checkpoint(), keys_and_pegins(std::vector<std::uint64_t>{60'000'000}));
  auto utxos = federation_->db(0).get_all_utxos();
  ASSERT_TRUE(utxos && utxos->size() == 1u) << "one pegin in the wallet";
  const database::Utxo& pegin = utxos->front();
  const bitcoin::TxOut back{bitcoin::Amount{pegin.output.value.to_sat() - 10'000}, change_script()};
  const bitcoin::Psbt consolidation =
      wallet::psbt_from_unsigned_tx(std::vector<wallet::SpendableUtxo>{spendable(pegin)}, {}, back);

  EXPECT_EQ(committing_to(session_id(0x0a), field(consolidation.serialize())), Members{})
      << "members commit to a session that pays no pegout";
  expect_settled("the session paying no pegout refused");
  expect_agreement("the session paying no pegout refused");

  mine_blocks(1);
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  meet(every_member(), {p});
  const Signed paid = sign_session(session_id(0x0b), checkpoint(), 0);
  ASSERT_FALSE(paid.to_sign.empty()) << "the pegin pays the next pegout";
  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere({p}, "the next session finalized");
  expect_settled("the next session finalized");
  expect_paid_once({p});
}

// Members 1 and 2 sign a session that member 0 coordinates without signing
// it; the node refuses member 0's broadcast (the fee is below its minimum
// relay fee). The coordinator tracks the transaction as the signers do, and
// once a checkpoint is younger than it, every member releases it and holds
// P pending again. A session paying P at the node's usual minimum then
// settles it.
TEST_F(AbsentMemberTest, ATransactionTheNodeRefusesIsTrackedAndReleasedOnEveryMember) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000});
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first);
  // 50 sat/vB: five times the members' fall-back fee rate.
  restart_node_with_min_relay_fee("0.0005");

  const auto session = session_id(0x0a);
  std::string psbt;
  const grpc::Status built = get_psbt(0, session, checkpoint(), &psbt);
  ASSERT_TRUE(built.ok()) << status_text(built);
  const Rounds rounds = run_rounds(0, session, psbt, {1, 2});
  ASSERT_EQ(rounds.signed_by, (Members{1, 2})) << rounds.refusals;
  const std::string txid = parsed(rounds.to_sign).unsigned_tx.txid().to_display_hex();
  const grpc::Status broadcast = finalize_signing(session, 0);
  EXPECT_FALSE(broadcast.ok()) << "the node took a fee below its minimum relay fee";
  EXPECT_THROW(node_->call("getmempoolentry", nlohmann::json::array({txid})), testing::BitcoinCoreRpcError);
  for (std::size_t n = 0; n < kMembers; ++n)
    EXPECT_EQ(tracked_txids(n), (std::set<std::string>{txid})) << "member " << n << " tracks the refused transaction";
  expect_agreement("the broadcast refused");

  mine_after_signing(1 + kDepth);
  meet(every_member());
  expect_pending_everywhere({p}, "the refused transaction released");
  expect_agreement("the refused transaction released");

  restart_node_with_min_relay_fee(std::nullopt);
  const Signed paid = sign_session(session_id(0x0b), checkpoint(), 0);
  ASSERT_FALSE(paid.to_sign.empty());
  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere({p}, "the next session finalized");
  expect_settled("the next session finalized");
  expect_agreement("the next session finalized");
  expect_paid_once({p});
}

}  // namespace
}  // namespace selvane::signing_e2e
