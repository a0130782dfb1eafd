#include <gtest/gtest.h>

#include "../signer/signing_fixture.h"
#include "bitcoin/sighash.h"
#include "coordinator/coordinator.h"
#include "crypto/keys.h"

namespace selvane::signing_test {
namespace {

using coordinator::Coordinator;
using coordinator::CoordinatorError;
using signer::HeldNonces;
using signer::Signer;

util::SessionId session_id(std::uint8_t tag) {
  util::SessionId id;
  id.bytes.fill(tag);
  return id;
}

class CoordinatorTest : public SigningFixture {
 protected:
  const database::Database& coordinator_db() const { return members_[0].db; }

  bitcoin::Psbt start_session(const util::SessionId& session) {
    auto psbt = Coordinator::make_tx(pegouts(), kFeeRate, federation_script(group_key()), coordinator_db(),
                                     kMinSigners, {});
    EXPECT_TRUE(psbt) << psbt.error().display();
    EXPECT_TRUE(coordinator_db().store_psbt(session, *psbt));
    return *psbt;
  }

  // Rounds 1 and 2 of `who`, every package delivered to the coordinator.
  // `tamper` may change a member's round-2 package before delivery.
  void run_rounds(const util::SessionId& session, const std::vector<std::size_t>& who,
                  const std::function<void(std::size_t, bitcoin::Psbt&)>& tamper = {}) {
    const bitcoin::Psbt start = *coordinator_db().get_psbt(session).value();
    std::map<std::size_t, HeldNonces> nonces;
    for (std::size_t m : who) {
      bitcoin::Psbt mine = start;
      auto held = Signer::round1(mine, kMinSigners, members_[m].db, members_[m].id, kOwnFee);
      ASSERT_TRUE(held) << held.error().display();
      nonces[m] = std::move(*held);
      ASSERT_EQ(failure(Coordinator::store_round1_package(session, members_[m].id, mine, coordinator_db(),
                                                          kMinSigners)),
                "ok");
    }
    auto to_sign = Coordinator::to_sign_package(session, coordinator_db(), kMinSigners);
    ASSERT_TRUE(to_sign) << to_sign.error().display();
    for (std::size_t m : who) {
      bitcoin::Psbt mine = *to_sign;
      ASSERT_EQ(failure(Signer::round2(mine, kMinSigners, members_[m].db, members_[m].id, kOwnFee, nonces[m])), "ok");
      if (tamper) tamper(m, mine);
      ASSERT_EQ(failure(Coordinator::store_round2_package(session, members_[m].id, mine, coordinator_db(),
                                                          kMinSigners)),
                "ok");
    }
  }
};

TEST_F(CoordinatorTest, WholeSessionGivesKeyPathSignaturesThatVerify) {
  const auto session = session_id(1);
  start_session(session);
  run_rounds(session, {2, 0});

  auto finalized = Coordinator::finalize(session, coordinator_db());
  ASSERT_TRUE(finalized) << finalized.error().display();
  auto tx = finalized->extract_tx();
  ASSERT_TRUE(tx) << tx.error().display();
  ASSERT_EQ(tx->inputs.size(), utxos_.size());

  // Independently of the aggregation: each witness is one BIP 340
  // signature, valid (libsecp256k1) under the output key of the script that
  // input spends: two gateway keys and the federation's own key.
  std::vector<bitcoin::TxOut> prevouts;
  for (const auto& input : finalized->inputs) prevouts.push_back(*input.witness_utxo);
  bitcoin::SighashCache cache(*tx, prevouts);
  std::set<bitcoin::Bytes> scripts;
  for (std::size_t i = 0; i < tx->inputs.size(); ++i) {
    const auto& witness = tx->inputs[i].witness;
    ASSERT_EQ(witness.size(), 1u);
    ASSERT_EQ(witness[0].size(), 64u);
    const bitcoin::Bytes& script = prevouts[i].script_pubkey.bytes();
    ASSERT_EQ(script.size(), 34u);
    scripts.insert(script);
    auto key = crypto::XOnlyPublicKey::parse(std::span(script).subspan(2));
    ASSERT_TRUE(key);
    const auto hash = *cache.taproot_key_spend_signature_hash(i, bitcoin::SighashType::Default);
    const auto signature = *crypto::SchnorrSignature::from_bytes(witness[0]);
    EXPECT_TRUE(crypto::schnorr_verify(signature, hash, *key)) << "input " << i;
  }
  EXPECT_EQ(scripts.size(), 3u);
  // The finalized PSBT keeps the session's fields.
  EXPECT_EQ(wallet::get_signature_shares(finalized->inputs[0]).size(), 2u);
}

TEST_F(CoordinatorTest, TamperedShareNamesItsMember) {
  // Intake refuses such a share; aggregation checks every share all the same.
  const auto session = session_id(2);
  start_session(session);
  run_rounds(session, {0, 1});
  bitcoin::Psbt tampered = *coordinator_db().get_psbt(session).value();
  const auto share = wallet::get_signature_shares(tampered.inputs[1]).at(members_[1].id);
  wallet::put_signature_share(tampered.inputs[1], members_[1].id,
                              frost::SignatureShare{share.share + crypto::Scalar::one()});
  auto finalized = Coordinator::aggregate(tampered, public_key_package());
  ASSERT_FALSE(finalized);
  const auto* frost_error = finalized.error().get<coordinator::coordinator_error::FrostError>();
  ASSERT_NE(frost_error, nullptr) << finalized.error().debug();
  const frost::Identifier* culprit = frost::culprit(frost_error->value);
  ASSERT_NE(culprit, nullptr);
  EXPECT_EQ(*culprit, members_[1].id);
  EXPECT_EQ(finalized.error().display(), "internal FROST error: Invalid signature share.");
}

TEST_F(CoordinatorTest, Round1PackageNeedsTheSendersCommitmentsOnEveryInput) {
  const auto session = session_id(3);
  const bitcoin::Psbt start = start_session(session);
  bitcoin::Psbt mine = start;
  ASSERT_TRUE(Signer::round1(mine, kMinSigners, members_[1].db, members_[1].id, kOwnFee));
  mine.inputs[1].proprietary.erase(
      wallet::qzr_key(wallet::kInputSigningCommitmentsSubtype, members_[1].id.serialize()));
  auto refused = Coordinator::store_round1_package(session, members_[1].id, mine, coordinator_db(), kMinSigners);
  EXPECT_EQ(failure(refused), "Could not find participant information");
  EXPECT_EQ(*coordinator_db().get_psbt(session).value(), start);

  // Under another sender's identifier the package is refused too.
  bitcoin::Psbt whole = start;
  ASSERT_TRUE(Signer::round1(whole, kMinSigners, members_[1].db, members_[1].id, kOwnFee));
  EXPECT_EQ(failure(Coordinator::store_round1_package(session, members_[2].id, whole, coordinator_db(),
                                                      kMinSigners)),
            "Could not find participant information");
  // A package for a session not stored yet becomes that session's PSBT.
  ASSERT_EQ(failure(Coordinator::store_round1_package(session_id(9), members_[1].id, whole, coordinator_db(),
                                                      kMinSigners)),
            "ok");
  EXPECT_EQ(*coordinator_db().get_psbt(session_id(9)).value(), whole);
}

TEST_F(CoordinatorTest, PackagesFailingTheStoreChecksAreRefused) {
  const auto session = session_id(4);
  const bitcoin::Psbt start = start_session(session);
  bitcoin::Psbt mine = start;
  ASSERT_TRUE(Signer::round1(mine, kMinSigners, members_[1].db, members_[1].id, kOwnFee));
  mine.inputs[0].witness_utxo->script_pubkey = pegout_script();
  EXPECT_EQ(failure(Coordinator::store_round1_package(session, members_[1].id, mine, coordinator_db(),
                                                      kMinSigners)),
            "Failed to validate psbt: txout mismatch");
  // Round 2 packages must carry enough commitments.
  EXPECT_EQ(failure(Coordinator::store_round2_package(session, members_[1].id, start, coordinator_db(),
                                                      kMinSigners)),
            "Failed to validate psbt: invalid number of signing commitments");
  EXPECT_EQ(*coordinator_db().get_psbt(session).value(), start);
}

TEST_F(CoordinatorTest, ToSignPackageNeedsAStoredSessionWithEnoughCommitments) {
  EXPECT_EQ(failure(Coordinator::to_sign_package(session_id(5), coordinator_db(), kMinSigners)),
            "Could not find psbt");
  const auto session = session_id(6);
  const bitcoin::Psbt start = start_session(session);
  for (std::size_t m : {0, 1}) {
    bitcoin::Psbt mine = start;
    ASSERT_TRUE(Signer::round1(mine, kMinSigners, members_[m].db, members_[m].id, kOwnFee));
    ASSERT_TRUE(Coordinator::store_round1_package(session, members_[m].id, mine, coordinator_db(), kMinSigners));
  }
  EXPECT_EQ(failure(Coordinator::to_sign_package(session, coordinator_db(), 3)), "not enough signers");
  auto to_sign = Coordinator::to_sign_package(session, coordinator_db(), kMinSigners);
  ASSERT_TRUE(to_sign);
  EXPECT_EQ(to_sign->serialize(), coordinator_db().get_psbt(session).value()->serialize());
  for (const auto& input : to_sign->inputs) EXPECT_EQ(wallet::get_signing_commitments(input).size(), 2u);
}

TEST_F(CoordinatorTest, AggregationFailures) {
  const auto session = session_id(7);
  const bitcoin::Psbt start = start_session(session);
  EXPECT_EQ(failure(Coordinator::finalize(session_id(8), coordinator_db())), "Could not find psbt");

  bitcoin::Psbt no_witness = start;
  no_witness.inputs[0].witness_utxo.reset();
  auto missing_witness = Coordinator::aggregate(no_witness, public_key_package());
  EXPECT_EQ(failure(missing_witness), "Failed parse out to sign package: Sighash error: Missing witness utxo");
  EXPECT_EQ(missing_witness.error().debug(),
            "PsbtToSigningPackageConversionError(SighashError(MissingWitnessUtxo))");
  EXPECT_EQ(failure(Coordinator::aggregate(start, public_key_package())),
            "Failed parse out to sign package: Missing signing commitments");

  // A package without the sender's share on every input is refused...
  run_rounds(session, {0, 1}, [&](std::size_t m, bitcoin::Psbt& psbt) {
    if (m != 1) return;
    bitcoin::Psbt partial = psbt;
    partial.inputs[2].proprietary.erase(
        wallet::qzr_key(wallet::kInputSignatureShareSubtype, members_[1].id.serialize()));
    EXPECT_EQ(failure(Coordinator::store_round2_package(session, members_[1].id, partial, coordinator_db(),
                                                        kMinSigners)),
              "Could not find participant information");
  });
  // ...and a session one share short of the threshold does not aggregate.
  bitcoin::Psbt short_psbt = *coordinator_db().get_psbt(session).value();
  short_psbt.inputs[2].proprietary.erase(
      wallet::qzr_key(wallet::kInputSignatureShareSubtype, members_[1].id.serialize()));
  auto short_one = Coordinator::aggregate(short_psbt, public_key_package());
  ASSERT_FALSE(short_one);
  EXPECT_TRUE(short_one.error().is<coordinator::coordinator_error::FrostError>()) << short_one.error().debug();
}

TEST_F(CoordinatorTest, MakeTxReplacesATrackedTransactionWithItsOwnInputs) {
  // Each UTXO holds 100,000 sat; pegout 1 asks 120,000, pegout 2 130,000.
  const auto tracked_tx = [&](std::vector<std::size_t> inputs, std::size_t request) {
    database::Tx tracked;
    for (std::size_t i : inputs) tracked.tx.inputs.push_back(bitcoin::TxIn{utxos_[i].outpoint, {}, 0, {}});
    tracked.tx.outputs = {bitcoin::TxOut{bitcoin::Amount{requests_[request].value}, pegout_script()}};
    tracked.txid = tracked.tx.txid();
    tracked.pegout_idxs = {0};
    tracked.pegout_requests = {requests_[request]};
    tracked.created = std::chrono::system_clock::now();
    return tracked;
  };
  // Paid pegout 1 from UTXOs 2 and 3.
  const database::Tx replaced = tracked_tx({1, 2}, 0);
  // Paid pegout 2 from UTXO 1.
  const database::Tx other = tracked_tx({0}, 1);
  ASSERT_TRUE(coordinator_db().store_tracked_tx(replaced));
  const auto spent_by = [&](const std::vector<wallet::PegoutOutput>& pay, const std::vector<database::Tx>& tracked)
      -> std::optional<std::set<bitcoin::OutPoint>> {
    auto psbt = Coordinator::make_tx(pay, kFeeRate, federation_script(group_key()), coordinator_db(), kMinSigners,
                                     tracked);
    if (!psbt) return std::nullopt;
    std::set<bitcoin::OutPoint> spent;
    for (const auto& input : psbt->unsigned_tx.inputs) spent.insert(input.previous_output);
    return spent;
  };
  const std::vector<wallet::PegoutOutput> pay_first = {pegouts()[0]};
  const auto& u1 = utxos_[0].outpoint;
  const auto& u2 = utxos_[1].outpoint;
  const auto& u3 = utxos_[2].outpoint;

  // Its first input is always spent.
  auto spent = spent_by(pay_first, {replaced});
  ASSERT_TRUE(spent);
  EXPECT_TRUE(spent->contains(u2));
  // With UTXO 1 taken by another tracked transaction, the replacement needs
  // both inputs of what it replaces, and may spend them.
  spent = spent_by(pay_first, {replaced, other});
  ASSERT_TRUE(spent);
  EXPECT_EQ(*spent, (std::set<bitcoin::OutPoint>{u2, u3}));
  // A pegout no tracked transaction pays is paid from UTXO 1 alone: short.
  auto short_funds = Coordinator::make_tx({pegouts()[1]}, kFeeRate, federation_script(group_key()),
                                          coordinator_db(), kMinSigners, {replaced});
  EXPECT_TRUE(!short_funds && short_funds.error().is<coordinator::coordinator_error::CoinSelectionErr>());

  // Its first input gone, the next one still in the UTXO set is spent.
  const bitcoin::OutPoint gone[] = {u2};
  ASSERT_TRUE(coordinator_db().remove_utxos(gone));
  spent = spent_by(pay_first, {replaced});
  ASSERT_TRUE(spent);
  EXPECT_EQ(*spent, (std::set<bitcoin::OutPoint>{u1, u3}));
  // With no input left to conflict through, its pegout waits.
  const bitcoin::OutPoint all_gone[] = {u3};
  ASSERT_TRUE(coordinator_db().remove_utxos(all_gone));
  EXPECT_EQ(failure(Coordinator::make_tx(pay_first, kFeeRate, federation_script(group_key()), coordinator_db(),
                                         kMinSigners, {replaced})),
            "coin selection error: Outputs cannot be empty");
  // Nothing to pay.
  EXPECT_EQ(failure(Coordinator::make_tx({}, kFeeRate, federation_script(group_key()), coordinator_db(),
                                         kMinSigners, {})),
            "coin selection error: Outputs cannot be empty");
}

TEST(CoordinatorErrors, Texts) {
  coordinator::coordinator_error::UtxoMerkleRootMismatch mismatch;
  mismatch.expected.fill(0xab);
  mismatch.actual.fill(0x01);
  const CoordinatorError root{mismatch};
  EXPECT_EQ(root.display(), "utxo merkle root mismatch: expected " + util::to_hex(mismatch.expected) +
                                ", actual 0x" + util::to_hex(mismatch.actual));
  EXPECT_EQ(root.debug(), "UtxoMerkleRootMismatch { expected: 0x" + util::to_hex(mismatch.expected) +
                              ", actual: 0x" + util::to_hex(mismatch.actual) + " }");

  struct Row {
    CoordinatorError error;
    std::string display;
    std::string debug;
    bool cause;
  };
  const std::vector<bitcoin::FinalizeError> finalize_errors = {
      bitcoin::FinalizeError{bitcoin::finalize_error::MissingTapKeySig{1}},
      bitcoin::FinalizeError{bitcoin::finalize_error::NotTaproot{2}}};
  const std::vector<Row> rows = {
      {coordinator::coordinator_error::Db{database::DbError{database::db_error::EmptyMerkleRoot{}}},
       "internal DB error", "Db(EmptyMerkleRoot)", true},
      {coordinator::coordinator_error::PbstFinalizationFailed{finalize_errors},
       "PSBT finalization failed : [MissingTapKeySig(1), NotTaproot(2)]",
       "PbstFinalizationFailed([MissingTapKeySig(1), NotTaproot(2)])", false},
      {coordinator::coordinator_error::InvaildResultingTx{}, "Invalid resulting transaction", "InvaildResultingTx",
       false},
      {coordinator::coordinator_error::Secp256k1Error{crypto::SecpError{crypto::secp_error::InvalidSignature{}}},
       "Secp256k1 error: malformed signature", "Secp256k1Error(InvalidSignature)", true},
      {coordinator::coordinator_error::MissingSigningPackageAtIndex{3}, "missing signing package at index: 3",
       "MissingSigningPackageAtIndex(3)", false},
      {coordinator::coordinator_error::NoConflictingInputs{}, "No conflicting inputs exist", "NoConflictingInputs",
       false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.display(), row.display);
    EXPECT_EQ(row.error.debug(), row.debug);
    EXPECT_EQ(row.error.cause() != nullptr, row.cause) << row.debug;
  }
}

}  // namespace
}  // namespace selvane::signing_test
