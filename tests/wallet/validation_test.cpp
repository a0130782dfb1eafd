/*
 * Tests validate_outputs and check_conflicting_inputs against a real Database opened per test. The
 * Validation fixture opens an empty store in a directory named by the process id and test name.
 * seeded_session fills it with a key package, two UTXOs and three pending pegouts, then builds the
 * session PSBT with select_coins. Most tests copy that PSBT, spoil one part and compare the error
 * text that failure() renders. The flags passed to validate act as bits: 0 skips the store checks
 * on inputs, 1 enables them, and higher bits add the commitment and share counts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bitcoin/taproot.h"
#include "crypto/point.h"
#include "crypto/scalar.h"
#include "database/database.h"
#include "util/hex.h"
#include "wallet/coin_selection.h"
#include "wallet/psbt_fields.h"
#include "wallet/validation.h"

namespace selvane::wallet {
namespace {

namespace fs = std::filesystem;
using database::Database;

// A P2TR-shaped script with a 32-byte witness program, and below it a P2WPKH-shaped one with 20
// bytes. Tests swap one for the other to make an output or input differ from what the store holds.
const bitcoin::Script kPegoutScript(*util::from_hex("5120" + std::string(64, 'a')));
const bitcoin::Script kOtherScript(*util::from_hex("0014" + std::string(40, 'b')));

// Only verifying_key is set. change_script() derives the change script from the same generator
// point, so a store holding this package accepts outputs to that script as change.
frost::PublicKeyPackage group_package() {
  frost::PublicKeyPackage package;
  package.verifying_key = crypto::Point::generator();
  return package;
}

// The federation's change script for group_package(): P2TR of G, no script tree.
bitcoin::Script change_script() {
  // The serialized point carries one byte before its 32 x-coordinate bytes, so copying from
  // begin() + 1 fills the x-only key exactly.
  bitcoin::XOnlyKey x;
  const auto g = *frost::serialize_element(crypto::Point::generator());
  std::copy(g.begin() + 1, g.end(), x.begin());
  return *bitcoin::p2tr_script_for_internal_key(x);
}

// The tag fills all 32 hash bytes, so distinct tags give distinct ids. The index defaults to 1, so
// pegout_id(1) and pegout_id(1, 7) differ only by index.
util::PegoutId pegout_id(std::uint8_t tag, std::uint32_t index = 1) {
  util::PegoutId id;
  id.tx_hash.fill(tag);
  id.index = index;
  return id;
}

// The fourth field is 100 + tag, so each tag gets its own value there. The last field is left
// empty.
database::PegoutRequest request(std::uint8_t tag, std::uint64_t value,
                                const bitcoin::Script& spk = kPegoutScript) {
  return database::PegoutRequest{pegout_id(tag), spk.bytes(), value, 100u + tag, std::nullopt};
}

// The tag sets both the txid bytes and the vout, so each tag names a distinct outpoint. Every UTXO
// pays change_script(). Passing with_address false leaves eth_address empty, and
// InputsAgainstTheStore relies on that: such an input accepts any address in the PSBT.
database::Utxo stored_utxo(std::uint8_t tag, std::uint64_t value, bool with_address = true) {
  database::Utxo utxo;
  std::array<std::uint8_t, 32> txid{};
  txid.fill(tag);
  utxo.outpoint = {bitcoin::Txid::from_bytes(txid), tag};
  utxo.output = {bitcoin::Amount{value}, change_script()};
  if (with_address) {
    util::EvmAddress address;
    address.bytes.fill(tag);
    utxo.eth_address = address;
  }
  return utxo;
}

// Copies the stored outpoint, output and address into the form coin selection and
// psbt_from_unsigned_tx take.
SpendableUtxo spendable(const database::Utxo& utxo) {
  return SpendableUtxo{utxo.outpoint, utxo.output, utxo.eth_address};
}

// Carries the full requested value. Whatever fee share the builder takes is the builder's, not
// this helper's.
PegoutOutput pegout_output(const database::PegoutRequest& r) {
  return PegoutOutput{r.id, bitcoin::Script(r.spk), r.value};
}

class Validation : public ::testing::Test {
 protected:
  // Removes only dir_. A test that opens a second store must remove that one itself.
  void TearDown() override { fs::remove_all(dir_); }

  // A store with the key package, two UTXOs and three pending pegouts, and
  // the session PSBT the coordinator builds from them.
  bitcoin::Psbt seeded_session() {
    EXPECT_TRUE(db_.store_public_key_package(group_package()));
    // Both UTXOs are needed for the pegouts and the change reserve.
    utxos_ = {stored_utxo(1, 250'000), stored_utxo(2, 200'000, false)};
    EXPECT_TRUE(db_.store_utxos(utxos_));
    requests_ = {request(1, 100'000), request(2, 150'000, kOtherScript), request(3, 120'000)};
    EXPECT_TRUE(db_.store_pegout_requests(requests_));
    std::vector<PegoutOutput> pegouts;
    for (const auto& r : requests_) pegouts.push_back(pegout_output(r));
    // A fixed seed makes coin selection deterministic. Tests rely on the result: outputs 0, 1 and
    // 2 pay pegouts 1, 2 and 3, and output 3 is the change.
    std::mt19937_64 rng(1);
    auto psbt = select_coins({spendable(utxos_[0]), spendable(utxos_[1])}, {}, pegouts, 2'500,
                             change_script(), rng);
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
    // returning void.
    EXPECT_TRUE(psbt) << psbt.error().display();
    return *psbt;
  }

  // The defaults of flags 1 and min_signers 2 turn on the store checks on inputs and match the two
  // committers in CommitmentAndShareCounts.
  util::Result<void, PsbtValidationError> validate(const bitcoin::Psbt& psbt, std::uint8_t flags = 1,
                                                   std::uint16_t min_signers = 2) {
    return validate_outputs(psbt, ValidationFlags{flags}, min_signers, db_);
  }

  static Database fresh_store(const fs::path& dir) {
    // Clears whatever an earlier run left in the directory, so every test starts from an empty
    // store.
    fs::remove_all(dir);
    return *Database::open(dir);
  }

  // A store of this test's own, in this process's own directory.
  fs::path dir_ = fs::temp_directory_path() / ("selvane-validation-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Declared after dir_ so that dir_ is already set when fresh_store reads it. Members initialize
  // in declaration order.
  Database db_ = fresh_store(dir_);
  std::vector<database::Utxo> utxos_;
  std::vector<database::PegoutRequest> requests_;
};

// Turns success into "ok" so that a single EXPECT_EQ on strings shows the error text whenever a
// check fails.
std::string failure(const util::Result<void, PsbtValidationError>& result) {
  return result ? std::string("ok") : result.error().display();
}

TEST_F(Validation, BuiltPsbtPassesAtFlagsZeroAndOne) {
  const bitcoin::Psbt psbt = seeded_session();
  EXPECT_EQ(failure(validate(psbt, 0)), "ok");
  EXPECT_EQ(failure(validate(psbt, 1)), "ok");
  // Validating the reparsed copy shows that the proprietary pegout and address fields survive
  // serialization.
  auto reparsed = bitcoin::Psbt::parse(psbt.serialize());
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(failure(validate(*reparsed, 1)), "ok");
}

TEST_F(Validation, StructuralFailuresInStepOrder) {
  const bitcoin::Psbt good = seeded_session();
  struct Row {
    const char* name;
    std::function<void(bitcoin::Psbt&)> spoil;
    std::string text;
  };
  // Each row breaks one structural step. The expected text is the first failure the validator
  // reaches for that spoil.
  const std::vector<Row> rows = {
      {"no inputs",
       [](bitcoin::Psbt& p) { p.inputs.clear(); p.unsigned_tx.inputs.clear(); },
       "inputs cannot be 0"},
      {"input maps short",  // only a PSBT built in memory can be so
       [](bitcoin::Psbt& p) { p.inputs.pop_back(); },
       "psbt error the input maps do not match the inputs of the unsigned transaction"},
      {"no outputs",
       [](bitcoin::Psbt& p) { p.outputs.clear(); p.unsigned_tx.outputs.clear(); },
       "outputs cannot be 0"},
      {"output maps short",
       [](bitcoin::Psbt& p) { p.outputs.pop_back(); },
       "error validating outputs: PSBT outputs length (3) does not match unsigned_tx.output length (4)"},
      {"two change outputs",
       [](bitcoin::Psbt& p) { p.outputs[0].proprietary.clear(); },
       "error validating outputs: expecting only one change output"},
      {"37-byte id is a change output",
       [](bitcoin::Psbt& p) {
         // Appending a byte leaves a pegout id field one byte longer than an id. That output is
         // then not read as a pegout and counts as a second change output.
         p.outputs[1].proprietary[qzr_key(kOutputPegoutIdSubtype)].push_back(0);
       },
       "error validating outputs: expecting only one change output"},
      {"duplicate pegout",
       [](bitcoin::Psbt& p) { p.outputs[2].proprietary = p.outputs[0].proprietary; },
       "error validating outputs: duplicate outputs"},
      {"change to another script",
       [](bitcoin::Psbt& p) { p.unsigned_tx.outputs[3].script_pubkey = kPegoutScript; },
       "error validating outputs: invalid change output"},
      {"change before a pegout",  // learners take the last output for change
       [](bitcoin::Psbt& p) {
         // Both the outputs and their maps are swapped so they stay aligned. Only the change's
         // position is then wrong.
         std::swap(p.unsigned_tx.outputs[2], p.unsigned_tx.outputs[3]);
         std::swap(p.outputs[2], p.outputs[3]);
       },
       "error validating outputs: invalid change output"},
  };
  for (const auto& row : rows) {
    // Each row spoils a fresh copy, so no row sees another row's spoil.
    bitcoin::Psbt psbt = good;
    row.spoil(psbt);
    EXPECT_EQ(failure(validate(psbt)), row.text) << row.name;
  }
}

// Bitcoin Core relays no transaction with a dust output: a change output
// below the change script's dust threshold (330 sat) is never signed.
TEST_F(Validation, DustChangeIsRefused) {
  ASSERT_TRUE(db_.store_public_key_package(group_package()));
  const database::Utxo utxo = stored_utxo(1, 100'000);
  ASSERT_TRUE(db_.store_utxos(std::vector{utxo}));
  const database::PegoutRequest r = request(1, 99'000);
  ASSERT_TRUE(db_.store_pegout_requests(std::vector{r}));
  // A fee of 1,000 sat taken off the pegout, the surplus of 1,000 sat as change.
  const bitcoin::Psbt paying = psbt_from_unsigned_tx(
      std::vector{spendable(utxo)}, std::vector{PegoutOutput{r.id, bitcoin::Script(r.spk), r.value - 1'000}},
      bitcoin::TxOut{bitcoin::Amount{1'000}, change_script()});
  // A surplus of 1,000 sat is above the change script's 330-sat threshold, so the change is
  // accepted.
  EXPECT_EQ(failure(validate(paying, 0)), "ok");
  const bitcoin::Psbt dust = psbt_from_unsigned_tx(
      std::vector{spendable(utxo)}, std::vector<PegoutOutput>{},
      bitcoin::TxOut{bitcoin::Amount{329}, change_script()});
  // 329 sat is one below the threshold.
  EXPECT_EQ(failure(validate(dust, 0)), "error validating outputs: invalid change output");
}

TEST_F(Validation, KeyPackageRequiredEvenWithoutChange) {
  bitcoin::Psbt psbt = seeded_session();
  // A second, empty store of its own. TearDown removes only dir_, so this directory is removed at
  // the end of the test.
  const fs::path other = dir_.string() + "-empty";
  fs::remove_all(other);
  Database empty = *Database::open(other);
  // Dropping the change from both the map list and the transaction shows the key package is looked
  // up even when no change output needs checking.
  psbt.outputs.pop_back();
  psbt.unsigned_tx.outputs.pop_back();
  auto result = validate_outputs(psbt, ValidationFlags{0}, 2, empty);
  EXPECT_EQ(failure(result), "error validating outputs: missing key package");
  fs::remove_all(other);
}

TEST_F(Validation, FinalizedPegoutIsNamedAndItsRequestRemoved) {
  const bitcoin::Psbt psbt = seeded_session();
  // Outputs pay pegouts 1, 2, 3 in that order; 3 and 2 are finalized.
  const std::vector<database::FinalizedPegout> finalized = {{pegout_id(3), 7, std::nullopt},
                                                            {pegout_id(2), 7, std::nullopt}};
  // Finalizing takes them out of pending; a store written by an older
  // build may still hold both.
  const auto requests = *db_.get_pending_pegouts();
  ASSERT_TRUE(db_.store_finalized_pegouts(finalized));
  ASSERT_TRUE(db_.store_pegout_requests(requests));
  auto result = validate(psbt);
  ASSERT_FALSE(result);
  const auto* outputs = result.error().get<psbt_validation_error::InvalidOutputs>();
  ASSERT_NE(outputs, nullptr);
  const auto* already = outputs->value.get<pegout_error::AlreadyFinalizedPegouts>();
  ASSERT_NE(already, nullptr);
  // Pegouts 2 and 3 are both finalized, but only pegout 2 is named. It comes first in output
  // order.
  EXPECT_EQ(already->value.ids, std::vector<util::PegoutId>{pegout_id(2)});
  EXPECT_EQ(result.error().display(),
            "error validating outputs: found already finalized psbt pegouts in db [" +
                pegout_id(2).display() + "]");
  // Pegout 2's request is removed while pegout 3 stays pending, so the validator stops at the
  // first finalized pegout.
  auto pending = *db_.get_pending_pegouts();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, pegout_id(1));
  EXPECT_EQ(pending[1].id, pegout_id(3));
}

TEST_F(Validation, PegoutOutputsMustPayTheirRequests) {
  const bitcoin::Psbt good = seeded_session();
  struct Row {
    const char* name;
    std::function<void(bitcoin::Psbt&)> spoil;
    std::string text;
  };
  // Rows that end with this bare prefix accept whichever pegout the validator names.
  const std::string mismatch = "error validating outputs: pegout output does not match its request ";
  const std::vector<Row> rows = {
      {"wrong script", [](bitcoin::Psbt& p) { p.unsigned_tx.outputs[0].script_pubkey = kOtherScript; },
       mismatch + pegout_id(1).display()},
      {"one satoshi more",
       [](bitcoin::Psbt& p) {
         // Moving one sat from the change to output 1 keeps the fee unchanged, so only that
         // pegout's amount differs from its request.
         p.unsigned_tx.outputs[1].value.sat += 1;
         p.unsigned_tx.outputs[3].value.sat -= 1;  // same fee
       },
       mismatch + pegout_id(2).display()},
      {"one satoshi less, fee one more",
       [](bitcoin::Psbt& p) { p.unsigned_tx.outputs[2].value.sat -= 1; },
       mismatch},  // every fee share may shift
      // Every pegout output carries the same share, so the fee is a multiple
      // of their count; a split of some other shape is refused.
      {"a fee no multiple of the pegout outputs",
       [](bitcoin::Psbt& p) { p.unsigned_tx.outputs[3].value.sat -= 1; },
       mismatch + pegout_id(1).display()},
      {"unknown id",
       [](bitcoin::Psbt& p) { put_output_pegout_id(p.outputs[2], pegout_id(9).to_bytes()); },
       "error validating outputs: missing psbt pegout " + pegout_id(9).display()},
  };
  for (const auto& row : rows) {
    bitcoin::Psbt psbt = good;
    row.spoil(psbt);
    const std::string actual = failure(validate(psbt, 0));
    // rfind(text, 0) == 0 checks for a prefix, which lets the bare-prefix rows match any id.
    EXPECT_EQ(actual.rfind(row.text, 0), 0u) << row.name << ": " << actual;
  }
}

TEST_F(Validation, PegoutFoundOnlyInATrackedTransaction) {
  const bitcoin::Psbt psbt = seeded_session();
  // The pegouts went into a tracked transaction that spends the same inputs.
  database::Tx tracked;
  tracked.tx = psbt.unsigned_tx;
  tracked.txid = tracked.tx.txid();
  // The tracked transaction carries the requests, while the pending list is cleared below.
  // Validation then has to find the pegouts in the tracked transaction.
  tracked.pegout_requests = requests_;
  tracked.pegout_idxs = {0, 1, 2};
  tracked.change_idxs = {3};
  tracked.created = std::chrono::system_clock::now();
  ASSERT_TRUE(db_.store_tracked_tx(tracked));
  ASSERT_TRUE(db_.clear_pending_pegouts());
  EXPECT_EQ(failure(validate(psbt, 1)), "ok");

  bitcoin::Psbt wrong = psbt;
  // Output 2 pays pegout 3. The error names it, so the tracked request is compared just as a
  // pending one would be.
  wrong.unsigned_tx.outputs[2].script_pubkey = kOtherScript;
  EXPECT_EQ(failure(validate(wrong, 1)),
            "error validating outputs: pegout output does not match its request " +
                pegout_id(3).display());
}

TEST_F(Validation, ConflictingInputRule) {
  const bitcoin::Psbt psbt = seeded_session();
  database::Tx tracked;
  tracked.tx = psbt.unsigned_tx;
  // requests_[1] is pegout 2, one the PSBT also pays.
  tracked.pegout_requests = {requests_[1]};
  tracked.created = std::chrono::system_clock::now();
  // Shares an input: the two conflict.
  tracked.tx.inputs.resize(1);
  // The txid is recomputed after editing the inputs, so the stored entry is keyed by the
  // transaction it holds.
  tracked.txid = tracked.tx.txid();
  ASSERT_TRUE(db_.store_tracked_tx(tracked));
  EXPECT_TRUE(check_conflicting_inputs(db_, psbt));
  EXPECT_EQ(failure(validate(psbt)), "ok");

  // Pays the same pegout from another outpoint: refused.
  database::Tx elsewhere = tracked;
  // Vout 99 makes this copy's only input one the PSBT does not spend. It pays pegout 2 without
  // conflicting, and that is refused.
  elsewhere.tx.inputs[0].previous_output.vout = 99;
  elsewhere.txid = elsewhere.tx.txid();
  ASSERT_TRUE(db_.store_tracked_tx(elsewhere));
  auto conflict = check_conflicting_inputs(db_, psbt);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().is<conflict_check_error::NoConflictingInput>());
  EXPECT_EQ(failure(validate(psbt)), "error validating conflicting input: no conflicting input");

  // A tracked transaction paying none of the PSBT's pegouts is no concern.
  database::Tx unrelated = elsewhere;
  // This still shares no input with the PSBT, but it pays a pegout the PSBT does not, so it is
  // ignored.
  unrelated.pegout_requests = {request(42, 1'000)};
  // The non-conflicting copy paying pegout 2 must go, or it would still refuse the PSBT.
  ASSERT_TRUE(db_.remove_tracked_tx(elsewhere.txid));
  ASSERT_TRUE(db_.store_tracked_tx(unrelated));
  EXPECT_EQ(failure(validate(psbt)), "ok");
}

// A PSBT of one stored input and one change output, to reach the fee steps
// without pegout outputs.
bitcoin::Psbt change_only(const database::Utxo& utxo, std::uint64_t change_value) {
  const SpendableUtxo in = spendable(utxo);
  return psbt_from_unsigned_tx(std::span(&in, 1), {},
                               bitcoin::TxOut{bitcoin::Amount{change_value}, change_script()});
}

TEST_F(Validation, FeeSteps) {
  ASSERT_TRUE(db_.store_public_key_package(group_package()));
  const database::Utxo utxo = stored_utxo(5, 20'001);
  ASSERT_TRUE(db_.store_utxos(std::vector{utxo}));

  bitcoin::Psbt negative = change_only(utxo, 20'002);
  EXPECT_EQ(failure(validate(negative, 0)), "negative fee");

  // An input of 20,001 and change of 10,000 give a fee of 10,001, one sat above the 10,000 in
  // outputs.
  bitcoin::Psbt equal = change_only(utxo, 10'000);  // fee 10,001 over 10,000 in outputs
  auto sanity = validate(equal, 0);
  ASSERT_FALSE(sanity);
  EXPECT_EQ(sanity.error().display(),
            "fee cannot be greater than the total value of all outputs, fee = 0.00010001 BTC, "
            "total value = 0.00010000 BTC");
  EXPECT_EQ(sanity.error().debug(), "FeeSanityCheck(10001 SAT, 10000 SAT)");
  // A fee equal to the outputs, 10,000 against 10,000, passes. The sanity step refuses only a fee
  // strictly greater.
  EXPECT_EQ(failure(validate(change_only(stored_utxo(5, 20'000), 10'000), 0)), "ok");

  bitcoin::Psbt no_utxo = change_only(utxo, 10'000);
  // Without a witness UTXO the input's value is unknown. The failure comes from the PSBT layer,
  // even at flags 0.
  no_utxo.inputs[0].witness_utxo.reset();
  auto psbt_error = validate(no_utxo, 0);
  ASSERT_FALSE(psbt_error);
  EXPECT_TRUE(psbt_error.error().is<psbt_validation_error::PsbtError>());
}

TEST_F(Validation, FeeRateCeilingAtExtraction) {
  ASSERT_TRUE(db_.store_public_key_package(group_package()));
  // Amounts are fixed-width fields, so a transaction's weight does not depend on them. A 1-sat
  // probe gives the weight of every PSBT built here.
  const bitcoin::Psbt probe = change_only(stored_utxo(6, 1), 0);
  const std::uint64_t weight = probe.unsigned_tx.weight();
  // Below 1,000 weight units, one more sat raises fee × 1000 / weight by more than one, so the
  // extra sat surely crosses the ceiling.
  ASSERT_LT(weight, 1000u);
  // The fee is chosen so that fee × 1000 / weight is exactly the ceiling.
  const std::uint64_t at_ceiling = kMaxTxFeeRate * weight / 1000;
  const std::uint64_t change = 10'000'000;  // above the fee, so the sanity step passes
  for (auto [extra, passes] : {std::pair{std::uint64_t{0}, true}, std::pair{std::uint64_t{1}, false}}) {
    const database::Utxo utxo = stored_utxo(6, change + at_ceiling + extra);
    // Same tag, same outpoint. Resetting replaces the stored value so that the input matches this
    // iteration's amount.
    ASSERT_TRUE(db_.reset_utxos(std::vector{utxo}));
    auto result = validate(change_only(utxo, change), 1);
    if (passes) {
      EXPECT_EQ(failure(result), "ok");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display().rfind("extract tx error: An absurdly high fee rate of ", 0), 0u);
    }
    EXPECT_EQ(failure(validate(change_only(utxo, change), 0)), "ok");  // no flags, no ceiling
  }
}

TEST_F(Validation, InputsAgainstTheStore) {
  const bitcoin::Psbt good = seeded_session();
  struct Row {
    const char* name;
    std::function<void(bitcoin::Psbt&)> spoil;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"eth address missing",
       [](bitcoin::Psbt& p) {
         // Only inputs that carry an address lose it. The input whose stored UTXO has none is left
         // as it was.
         for (auto& in : p.inputs)
           if (get_input_eth_address(in)) in.proprietary.erase(qzr_key(kInputEthAddressSubtype));
       },
       "eth tweak mismatch"},
      {"eth address differs",
       [](bitcoin::Psbt& p) {
         util::EvmAddress a;
         a.bytes.fill(0x77);
         for (auto& in : p.inputs)
           if (get_input_eth_address(in)) put_input_eth_address(in, a);
       },
       "eth tweak mismatch"},
      {"input without address in store accepts any",
       [](bitcoin::Psbt& p) {
         util::EvmAddress a;
         a.bytes.fill(0x77);
         // Giving an address to the input whose stored UTXO has none is accepted, so the store
         // only holds inputs to an address it records.
         for (auto& in : p.inputs)
           if (!get_input_eth_address(in)) put_input_eth_address(in, a);
       },
       "ok"},
      {"witness utxo script differs",
       [](bitcoin::Psbt& p) { p.inputs.back().witness_utxo->script_pubkey = kOtherScript; },
       "txout mismatch"},
  };
  for (const auto& row : rows) {
    bitcoin::Psbt psbt = good;
    row.spoil(psbt);
    EXPECT_EQ(failure(validate(psbt, 1)), row.text) << row.name;
  }
}

TEST_F(Validation, InputMustBeOurs) {
  ASSERT_TRUE(db_.store_public_key_package(group_package()));
  const database::Utxo ours = stored_utxo(1, 50'000);
  const database::Utxo foreign = stored_utxo(2, 50'000);
  ASSERT_TRUE(db_.store_utxos(std::vector{ours}));
  const std::vector<SpendableUtxo> both = {spendable(foreign), spendable(ours)};
  const bitcoin::Psbt psbt = psbt_from_unsigned_tx(
      both, {}, bitcoin::TxOut{bitcoin::Amount{90'000}, change_script()});
  // Flags 0 does no store lookup, so the foreign input goes unnoticed. Flags 1 finds it missing.
  EXPECT_EQ(failure(validate(psbt, 0)), "ok");
  auto result = validate(psbt, 1);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<psbt_validation_error::UtxoNotFound>());
  EXPECT_EQ(result.error().display(), "cannot find UTXO in db");
}

// Only while the node reports the tracked transaction confirmed, and only
// while it is not released: a transaction spending the change of one that
// may never confirm could be left tracked for good.
TEST_F(Validation, TheChangeOfAConfirmedTrackedTransactionCountsAsOurs) {
  ASSERT_TRUE(db_.store_public_key_package(group_package()));
  // A tracked transaction whose block this member has not finalized yet:
  // output 1 is its change, output 0 pays someone else.
  database::Tx tracked;
  tracked.tx.inputs = {bitcoin::TxIn{stored_utxo(3, 80'000).outpoint, {}, 0, {}}};
  tracked.tx.outputs = {bitcoin::TxOut{bitcoin::Amount{20'000}, kOtherScript},
                        bitcoin::TxOut{bitcoin::Amount{50'000}, change_script()}};
  tracked.txid = tracked.tx.txid();
  tracked.change_idxs = {1};
  tracked.created = std::chrono::system_clock::now();
  ASSERT_TRUE(db_.store_tracked_tx(tracked));
  // Spends output vout of the tracked transaction, with 5,000 sat of fee and the rest as change.
  const auto spending = [&](std::uint32_t vout) {
    const SpendableUtxo input{{tracked.txid, vout}, tracked.tx.outputs[vout], std::nullopt};
    const bitcoin::Amount left{input.output.value.to_sat() - 5'000};
    return psbt_from_unsigned_tx(std::vector{input}, {}, bitcoin::TxOut{left, change_script()});
  };
  std::vector<bitcoin::OutPoint> asked;
  bool confirmed = true;
  // Stands in for the node. It records each outpoint it is asked about and answers with the
  // current value of confirmed.
  const ConfirmedOutput node = [&](const bitcoin::OutPoint& outpoint) {
    asked.push_back(outpoint);
    return confirmed;
  };
  auto check = [&](std::uint32_t vout) {
    return failure(validate_outputs(spending(vout), ValidationFlags{1}, 2, db_, node));
  };
  EXPECT_EQ(check(1), "ok");
  EXPECT_EQ(asked, (std::vector<bitcoin::OutPoint>{{tracked.txid, 1}}));
  EXPECT_EQ(check(0), "cannot find UTXO in db");
  // Output 0 is not among change_idxs, so it is refused without asking the node.
  EXPECT_EQ(asked.size(), 1u) << "only a change output is worth asking about";
  // The validate helper passes no node callback, so the tracked change is not counted as a UTXO.
  EXPECT_EQ(failure(validate(spending(1), 1)), "cannot find UTXO in db") << "no node to ask";
  confirmed = false;
  EXPECT_EQ(check(1), "cannot find UTXO in db");
  confirmed = true;
  // After release the node still says confirmed, yet the output is refused.
  ASSERT_TRUE(db_.release_tracked_tx(tracked.txid, {}));
  EXPECT_EQ(check(1), "cannot find UTXO in db");
}

TEST_F(Validation, MissingWitnessUtxoWithStoredUtxo) {
  ASSERT_TRUE(db_.store_public_key_package(group_package()));
  const database::Utxo utxo = stored_utxo(3, 50'000, false);
  ASSERT_TRUE(db_.store_utxos(std::vector{utxo}));
  bitcoin::Psbt psbt = change_only(utxo, 40'000);
  // The fee still reads from a full previous transaction.
  bitcoin::Transaction previous;
  // Only output 3 matters. The others are default outputs that fill the indices before it.
  previous.outputs.resize(4);
  previous.outputs[3] = utxo.output;
  psbt.inputs[0].witness_utxo.reset();
  psbt.inputs[0].non_witness_utxo = previous;
  // Pointing the input at the previous transaction's output 3 keeps the non-witness UTXO
  // consistent with the input, so the fee can be read from it.
  psbt.unsigned_tx.inputs[0].previous_output = {previous.txid(), 3};
  database::Utxo moved = utxo;
  moved.outpoint = psbt.unsigned_tx.inputs[0].previous_output;
  // Storing the UTXO under its new outpoint makes the store lookup succeed. The missing witness
  // UTXO is then the only failure left.
  ASSERT_TRUE(db_.store_utxos(std::vector{moved}));
  EXPECT_EQ(failure(validate(psbt, 1)), "missing witness utxo");
}

TEST_F(Validation, CommitmentAndShareCounts) {
  bitcoin::Psbt psbt = seeded_session();
  const auto g = *frost::serialize_element(crypto::Point::generator());
  bitcoin::Bytes commitment_bytes;
  const auto header = frost::header_bytes();
  // The commitment bytes are the header followed by the same point twice. The share is 32 zero
  // bytes.
  commitment_bytes.insert(commitment_bytes.end(), header.begin(), header.end());
  commitment_bytes.insert(commitment_bytes.end(), g.begin(), g.end());
  commitment_bytes.insert(commitment_bytes.end(), g.begin(), g.end());
  const auto commitments = *frost::SigningCommitments::deserialize(commitment_bytes);
  const auto share = *frost::SignatureShare::deserialize(bitcoin::Bytes(32, 0));
  auto member = [](std::uint16_t n) { return *frost::Identifier::from_u16(n); };

  // Two members committed on every input; min_signers 2.
  for (auto& in : psbt.inputs) {
    put_signing_commitment(in, member(1), commitments);
    put_signing_commitment(in, member(2), commitments);
  }
  EXPECT_EQ(failure(validate(psbt, 3, 2)), "ok");
  // Two commitments per input fall short of min_signers 3.
  EXPECT_EQ(failure(validate(psbt, 3, 3)), "invalid number of signing commitments");
  EXPECT_EQ(failure(validate(psbt, 2, 3)), "ok");  // COMMITMENTS without UTXOS adds nothing

  // Shares: none passes 7; three fail 7; two pass 7 and need matching ids for 11.
  EXPECT_EQ(failure(validate(psbt, 7, 2)), "ok");
  // Flag 11 requires shares, and none are present yet.
  EXPECT_EQ(failure(validate(psbt, 11, 2)), "invalid number of partial signatures");
  for (auto& in : psbt.inputs) {
    put_signature_share(in, member(1), share);
    // Shares come from members 1 and 3 while commitments come from 1 and 2. The count of two
    // passes, but the ids disagree under flag 11.
    put_signature_share(in, member(3), share);
  }
  EXPECT_EQ(failure(validate(psbt, 7, 2)), "ok");
  EXPECT_EQ(failure(validate(psbt, 11, 2)), "frost id mismatch");
  // A third share on the first input alone gives it three, which fails the count at min_signers 2.
  put_signature_share(psbt.inputs[0], member(2), share);
  EXPECT_EQ(failure(validate(psbt, 7, 2)), "invalid number of partial signatures");
  EXPECT_EQ(failure(validate(psbt, 1, 2)), "ok");  // read, not counted
}

TEST(ValidationErrors, TextsDebugFormsAndCauses) {
  const PsbtValidationError count{
      PegoutError{pegout_error::OutputCountMismatch{2, 3}}};
  // The debug form nests each variant's name around the one it wraps.
  EXPECT_EQ(count.debug(), "InvalidOutputs(OutputCountMismatch(2, 3))");
  ASSERT_NE(count.cause(), nullptr);
  EXPECT_EQ(count.cause()->cause(), nullptr);

  const PsbtValidationError tracked{ConflictCheckError{
      conflict_check_error::FailedToGetTrackedTxs{database::DbError{database::db_error::EmptyMerkleRoot{}}}}};
  EXPECT_EQ(tracked.display(), "error validating conflicting input: failed to get tracked txs");
  EXPECT_EQ(tracked.debug(), "ConflictingInputError(FailedToGetTrackedTxs(EmptyMerkleRoot))");
  ASSERT_NE(tracked.cause(), nullptr);
  ASSERT_NE(tracked.cause()->cause(), nullptr);
  EXPECT_EQ(tracked.cause()->cause()->display(), "empty merkle root");

  const PsbtValidationError db{
      PegoutError{database::DbError{database::db_error::EmptyMerkleRoot{}}}};
  // A database error inside a PegoutError displays as a missing key package followed by the
  // database's own text.
  EXPECT_EQ(db.display(), "error validating outputs: missing key package empty merkle root");

  const PegoutError missing{pegout_error::MissingPsbtPegout{pegout_id(1, 7)}};
  EXPECT_EQ(missing.debug(), "MissingPsbtPegout(" + pegout_id(1, 7).display() + ")");
  EXPECT_EQ(missing.cause(), nullptr);
  // A list of ids displays in brackets, separated by commas.
  const PegoutError old{pegout_error::PegoutIdTooOld{util::PegoutIdList{{pegout_id(1), pegout_id(2)}}}};
  EXPECT_EQ(old.display(), "pegout id is too old [" + pegout_id(1).display() + ", " +
                               pegout_id(2).display() + "]");

  const std::pair<PsbtValidationError, const char*> units[] = {
      {psbt_validation_error::NoInputs{}, "inputs cannot be 0"},
      {psbt_validation_error::FeeRateCalculationError{}, "cannot calculate fee rate"},
      {psbt_validation_error::UtxoNotFound{}, "cannot find UTXO in db"},
      {psbt_validation_error::FeeOverflow{}, "fee overflow"},
  };
  for (const auto& [error, text] : units) EXPECT_EQ(error.display(), text);
  // These pin the positions of the alternatives in each error variant. Reordering the alternatives
  // changes index() and fails here.
  EXPECT_EQ(PsbtValidationError{psbt_validation_error::NegativeFee{}}.index(), 16u);
  EXPECT_EQ(PegoutError{pegout_error::PegoutOutputMismatch{pegout_id(1)}}.index(), 13u);
}

}  // namespace
}  // namespace selvane::wallet
