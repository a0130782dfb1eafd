/*
 * Tests the Signer's two FROST rounds on the federation's session PSBT. Round 1 checks the PSBT
 * against the member's store, writes its commitments on each input under its identifier, and
 * returns the nonces it holds. Round 2 checks the package, signs every input and uses those nonces
 * up; a refusal before signing leaves the PSBT and the nonces unchanged. NonceSlot wraps both
 * rounds and holds one session's nonces at a time. The tests also cover converting a PSBT into
 * per-input signing packages and the text, debug form and cause chain of the signer's errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "signing_fixture.h"

namespace selvane::signing_test {
namespace {

using signer::HeldNonces;
using signer::NonceSlot;
using signer::Signer;

class SignerTest : public SigningFixture {};

// Copies the first output (a pegout, with its pegout id) until `count`
// outputs carry a pegout id; the change output stays.
void with_pegout_outputs(bitcoin::Psbt& psbt, std::size_t count) {
  // This is recounted on each loop pass because every copy adds one more pegout output.
  const auto pegouts = [&] {
    return std::count_if(psbt.outputs.begin(), psbt.outputs.end(),
                         [](const auto& o) { return wallet::get_output_pegout_id(o).has_value(); });
  };
  ASSERT_TRUE(wallet::get_output_pegout_id(psbt.outputs.front()));
  // At least one output must carry no pegout id; that output is the change, which is kept.
  ASSERT_LT(static_cast<std::size_t>(pegouts()), psbt.outputs.size()) << "a change output";
  while (static_cast<std::size_t>(pegouts()) < count) {
    // The unsigned transaction's output and the PSBT's output map are copied together so the two
    // lists stay the same length.
    psbt.unsigned_tx.outputs.push_back(psbt.unsigned_tx.outputs.front());
    psbt.outputs.push_back(psbt.outputs.front());
  }
}

TEST_F(SignerTest, Round1CommitsOnEveryInputUnderTheLocalIdentifier) {
  const bitcoin::Psbt unsigned_psbt = session_psbt();
  bitcoin::Psbt psbt = unsigned_psbt;
  // Round 1 writes into `psbt` and returns the nonces behind the commitments it wrote.
  auto nonces = Signer::round1(psbt, kMinSigners, members_[1].db, members_[1].id, kOwnFee);
  ASSERT_TRUE(nonces) << nonces.error().display();
  ASSERT_EQ(nonces->size(), psbt.inputs.size());
  for (std::size_t i = 0; i < psbt.inputs.size(); ++i) {
    const auto listed = wallet::get_signing_commitments(psbt.inputs[i]);
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_TRUE(listed.contains(members_[1].id));
    EXPECT_EQ(listed.at(members_[1].id), nonces->commitments(i));
  }
  // Each input gets nonces of its own.
  EXPECT_NE(nonces->commitments(0), nonces->commitments(1));

  // A second round 1 over the same PSBT replaces the entries, fresh nonces.
  auto again = Signer::round1(psbt, kMinSigners, members_[1].db, members_[1].id, kOwnFee);
  ASSERT_TRUE(again);
  const auto listed = wallet::get_signing_commitments(psbt.inputs[0]);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.at(members_[1].id), again->commitments(0));
  EXPECT_NE(again->commitments(0), nonces->commitments(0));
}

TEST_F(SignerTest, Round1RefusesPsbtsFailingTheStoreChecks) {
  const bitcoin::Psbt good = session_psbt();
  struct Row {
    const char* name;
    std::function<void(bitcoin::Psbt&)> spoil;
    std::string text;
  };
  // Each row spoils one thing that the store check compares against the member's UTXOs and pegout
  // requests.
  const std::vector<Row> rows = {
      {"pegout output raised",
       [](bitcoin::Psbt& p) { p.unsigned_tx.outputs[0].value.sat += 1'000; },
       "failed to validate psbt: error validating outputs: pegout output does not match its request "},
      {"input spends an unknown outpoint",
       [](bitcoin::Psbt& p) { p.unsigned_tx.inputs[0].previous_output.vout = 77; },
       "failed to validate psbt: cannot find UTXO in db"},
      {"witness utxo of another script",
       [](bitcoin::Psbt& p) { p.inputs[1].witness_utxo->script_pubkey = pegout_script(); },
       "failed to validate psbt: txout mismatch"},
      {"owner address swapped",
       [](bitcoin::Psbt& p) {
         // The input was paid to the gateway script of 0x11; naming 0x22 as owner makes the
         // tweaked key disagree with that script.
         for (auto& input : p.inputs)
           if (wallet::get_input_eth_address(input) == evm_address(0x11))
             wallet::put_input_eth_address(input, evm_address(0x22));
       },
       "failed to validate psbt: eth tweak mismatch"},
  };
  for (const auto& row : rows) {
    bitcoin::Psbt psbt = good;
    row.spoil(psbt);
    // The snapshot is taken after spoiling, so the comparison below shows only that round 1 wrote
    // nothing.
    const bitcoin::Psbt before = psbt;
    auto result = Signer::round1(psbt, kMinSigners, members_[0].db, members_[0].id, kOwnFee);
    ASSERT_FALSE(result) << row.name;
    EXPECT_TRUE(result.error().is<signer::round1_error::FailedToValidatePsbt>()) << row.name;
    // The texts are compared as prefixes because some errors append detail after them.
    EXPECT_EQ(result.error().display().substr(0, row.text.size()), row.text) << row.name;
    EXPECT_EQ(psbt, before) << row.name << ": nothing committed";
  }
}

TEST_F(SignerTest, Round1ValidatesBeforeItNeedsTheKeyPackage) {
  const fs::path dir = members_[0].dir.string() + "-nokey";
  fs::remove_all(dir);
  auto db = *database::Database::open(dir);
  // This store has the public key package and the requests but no key package and no UTXOs.
  ASSERT_TRUE(db.store_public_key_package(public_key_package()));
  ASSERT_TRUE(db.store_pegout_requests(requests_));
  bitcoin::Psbt psbt = session_psbt();
  // No UTXOs yet: the store check fails first.
  auto refused = Signer::round1(psbt, kMinSigners, db, members_[0].id, kOwnFee);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<signer::round1_error::FailedToValidatePsbt>());
  // Once the UTXOs are present, validation passes and the missing key package is reported, which
  // shows that validation runs first.
  ASSERT_TRUE(db.store_utxos(utxos_));
  auto missing = Signer::round1(psbt, kMinSigners, db, members_[0].id, kOwnFee);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug(), "MissingKeyPackage");
  fs::remove_all(dir);
}

TEST_F(SignerTest, Round2SignsEveryInputAndUsesTheNoncesUp) {
  std::map<std::size_t, HeldNonces> nonces;
  // Members 0 and 2 commit; member 2 then signs with its own nonces.
  const bitcoin::Psbt to_sign = run_round1(session_psbt(), {0, 2}, nonces);
  bitcoin::Psbt psbt = to_sign;
  auto signed_ok = Signer::round2(psbt, kMinSigners, members_[2].db, members_[2].id, kOwnFee, nonces[2]);
  ASSERT_TRUE(signed_ok) << signed_ok.error().display();
  // A successful round 2 leaves the held nonces empty.
  EXPECT_TRUE(nonces[2].empty());
  for (const auto& input : psbt.inputs) {
    const auto shares = wallet::get_signature_shares(input);
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_TRUE(shares.contains(members_[2].id));
  }
  // Used-up nonces sign nothing more.
  bitcoin::Psbt again = to_sign;
  // The empty nonce set no longer matches the input count.
  auto refused = Signer::round2(again, kMinSigners, members_[2].db, members_[2].id, kOwnFee, nonces[2]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid signing package: Number of signing nonces does not match number of inputs");
}

TEST_F(SignerTest, Round2RefusalsKeepTheNoncesAndWriteNothing) {
  std::map<std::size_t, HeldNonces> nonces;
  const bitcoin::Psbt session = session_psbt();
  const bitcoin::Psbt to_sign = run_round1(session, {0, 1, 2}, nonces);
  // Another session's nonces for member 1: same inputs, other commitments.
  std::map<std::size_t, HeldNonces> foreign;
  // A second round 1 by member 1 on the same session produces nonces that do not match the
  // commitments in `to_sign`.
  run_round1(session, {1}, foreign);

  struct Row {
    const char* name;
    std::function<void(bitcoin::Psbt&)> spoil;
    std::function<HeldNonces&()> nonces;
    std::string debug;
  };
  const std::vector<Row> rows = {
      {"other session's nonces", [](bitcoin::Psbt&) {}, [&]() -> HeldNonces& { return foreign[1]; },
       "InvalidSigningPackage(\"Invalid nonce pair for this signer\")"},
      {"no own commitments on input 1",
       [&](bitcoin::Psbt& p) {
         // With member 1's entry removed from input 1, the error names that input's index.
         p.inputs[1].proprietary.erase(
             wallet::qzr_key(wallet::kInputSigningCommitmentsSubtype, members_[1].id.serialize()));
       },
       [&]() -> HeldNonces& { return nonces[1]; }, "SignerNotFound(1)"},
      {"too few commitments", [&](bitcoin::Psbt& p) {
         // Input 0 keeps only member 1's commitment, one below kMinSigners.
         for (std::size_t m : {0, 2})
           p.inputs[0].proprietary.erase(
               wallet::qzr_key(wallet::kInputSigningCommitmentsSubtype, members_[m].id.serialize()));
       },
       [&]() -> HeldNonces& { return nonces[1]; },
       "FailedToValidatePsbt(InvalidNumberOfSigningCommitments)"},
      {"fee above the ceiling",
       [](bitcoin::Psbt& p) {
         // Dividing every output by 100 leaves most of the input value as fee, far above what the
         // member's rate allows.
         for (auto& out : p.unsigned_tx.outputs) out.value.sat /= 100;
       },
       [&]() -> HeldNonces& { return nonces[1]; }, "FailedToValidatePsbt("},
      {"501 pegout outputs, refused before anything else",
       [](bitcoin::Psbt& p) { with_pegout_outputs(p, signer::kMaxPsbtPegouts + 1); },
       [&]() -> HeldNonces& { return nonces[1]; },
       "InvalidSigningPackage(\"Too many pegouts in the psbt\")"},
      {"500 pegout outputs and the change pass that limit (and fail the store checks)",
       [](bitcoin::Psbt& p) { with_pegout_outputs(p, signer::kMaxPsbtPegouts); },
       [&]() -> HeldNonces& { return nonces[1]; }, "FailedToValidatePsbt("},
  };
  for (const auto& row : rows) {
    bitcoin::Psbt psbt = to_sign;
    row.spoil(psbt);
    const bitcoin::Psbt before = psbt;
    // Each row picks its nonce set by reference; the foreign row checks that even nonces that do
    // not fit are kept.
    HeldNonces& held = row.nonces();
    const auto first = held.commitments(0);
    auto result = Signer::round2(psbt, kMinSigners, members_[1].db, members_[1].id, kOwnFee, held);
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error().debug().substr(0, row.debug.size()), row.debug) << row.name;
    EXPECT_EQ(psbt, before) << row.name;
    // Every refusal keeps one nonce per input and leaves the first commitment unchanged.
    ASSERT_EQ(held.size(), session.inputs.size()) << row.name;
    EXPECT_EQ(held.commitments(0), first) << row.name;
  }
  // The kept nonces still sign the right PSBT.
  bitcoin::Psbt psbt = to_sign;
  // After all those refusals, member 1's nonces still sign the unspoiled package.
  EXPECT_EQ(failure(Signer::round2(psbt, kMinSigners, members_[1].db, members_[1].id, kOwnFee, nonces[1])), "ok");
}

// A transaction paying no pegout would only lock its inputs while tracked:
// no round takes part in one, and round 2's checks that need no nonces
// refuse it too.
TEST_F(SignerTest, NoRoundTakesPartInAPsbtPayingNoPegout) {
  std::map<std::size_t, HeldNonces> nonces;
  bitcoin::Psbt to_sign = run_round1(session_psbt(), {0, 1}, nonces);
  // Clearing the outputs' proprietary fields removes their pegout ids, so no output counts as a
  // pegout.
  for (auto& output : to_sign.outputs) output.proprietary.clear();
  const std::string refusal = "invalid signing package: The psbt pays no pegout";

  bitcoin::Psbt fresh = session_psbt();
  for (auto& output : fresh.outputs) output.proprietary.clear();
  EXPECT_EQ(failure(Signer::round1(fresh, kMinSigners, members_[2].db, members_[2].id, kOwnFee)), refusal);
  // check_package needs no nonces, so member 2 can run it on a package it never committed to.
  EXPECT_EQ(failure(Signer::check_package(to_sign, kMinSigners, members_[2].db, kOwnFee)), refusal);
  bitcoin::Psbt psbt = to_sign;
  EXPECT_EQ(failure(Signer::round2(psbt, kMinSigners, members_[1].db, members_[1].id, kOwnFee, nonces[1])), refusal);
  EXPECT_EQ(nonces[1].size(), to_sign.inputs.size()) << "the nonces stay for a corrected package";
}

TEST_F(SignerTest, NonceSlotHoldsOneSessionAtATime) {
  const bitcoin::Psbt session = session_psbt();
  NonceSlot slot;
  bitcoin::Psbt unsigned_copy = session;
  // Round 2 on an empty slot fails before any check of the PSBT.
  auto early = slot.round2(unsigned_copy, kMinSigners, members_[0].db, members_[0].id, kOwnFee);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().display(), "missing round 1 signing nonces");

  bitcoin::Psbt mine = session;
  ASSERT_EQ(failure(slot.round1(mine, kMinSigners, members_[0].db, members_[0].id, kOwnFee)), "ok");
  ASSERT_TRUE(slot.holding());
  bitcoin::Psbt second = session;
  // While the slot holds a session, a second round 1 is refused and its PSBT is left as it was.
  auto refused = slot.round1(second, kMinSigners, members_[0].db, members_[0].id, kOwnFee);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "already in signing session");
  EXPECT_EQ(second, session);

  // The first session goes on with the nonces it made.
  std::map<std::size_t, HeldNonces> other;
  bitcoin::Psbt to_sign = run_round1(session, {1}, other);
  // Member 1's commitments combined with member 0's bring every input to the two that signing
  // needs.
  ASSERT_TRUE(to_sign.combine(mine));
  ASSERT_EQ(failure(slot.round2(to_sign, kMinSigners, members_[0].db, members_[0].id, kOwnFee)), "ok");
  // A successful round 2 empties the slot.
  EXPECT_FALSE(slot.holding());

  bitcoin::Psbt next = session;
  EXPECT_EQ(failure(slot.round1(next, kMinSigners, members_[0].db, members_[0].id, kOwnFee)), "ok");
  // `clear` drops held nonces without a round 2.
  slot.clear();
  EXPECT_FALSE(slot.holding());
}

// A member whose commitments the package to sign left out: its refusal of
// round 2 drops the nonces (no share was made with them), so its next
// round 1 needs no abort. A package that lists it on some inputs only is
// refused as before and keeps them.
TEST_F(SignerTest, PackageWithoutTheMemberDropsItsNonces) {
  const bitcoin::Psbt session = session_psbt();
  NonceSlot slot;
  bitcoin::Psbt mine = session;
  ASSERT_EQ(failure(slot.round1(mine, kMinSigners, members_[2].db, members_[2].id, kOwnFee)), "ok");
  std::map<std::size_t, HeldNonces> others;
  // The package to sign carries the commitments of members 0 and 1 only.
  const bitcoin::Psbt without_member = run_round1(session, {0, 1}, others);

  bitcoin::Psbt partly = without_member;
  // Member 2's commitment is copied onto input 1 only, so input 0 still lacks it.
  partly.inputs[1].proprietary[wallet::qzr_key(wallet::kInputSigningCommitmentsSubtype, members_[2].id.serialize())] =
      *mine.inputs[1].find_proprietary(
          wallet::qzr_key(wallet::kInputSigningCommitmentsSubtype, members_[2].id.serialize()));
  auto kept = slot.round2(partly, kMinSigners, members_[2].db, members_[2].id, kOwnFee);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().debug(), "SignerNotFound(0)");
  // Being listed on some inputs keeps the nonces.
  EXPECT_TRUE(slot.holding());

  bitcoin::Psbt left_out = without_member;
  auto dropped = slot.round2(left_out, kMinSigners, members_[2].db, members_[2].id, kOwnFee);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().debug(), "SignerNotFound(0)");
  // Left out of every input: the nonces are dropped and the PSBT is not touched.
  EXPECT_EQ(left_out, without_member);
  EXPECT_FALSE(slot.holding());
  bitcoin::Psbt next = session;
  // The slot is empty again, so this round 1 needs no `clear`.
  EXPECT_EQ(failure(slot.round1(next, kMinSigners, members_[2].db, members_[2].id, kOwnFee)), "ok");
}

TEST_F(SignerTest, SigningPackagesNeedWitnessUtxosAndCommitments) {
  std::map<std::size_t, HeldNonces> nonces;
  const bitcoin::Psbt to_sign = run_round1(session_psbt(), {0, 1}, nonces);
  auto packages = signer::psbt_signing_packages(to_sign);
  ASSERT_TRUE(packages);
  ASSERT_EQ(packages->size(), to_sign.inputs.size());
  const auto hashes = *wallet::psbt_key_spend_sighashes(to_sign);
  for (std::size_t i = 0; i < packages->size(); ++i) {
    // Each package holds the two commitments of members 0 and 1.
    EXPECT_EQ((*packages)[i].signing_commitments.size(), 2u);
    // Each package's message is the key-spend sighash of its input.
    EXPECT_TRUE(std::equal(hashes[i].begin(), hashes[i].end(), (*packages)[i].message.begin(),
                           (*packages)[i].message.end()));
  }

  bitcoin::Psbt no_witness = to_sign;
  // Without input 2's witness UTXO, no sighash can be computed for the transaction.
  no_witness.inputs[2].witness_utxo.reset();
  auto missing = signer::psbt_signing_packages(no_witness);
  ASSERT_FALSE(missing);
  // The conversion error is wrapped as round 2 reports it, to check the full text, debug form and
  // cause chain.
  const signer::SigningError wrapped{
      signer::Round2Error{signer::round2_error::PsbtToSigningPackageConversionError{missing.error()}}};
  EXPECT_EQ(wrapped.display(),
            "round 2 error: Failed parse out to sign package: Sighash error: Missing witness utxo");
  EXPECT_EQ(wrapped.debug(), "Round2(PsbtToSigningPackageConversionError(SighashError(MissingWitnessUtxo)))");
  // The cause chain runs down to the sighash failure.
  std::vector<std::string> chain;
  for (const util::Error* e = &wrapped; e != nullptr; e = e->cause()) chain.push_back(e->debug().substr(0, 12));
  // The chain has four errors, counting `wrapped` itself, down to the missing witness UTXO.
  EXPECT_EQ(chain.size(), 4u);

  bitcoin::Psbt no_commitments = to_sign;
  // Clearing input 1's proprietary fields removes its commitments.
  no_commitments.inputs[1].proprietary.clear();
  auto uncommitted = signer::psbt_signing_packages(no_commitments);
  ASSERT_FALSE(uncommitted);
  EXPECT_EQ(uncommitted.error().display(), "Missing signing commitments");
}

TEST(SignerErrors, TextsDebugFormsAndCauses) {
  const database::DbError db_error{database::db_error::EmptyMerkleRoot{}};
  struct Row {
    signer::SigningError error;
    std::string display;
    std::string debug;
    // This says whether the round error's own cause has a further cause, as a DB or FROST error
    // does.
    bool has_cause_below_round;
  };
  const std::vector<Row> rows = {
      {signer::Round1Error{signer::round1_error::MissingKeyPackage{}}, "round 1 error: missing key package",
       "Round1(MissingKeyPackage)", false},
      {signer::Round1Error{signer::round1_error::Db{db_error}}, "round 1 error: internal DB error",
       "Round1(Db(EmptyMerkleRoot))", true},
      {signer::Round1Error{signer::round1_error::AlreadyInSigningSession{}},
       "round 1 error: already in signing session", "Round1(AlreadyInSigningSession)", false},
      {signer::Round2Error{signer::round2_error::Db{db_error}}, "round 2 error: internal DB error",
       "Round2(Db(EmptyMerkleRoot))", true},
      {signer::Round2Error{signer::round2_error::SignerNotFound{1}},
       "round 2 error: signer not found in signing package at index: 1", "Round2(SignerNotFound(1))", false},
      {signer::Round2Error{signer::round2_error::InvalidSigningPackage{util::Message(signer::kInvalidNoncePair)}},
       "round 2 error: invalid signing package: Invalid nonce pair for this signer",
       "Round2(InvalidSigningPackage(\"Invalid nonce pair for this signer\"))", false},
      {signer::Round2Error{signer::round2_error::FrostError{frost::FrostError{frost::frost_error::InvalidSignature{}}}},
       "round 2 error: internal FROST error: Invalid signature.", "Round2(FrostError(InvalidSignature))", true},
      {signer::Round2Error{signer::round2_error::FailedToDeserializePegoutId{}},
       "round 2 error: Failed to deserialize pegout id from bytes", "Round2(FailedToDeserializePegoutId)", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.display(), row.display);
    EXPECT_EQ(row.error.debug(), row.debug);
    // Every SigningError has its round error as its cause.
    ASSERT_NE(row.error.cause(), nullptr);
    EXPECT_EQ(row.error.cause()->cause() != nullptr, row.has_cause_below_round) << row.debug;
  }
  const signer::SigningError alternate{signer::Round1Error{signer::round1_error::MissingKeyPackage{}}};
  // The alternate debug form puts each nested value on its own line, indented by four spaces and
  // followed by a comma.
  EXPECT_EQ(alternate.debug(true), "Round1(\n    MissingKeyPackage,\n)");
}

}  // namespace
}  // namespace selvane::signing_test
