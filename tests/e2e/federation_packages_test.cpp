// Round packages carry no signature of their sender: whoever relays them can
// hand a member any PSBT. What a member records of a payment comes from the
// transaction alone, so a forged, junk or foreign package changes nothing
// any member records, and every member ends with the same wallet.
//
// After each scenario the members are compared whole: pending and finalized
// pegouts, tracked transactions, UTXOs and wallet-state commitment.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e/federation_e2e.h"

namespace selvane::signing_e2e {
namespace {

using database::PegoutRequest;

class ForgedPackagesTest : public FederationE2eTest {
 protected:
  // The transaction `txid` of the node's mempool.
  bitcoin::Transaction mempool_tx(const std::string& txid) {
    const auto hex = node_->call("getrawtransaction", nlohmann::json::array({txid})).get<std::string>();
    return std::move(bitcoin::Transaction::parse(*util::from_hex(hex))).value();
  }

  // A PSBT of `tx` (signatures stripped) naming `named[i]` on output i.
  static std::string package_naming(bitcoin::Transaction tx, const std::vector<std::optional<PegoutRequest>>& named) {
    for (auto& input : tx.inputs) {
      input.script_sig = {};
      input.witness.clear();
    }
    auto psbt = bitcoin::Psbt::from_unsigned_tx(std::move(tx));
    EXPECT_TRUE(psbt);
    if (!psbt) return {};
    for (std::size_t i = 0; i < named.size() && i < psbt->outputs.size(); ++i)
      if (named[i]) wallet::put_output_pegout_id(psbt->outputs[i], named[i]->id.to_bytes());
    return field(psbt->serialize());
  }

  // The package `psbt` with `id` named on output `vout` instead.
  static std::string renamed(const std::string& psbt, std::size_t vout, const PegoutRequest& id) {
    auto parsed = bitcoin::Psbt::parse(bytes(psbt));
    EXPECT_TRUE(parsed);
    if (!parsed) return {};
    wallet::put_output_pegout_id(parsed->outputs[vout], id.id.to_bytes());
    return field(parsed->serialize());
  }

  // Member `n` is handed `psbt` as a round-1 package and refuses it.
  void hand_round1(std::size_t n, std::uint8_t session, const std::string& psbt) {
    SigningPackage commitments;
    const grpc::Status status = round1(n, session_id(session), psbt, &commitments);
    EXPECT_FALSE(status.ok()) << "member " << n << " commits to a package it must refuse";
    if (status.ok()) abort_signing(n);
  }

  // The output of `tx` paying `script`.
  static std::uint32_t output_paying(const bitcoin::Transaction& tx, const bitcoin::Bytes& script) {
    for (std::uint32_t vout = 0; vout < tx.outputs.size(); ++vout)
      if (tx.outputs[vout].script_pubkey.bytes() == script) return vout;
    ADD_FAILURE() << "no output pays the script";
    return 0;
  }

  // Coordinator 0 runs a session paying what GetPsbt picks, members 0 and 1
  // signing, and broadcasts it: member 2 takes no part. The signed
  // transaction.
  bitcoin::Transaction pay_without_member_2(std::uint8_t tag, const std::string& psbt_or_empty = {}) {
    const auto session = session_id(tag);
    std::string psbt = psbt_or_empty;
    if (psbt.empty()) {
      const grpc::Status built = get_psbt(0, session, checkpoint(), &psbt);
      EXPECT_TRUE(built.ok()) << status_text(built);
    }
    const Rounds rounds = run_rounds(0, session, psbt, {0, 1});
    EXPECT_EQ(rounds.signed_by, (Members{0, 1})) << rounds.refusals;
    FinalizeSigningResponse finalized;
    const grpc::Status broadcast = finalize_signing(session, 0, &finalized);
    EXPECT_TRUE(broadcast.ok()) << status_text(broadcast);
    auto signed_psbt = bitcoin::Psbt::parse(bytes(finalized.psbt()));
    if (!signed_psbt) return {};
    auto tx = signed_psbt->extract_tx();
    return tx ? std::move(*tx) : bitcoin::Transaction{};
  }

  // Mines the broadcast transactions past the depth and has every member
  // meet the checkpoint that finalizes them.
  void finalize_everywhere(const std::vector<PegoutRequest>& pegouts = {}) {
    mine_blocks(1 + kDepth);
    meet(every_member(), pegouts);
  }
};

// A peer pays pending P's script 1,000 sat and its own script from coins of
// its own, and hands every member a PSBT of that transaction naming P and an
// id R no member has met. Every member refuses it, and once it is mined past
// the depth none has finalized anything: P stays pending, and R's request
// is pending when it arrives.
TEST_F(ForgedPackagesTest, ATransactionPaidFromCoinsOutsideTheWalletFinalizesNothing) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000});
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  const PegoutRequest r = own_pegout(0x22, 50'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first);

  const bitcoin::Transaction foreign = mempool_tx(fund(2, {{bitcoin::Amount{1'000}, bitcoin::Script(p.spk)},
                                                           {bitcoin::Amount{50'000}, bitcoin::Script(r.spk)}}));
  const std::string package = package_naming(foreign, {p, r});
  for (std::size_t n = 0; n < kMembers; ++n) hand_round1(n, 0x01, package);

  finalize_everywhere();
  ASSERT_GE(confirmations(foreign), static_cast<int>(1 + kDepth));
  expect_pending_everywhere({p}, "the foreign transaction finalized");
  expect_finalized_everywhere({}, "the foreign transaction finalized");
  expect_agreement("the foreign transaction finalized");

  mine_blocks(1);
  meet(every_member(), {r});
  expect_pending_everywhere({p, r}, "R's request arrived");
  expect_agreement("R's request arrived");
}

// Session T pays P (30,000,000 sat); Q (50,000,000 sat) goes to the same
// script. Member 2 takes no part in T and is first handed a round-1 package
// of T's transaction naming Q on P's output. At finalization P is finalized
// and Q pending on every member, and the next session pays Q once.
TEST_F(ForgedPackagesTest, AForgedPackageOfAGenuineTransactionChangesNothingRecorded) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000});
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  PegoutRequest q = own_pegout(0x12, 50'000'000);
  q.spk = p.spk;
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first);

  const auto session = session_id(0x01);
  std::string psbt;
  ASSERT_TRUE(get_psbt(0, session, checkpoint(), &psbt).ok());
  meet(every_member(), {q});
  const bitcoin::Psbt genuine = parsed(psbt);
  hand_round1(2, 0x01, renamed(psbt, output_paying(genuine.unsigned_tx, p.spk), q));

  const bitcoin::Transaction t = pay_without_member_2(0x01, psbt);
  ASSERT_EQ(t.txid(), genuine.unsigned_tx.txid());
  finalize_everywhere();
  expect_finalized_everywhere({p}, "T finalized");
  expect_pending_everywhere({q}, "T finalized");
  expect_agreement("T finalized");
  EXPECT_EQ(payments_to(p.spk), 1);
}

// Member 2 takes no part in a session paying P and Q, and over 1,024 junk
// round-1 packages are handed to it around the session, enough after the
// session's own to evict it. It finalizes every pegout of the session and holds one
// wallet state with the others.
TEST_F(ForgedPackagesTest, AFloodOfJunkPackagesDoesNotHideAPaymentFromAMember) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000});
  const PegoutRequest p = own_pegout(0x11, 20'000'000);
  const PegoutRequest q = own_pegout(0x22, 10'000'000);
  add_pegouts(first, {p, q});
  report_checkpoint(checkpoint(), first);

  std::uint32_t junk_count = 0;
  auto junk = [&](int count) {
    for (int i = 0; i < count; ++i, ++junk_count) {
      bitcoin::Transaction tx;
      tx.version = 2;
      std::array<std::uint8_t, 32> prev{};
      for (std::size_t b = 0; b < 4; ++b) prev[b] = static_cast<std::uint8_t>((junk_count + 1) >> (8 * b));
      tx.inputs.push_back(bitcoin::TxIn{{bitcoin::Txid::from_bytes(prev), 0}, {}, 0xfffffffd, {}});
      tx.outputs.push_back({bitcoin::Amount{1'000}, bitcoin::Script(p.spk)});
      hand_round1(2, 0x77, package_naming(tx, {p}));
    }
  };

  const auto session = session_id(0x01);
  std::string psbt;
  ASSERT_TRUE(get_psbt(0, session, checkpoint(), &psbt).ok());
  junk(100);
  SigningPackage commitments;
  ASSERT_TRUE(round1(2, session, psbt, &commitments).ok()) << "member 2 sees the session's own package";
  abort_signing(2);
  // More than the kept bound after the session's own package: it is evicted.
  junk(static_cast<int>(database::kMaxSessionTxs) + 50);

  pay_without_member_2(0x01, psbt);
  junk(10);
  finalize_everywhere();
  expect_finalized_everywhere({p, q}, "the session finalized");
  expect_settled("the session finalized");
  expect_agreement("the session finalized");
}

// Members 0 and 1 pay P and P2 while member 2's chain node has brought it
// neither; member 2 finalizes the payment's block first, then its checkpoint
// brings P, P2 and P3 (P's script, another amount): P and P2 are finalized
// on arrival, P3 stays pending.
TEST_F(ForgedPackagesTest, PegoutsThatArriveAfterTheirPaymentWasFinalizedAreFinalizedOnArrival) {
  report_checkpoint(checkpoint(), keys_and_pegins(std::vector<std::uint64_t>{60'000'000}));
  mine_blocks(1);
  const PegoutRequest p = own_pegout(0x11, 20'000'000);
  const PegoutRequest p2 = own_pegout(0x12, 10'000'000);
  PegoutRequest p3 = own_pegout(0x13, 15'000'000);
  p3.spk = p.spk;
  meet({0, 1}, {p, p2});

  pay_without_member_2(0x01);
  finalize_everywhere();
  EXPECT_EQ(pending(2), 0u);
  EXPECT_TRUE(finalized_ids(2).empty()) << "member 2 has no request for what the payment paid yet";
  expect_one_wallet_state("the payment finalized, member 2 without its requests");

  mine_blocks(1);
  meet(every_member(), {p, p2, p3});
  expect_finalized_everywhere({p, p2}, "the requests arrived");
  expect_pending_everywhere({p3}, "the requests arrived");
  expect_agreement("the requests arrived");
}

// The recipient of P spends its output in the payment's block, sending
// 100,000 sat to the federation's change script. Members 0 and 1 tracked
// the payment, member 2 learns it from the block: none takes the child's
// output as its own, and all hold one wallet state.
TEST_F(ForgedPackagesTest, ARecipientsSpendOfItsPegoutPaysTheWalletNothing) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000});
  const PegoutRequest p = pegout(0x11, 30'000'000);  // to a script anyone can spend
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first);

  const bitcoin::Transaction payment = pay_without_member_2(0x01);
  ASSERT_FALSE(payment.outputs.empty());
  bitcoin::Transaction child;
  child.version = 2;
  bitcoin::TxIn spend{{payment.txid(), output_paying(payment, p.spk)}, {}, 0xfffffffd, {}};
  spend.witness = {bitcoin::Bytes{0x51}};
  child.inputs.push_back(spend);
  const std::uint64_t paid = payment.outputs[spend.previous_output.vout].value.to_sat();
  child.outputs.push_back({bitcoin::Amount{100'000}, change_script()});
  child.outputs.push_back(
      {bitcoin::Amount{paid - 100'000 - 10'000}, bitcoin::Script(*util::from_hex(testing::kOpTrueScriptHex))});
  node_->call("sendrawtransaction", nlohmann::json::array({util::to_hex(child.serialize())}));

  finalize_everywhere();
  ASSERT_GE(confirmations(child), static_cast<int>(1 + kDepth));
  ASSERT_EQ(confirmations(child), confirmations(payment)) << "the child is mined in the payment's block";
  for (std::size_t n = 0; n < kMembers; ++n)
    EXPECT_FALSE(federation_->db(n).get_utxo({child.txid(), 0}).value()) << "member " << n;
  expect_finalized_everywhere({p}, "the payment and the child finalized");
  expect_settled("the payment and the child finalized");
  expect_agreement("the payment and the child finalized");
}

// P1 and P2 pay the same amount to the same script. A session that member 2
// takes no part in pays one of them: member 2 finalizes exactly one and
// keeps the other pending, and the next session pays the other once.
TEST_F(ForgedPackagesTest, OfTwoLikePegoutsAMemberThatTookNoPartFinalizesExactlyOne) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000});
  const PegoutRequest p1 = own_pegout(0x11, 10'000'000);
  PegoutRequest p2 = own_pegout(0x12, 10'000'000);
  p2.spk = p1.spk;
  add_pegouts(first, {p1, p2});
  report_checkpoint(checkpoint(), first);

  const auto utxos = federation_->db(0).get_all_utxos().value();
  ASSERT_EQ(utxos.size(), 1u);
  const bitcoin::Psbt paying_one =
      session_spending({{utxos[0].outpoint, utxos[0].output, utxos[0].eth_address}}, {p2});
  hold_session(0, session_id(0x01), paying_one);
  pay_without_member_2(0x01, field(paying_one.serialize()));
  finalize_everywhere();
  EXPECT_EQ(finalized_ids(2).size(), 1u) << "member 2 finalizes one of the two";
  EXPECT_EQ(pending_ids(2).size(), 1u) << "member 2 keeps the other pending";

  // The next session pays the pegout members 0 and 1 still have pending;
  // member 2 refuses it (it finalized that one), the others sign.
  mine_blocks(1);
  meet(every_member());
  std::string next;
  ASSERT_TRUE(get_psbt(0, session_id(0x02), checkpoint(), &next).ok());
  const Rounds rounds = run_rounds(0, session_id(0x02), next);
  ASSERT_GE(rounds.signed_by.size(), std::size_t{kThreshold}) << rounds.refusals;
  ASSERT_TRUE(finalize_signing(session_id(0x02), 0).ok());
  finalize_everywhere();
  expect_finalized_everywhere({p1, p2}, "both sessions finalized");
  expect_settled("both sessions finalized");
  expect_agreement("both sessions finalized");
  EXPECT_EQ(payments_to(p1.spk), 2) << "two payments to the script, one for each pegout";
}

// Member 2's chain node has not brought it the pegin that a session spends
// when it is handed the session's round-1 package. Once the payment is
// finalized it recognises the pegin by the gateway script of the owner the
// package names for that input, derived from the group key: P is finalized
// and the change is its UTXO, as on the others.
TEST_F(ForgedPackagesTest, APeginAMemberHasNotMetIsKnownByTheOwnerItsPackageNames) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000});
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first, {0, 1});
  meet({2}, {p});
  ASSERT_TRUE(federation_->db(2).get_all_utxos().value().empty());

  const auto session = session_id(0x01);
  std::string psbt;
  ASSERT_TRUE(get_psbt(0, session, checkpoint(), &psbt).ok());
  hand_round1(2, 0x01, psbt);
  pay_without_member_2(0x01, psbt);
  finalize_everywhere();
  expect_finalized_everywhere({p}, "the payment finalized");
  expect_settled("the payment finalized");
  expect_agreement("the payment finalized");
}

}  // namespace
}  // namespace selvane::signing_e2e
