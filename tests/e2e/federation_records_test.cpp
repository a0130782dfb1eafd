// Every member records the same payments from the same chain, whichever
// sessions it took part in and whatever packages it was handed: alike
// requests in flight, a forged hint one satoshi off, and a pegin a member
// met only after a payment spent it.
//
// After each scenario the members are compared whole: pending and finalized
// pegouts, tracked transactions, UTXOs and wallet-state commitment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hash.h"
#include "e2e/federation_e2e.h"
#include "wallet/psbt_fields.h"

namespace selvane::signing_e2e {
namespace {

using database::PegoutRequest;

class RecordsTest : public FederationE2eTest {
 protected:
  static wallet::SpendableUtxo spendable(const database::Utxo& utxo) {
    return {utxo.outpoint, utxo.output, utxo.eth_address};
  }

  // Member 0 coordinates `psbt` (held as if its GetPsbt had built it),
  // `members` sign, and it broadcasts. The signed transaction.
  bitcoin::Transaction broadcast(std::uint8_t tag, const bitcoin::Psbt& psbt, const Members& members) {
    const auto session = session_id(tag);
    hold_session(0, session, psbt);
    const Rounds rounds = run_rounds(0, session, field(psbt.serialize()), members);
    EXPECT_EQ(rounds.signed_by, members) << rounds.refusals;
    FinalizeSigningResponse finalized;
    const grpc::Status status = finalize_signing(session, 0, &finalized);
    EXPECT_TRUE(status.ok()) << status_text(status);
    auto signed_psbt = bitcoin::Psbt::parse(bytes(finalized.psbt()));
    if (!signed_psbt) return {};
    auto tx = signed_psbt->extract_tx();
    return tx ? std::move(*tx) : bitcoin::Transaction{};
  }

  // Member `n` is handed `psbt` as a round-1 package; it keeps what the
  // package names whether or not it commits.
  void hand_round1(std::size_t n, std::uint8_t session, const bitcoin::Psbt& psbt) {
    SigningPackage commitments;
    if (round1(n, session_id(session), field(psbt.serialize()), &commitments).ok()) abort_signing(n);
  }

  void finalize_everywhere(const std::vector<PegoutRequest>& pegouts = {}) {
    mine_blocks(1 + kDepth);
    meet(every_member(), pegouts);
  }
};

// R and R2 pay the same amount to the same script. T1 pays R, signed by
// every member; T2 pays R2, signed without member 2, and is mined first.
// Member 2 learns T2 while it tracks T1: T2 may pay R2 (pending) and never
// R (paid by T1, which does not conflict with it). Both end finalized
// everywhere.
TEST_F(RecordsTest, AlikeRequestsInFlightAreBothFinalizedEverywhere) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000, 60'000'000});
  const PegoutRequest r = own_pegout(0x11, 10'000'000);
  PegoutRequest r2 = own_pegout(0x12, 10'000'000);
  r2.spk = r.spk;
  add_pegouts(first, {r, r2});
  report_checkpoint(checkpoint(), first);
  const auto utxos = federation_->db(0).get_all_utxos().value();
  ASSERT_EQ(utxos.size(), 2u);

  const bitcoin::Transaction t1 = broadcast(0x01, session_spending({spendable(utxos[0])}, {r}), every_member());
  const bitcoin::Transaction t2 = broadcast(0x02, session_spending({spendable(utxos[1])}, {r2}), {0, 1});
  ASSERT_EQ(tracked_txids(2), (std::set<std::string>{t1.txid().to_display_hex()}));
  node_->mine_block_with({t2.txid().to_display_hex()});
  finalize_everywhere();
  ASSERT_GT(confirmations(t2), confirmations(t1)) << "T2 is mined before T1";
  ASSERT_GE(confirmations(t1), static_cast<int>(1 + kDepth));

  expect_finalized_everywhere({r, r2}, "both payments finalized");
  expect_settled("both payments finalized");
  expect_agreement("both payments finalized");
}

// A and C are paid, each output carrying the same fee share. B = A + 1 sat
// to A's script is pending. Member 2, which takes no part, is first handed
// a package naming B on A's output: A's output plus its share is A, never
// B, so A is finalized everywhere, B stays pending and the next session
// pays it once.
TEST_F(RecordsTest, AHintCannotGiveAnOutputToARequestOneSatoshiAbove) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000});
  const PegoutRequest a = own_pegout(0x11, 10'000'000);
  PegoutRequest b = own_pegout(0x12, 10'000'001);
  b.spk = a.spk;
  const PegoutRequest c = own_pegout(0x13, 20'000'000);
  add_pegouts(first, {a, b, c});
  report_checkpoint(checkpoint(), first);
  const auto utxos = federation_->db(0).get_all_utxos().value();
  ASSERT_EQ(utxos.size(), 1u);

  const bitcoin::Psbt genuine = session_spending({spendable(utxos[0])}, {a, c});
  bitcoin::Psbt forged = genuine;
  wallet::put_output_pegout_id(forged.outputs[0], b.id.to_bytes());
  hand_round1(2, 0x01, forged);
  hand_round1(2, 0x01, genuine);
  broadcast(0x01, genuine, {0, 1});
  finalize_everywhere();
  expect_finalized_everywhere({a, c}, "A and C paid");
  expect_pending_everywhere({b}, "A and C paid");
  expect_agreement("A and C paid");

  mine_blocks(1);
  meet(every_member());
  const Signed next = sign_session(session_id(0x02), checkpoint());
  ASSERT_FALSE(next.to_sign.empty());
  finalize_everywhere();
  expect_finalized_everywhere({a, b, c}, "B paid");
  expect_settled("B paid");
  expect_agreement("B paid");
  EXPECT_EQ(payments_to(a.spk), 2) << "one payment for A, one for B";
}

// Member 2 has not met the pegin a session spends; it takes no part in the
// session and is handed, first, a package naming a forged owner for the
// pegin, then the genuine one. It learns the payment (the genuine owner is
// tried as well), and the pegin its chain node reports afterwards, spent
// by then, is not a UTXO there.
TEST_F(RecordsTest, APeginMetAfterItsPaymentIsLearnedAndNeverAUtxo) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000});
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first, {0, 1});
  meet({2}, {p});
  ASSERT_TRUE(federation_->db(2).get_all_utxos().value().empty());

  std::string psbt;
  ASSERT_TRUE(get_psbt(0, session_id(0x01), checkpoint(), &psbt).ok());
  const bitcoin::Psbt genuine = parsed(psbt);
  bitcoin::Psbt forged = genuine;
  util::EvmAddress stranger;
  stranger.bytes.fill(0x99);
  wallet::put_input_eth_address(forged.inputs[0], stranger);
  hand_round1(2, 0x01, forged);
  hand_round1(2, 0x01, genuine);
  const Rounds rounds = run_rounds(0, session_id(0x01), psbt, {0, 1});
  ASSERT_EQ(rounds.signed_by, (Members{0, 1})) << rounds.refusals;
  ASSERT_TRUE(finalize_signing(session_id(0x01), 0).ok());
  finalize_everywhere();
  expect_finalized_everywhere({p}, "the payment finalized");
  expect_settled("the payment finalized");
  expect_agreement("the payment finalized");

  report_checkpoint(checkpoint(), first, {2});
  expect_agreement("member 2 met the pegin after its payment");
}

// A mined, consensus-valid transaction of about 2 MWU that a package was
// kept for: its many witness items make the node's answer for it hold more
// than a million JSON values. Every member reads it at finalization (it is
// no payment of the federation), and later checkpoints go on.
TEST_F(RecordsTest, AKeptPackageOfAHugeMinedTransactionNeverStallsAMember) {
  report_checkpoint(checkpoint(), keys_and_pegins(std::vector<std::uint64_t>{60'000'000}));

  // P2WSH of 200 OP_2DROP then OP_1: spent with 400 empty witness items.
  constexpr std::size_t kDrops = 200;
  bitcoin::Bytes witness_script(kDrops, 0x6d);
  witness_script.push_back(0x51);
  const auto hash = crypto::sha256(witness_script);
  bitcoin::Bytes p2wsh = {0x00, 0x20};
  p2wsh.insert(p2wsh.end(), hash.begin(), hash.end());
  constexpr std::uint64_t kValue = 10'000;
  constexpr std::size_t kPerFunding = 900;

  bitcoin::Transaction huge;
  huge.version = 2;
  std::uint64_t total = 0;
  for (int height = 3; height < 6; ++height) {
    const auto block_hash = node_->call("getblockhash", nlohmann::json::array({height}));
    const auto block = node_->call("getblock", nlohmann::json::array({block_hash, 1}));
    bitcoin::Transaction funding;
    funding.version = 2;
    bitcoin::TxIn coinbase;
    coinbase.previous_output = {*bitcoin::Txid::from_display_hex(block["tx"][0].get<std::string>()), 0};
    coinbase.witness = {bitcoin::Bytes{0x51}};
    funding.inputs.push_back(coinbase);
    for (std::size_t i = 0; i < kPerFunding; ++i) funding.outputs.push_back({bitcoin::Amount{kValue}, bitcoin::Script(p2wsh)});
    funding.outputs.push_back({bitcoin::Amount{50'0000'0000 - kPerFunding * kValue - 200'000},
                               bitcoin::Script(*util::from_hex(testing::kOpTrueScriptHex))});
    node_->call("sendrawtransaction", nlohmann::json::array({util::to_hex(funding.serialize())}));
    for (std::uint32_t vout = 0; vout < kPerFunding; ++vout) {
      bitcoin::TxIn in;
      in.previous_output = {funding.txid(), vout};
      in.witness.assign(2 * kDrops, bitcoin::Bytes{});
      in.witness.push_back(witness_script);
      huge.inputs.push_back(std::move(in));
      total += kValue;
    }
  }
  mine_blocks(1);
  huge.outputs.push_back({bitcoin::Amount{total - 500'000}, bitcoin::Script(*util::from_hex(testing::kOpTrueScriptHex))});
  ASSERT_GT(huge.weight(), 1'900'000u);
  for (std::size_t n = 0; n < kMembers; ++n)
    ASSERT_TRUE(federation_->db(n).keep_session_tx(database::SessionTx{huge.txid(), {}, {}}));
  node_->mine_block_with({util::to_hex(huge.serialize())});
  ASSERT_EQ(confirmations(huge), 1);

  finalize_everywhere();
  mine_blocks(1);
  meet(every_member());
  for (std::size_t n = 0; n < kMembers; ++n)
    EXPECT_EQ(federation_->db(n).get_pegout_manager_tip().value(), block_hash(checkpoint())) << "member " << n;
  expect_agreement("the huge transaction finalized");
}

}  // namespace
}  // namespace selvane::signing_e2e
