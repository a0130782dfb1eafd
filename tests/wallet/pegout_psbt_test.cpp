/*
 * Tests building pegout transactions as PSBTs. psbt_from_unsigned_tx lays out the selected UTXOs
 * as inputs, and the pegouts then optional change as outputs, with proprietary fields for a
 * version, the EVM address and the pegout id. predicted_weight and estimate_fee price the
 * transaction, and apply_fee_to_pegouts splits the fee evenly across pegout outputs, dropping
 * those that fall to dust and pricing again. check_refund_balance requires change to equal inputs
 * less kept pegouts. select_coins combines these: it spends every required UTXO, adds the largest
 * optional ones needed, and pays the earliest payable pegouts up to the session limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "util/hex.h"
#include "wallet/coin_selection.h"
#include "wallet/psbt_fields.h"

namespace selvane::wallet {
namespace {

// Dereferences the parse result, so each script must be valid hex.
bitcoin::Script script(const std::string& hex) { return bitcoin::Script(*util::from_hex(hex)); }

// 0x51 0x20 then 32 bytes is a witness v1 (P2TR) script, and 0x00 0x14 then 20 bytes is P2WPKH.
// The fill bytes keep the three scripts unequal.
const bitcoin::Script kChange = script("5120" + std::string(64, 'c'));
const bitcoin::Script kP2trA = script("5120" + std::string(64, 'a'));
const bitcoin::Script kP2wpkh = script("0014" + std::string(40, 'b'));

util::PegoutId id(std::uint8_t tag, std::uint32_t index = 0) {
  util::PegoutId out;
  out.tx_hash.fill(tag);
  out.index = index;
  return out;
}

PegoutOutput pegout(std::uint8_t tag, std::uint64_t value, const bitcoin::Script& spk = kP2trA) {
  // The index is 0x01020304 + tag, so pegout 7 ends in 0x0b, as the big-endian check further down
  // expects.
  return PegoutOutput{id(tag, 0x01020304u + tag), spk, value};
}

SpendableUtxo utxo(std::uint8_t tag, std::uint64_t value, bool with_address = true) {
  SpendableUtxo out;
  std::array<std::uint8_t, 32> txid{};
  txid.fill(tag);
  // txid bytes and output index both equal the tag, so distinct tags give distinct outpoints.
  out.outpoint = bitcoin::OutPoint{bitcoin::Txid::from_bytes(txid), tag};
  // Every test UTXO pays to kChange, the wallet's own change script.
  out.output = bitcoin::TxOut{bitcoin::Amount{value}, kChange};
  if (with_address) {
    util::EvmAddress address;
    address.bytes.fill(tag);
    out.eth_address = address;
  }
  return out;
}

std::uint64_t total_in(const bitcoin::Psbt& psbt) {
  std::uint64_t total = 0;
  // Needs witness_utxo on every input, which psbt_from_unsigned_tx sets.
  for (const auto& input : psbt.inputs) total += input.witness_utxo->value.sat;
  return total;
}

// The transaction as it will be broadcast: every input signed by key path.
bitcoin::Transaction signed_form(const bitcoin::Psbt& psbt) {
  bitcoin::Transaction tx = psbt.unsigned_tx;
  // One 64-byte witness element per input has the size of a key-path Schnorr signature with the
  // default sighash. Its content does not matter for weight.
  for (auto& input : tx.inputs) input.witness = {bitcoin::Bytes(64, 0x5a)};
  return tx;
}

TEST(PsbtFromUnsignedTx, CarriesInputAndOutputFields) {
  const std::vector<SpendableUtxo> selected = {utxo(1, 50'000), utxo(2, 60'000, false)};
  const std::vector<PegoutOutput> pegouts = {pegout(7, 20'000), pegout(8, 30'000, kP2wpkh)};
  const bitcoin::TxOut change{bitcoin::Amount{60'000}, kChange};
  // The change's 60'000 is given explicitly here; nothing is derived from the inputs.
  const bitcoin::Psbt psbt = psbt_from_unsigned_tx(selected, pegouts, change);

  const bitcoin::Transaction& tx = psbt.unsigned_tx;
  EXPECT_EQ(tx.version, 2);
  EXPECT_EQ(tx.lock_time, 0u);
  ASSERT_EQ(tx.inputs.size(), 2u);
  ASSERT_EQ(psbt.inputs.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(tx.inputs[i].previous_output, selected[i].outpoint);
    // Every input must carry sequence 0xFFFFFFFD.
    EXPECT_EQ(tx.inputs[i].sequence, 0xFFFFFFFDu);
    EXPECT_TRUE(tx.inputs[i].script_sig.empty());
    EXPECT_TRUE(tx.inputs[i].witness.empty());
    EXPECT_EQ(psbt.inputs[i].witness_utxo, selected[i].output);
    const bitcoin::Bytes* version = psbt.inputs[i].find_proprietary(qzr_key(kInputVersionSubtype));
    ASSERT_NE(version, nullptr);
    // The input version field is four zero bytes.
    EXPECT_EQ(*version, (bitcoin::Bytes{0, 0, 0, 0}));
  }
  EXPECT_EQ(get_input_eth_address(psbt.inputs[0]), selected[0].eth_address);
  EXPECT_EQ(get_input_eth_address(psbt.inputs[1]), std::nullopt);
  EXPECT_EQ(psbt.inputs[1].proprietary.size(), 1u);  // the version only

  // The pegouts come first in request order, then the change last, with no proprietary fields.
  ASSERT_EQ(tx.outputs.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(tx.outputs[i].value.sat, pegouts[i].value);
    EXPECT_EQ(tx.outputs[i].script_pubkey, pegouts[i].spk);
    const bitcoin::Bytes* raw = psbt.outputs[i].find_proprietary(qzr_key(kOutputPegoutIdSubtype));
    ASSERT_NE(raw, nullptr);
    const auto expected = pegouts[i].id.to_bytes();
    EXPECT_EQ(*raw, bitcoin::Bytes(expected.begin(), expected.end()));
    EXPECT_EQ(get_output_pegout_id(psbt.outputs[i]), pegouts[i].id);
  }
  // Index big-endian at the end of the id.
  const bitcoin::Bytes* raw = psbt.outputs[0].find_proprietary(qzr_key(kOutputPegoutIdSubtype));
  EXPECT_EQ(std::vector<std::uint8_t>(raw->end() - 4, raw->end()),
            (std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x0b}));
  EXPECT_EQ(tx.outputs[2], change);
  EXPECT_TRUE(psbt.outputs[2].proprietary.empty());

  // The PSBT survives its own byte form.
  auto reparsed = bitcoin::Psbt::parse(psbt.serialize());
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(*reparsed, psbt);
}

TEST(PredictedWeight, EqualsWeightOnceSignedByKeyPath) {
  // 300 inputs need a three-byte compact-size count, so the prediction is checked across that
  // boundary as well as for small counts.
  for (std::size_t inputs : {1u, 2u, 7u, 300u}) {
    std::vector<SpendableUtxo> selected;
    for (std::size_t i = 0; i < inputs; ++i) selected.push_back(utxo(static_cast<std::uint8_t>(i), 1'000));
    std::vector<PegoutOutput> pegouts;
    // Alternates P2TR, P2WPKH, P2TR, so the prediction covers both output sizes.
    for (std::uint8_t i = 0; i < 3; ++i) pegouts.push_back(pegout(i, 100, i % 2 ? kP2wpkh : kP2trA));
    const bitcoin::Psbt psbt =
        psbt_from_unsigned_tx(selected, pegouts, bitcoin::TxOut{bitcoin::Amount{5}, kChange});
    auto weight = predicted_weight(psbt);
    ASSERT_TRUE(weight);
    EXPECT_EQ(*weight, signed_form(psbt).weight()) << inputs;
  }
}

TEST(ApplyFeeToPegouts, FeeSharesComeOffThePegoutsAndChangeKeepsTheSurplus) {
  const std::vector<SpendableUtxo> selected = {utxo(1, 500'000), utxo(2, 300'000)};
  const std::vector<PegoutOutput> pegouts = {pegout(1, 100'000), pegout(2, 250'000),
                                             pegout(3, 250'000, kP2wpkh)};
  // rate is per 1000 weight units: 2'500 sat/kWU is 2.5 sat/WU, or 10 sat/vB.
  const std::uint64_t rate = 2'500;  // 10 sat/vB
  auto built = apply_fee_to_pegouts(selected, pegouts, kChange, rate);
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->dropped.empty());
  const bitcoin::Psbt& psbt = built->psbt;
  // Only the change value differs from the built transaction, so the weight and the estimate
  // match.
  const std::uint64_t fee = *estimate_fee(
      selected, pegouts, bitcoin::TxOut{bitcoin::Amount{200'000}, kChange}, rate);
  // The fee is weight × rate / 1000 rounded up.
  EXPECT_EQ(fee, (*predicted_weight(psbt) * rate + 999) / 1000);
  // Every pegout carries ⌈fee / 3⌉: the fee is three times that.
  const std::uint64_t share = (fee + 2) / 3;
  // Each output is cut by the same rounded-up share, so the fee can exceed the estimate by up to 2
  // sat. For example, an estimate of 1'000 gives shares of 334 and a fee of 1'002.
  EXPECT_EQ(psbt.fee()->sat, 3 * share);
  ASSERT_EQ(psbt.unsigned_tx.outputs.size(), 4u);
  // The fee does not touch the change: it keeps 800'000 of inputs less 600'000 of pegouts.
  EXPECT_EQ(psbt.unsigned_tx.outputs[3].value.sat, 800'000u - 600'000u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(psbt.unsigned_tx.outputs[i].value.sat, pegouts[i].value - share) << i;
  EXPECT_TRUE(check_refund_balance(psbt, selected, kChange, 600'000));
}

TEST(ApplyFeeToPegouts, DropsDustAndPricesTheLighterTransaction) {
  const std::vector<SpendableUtxo> selected = {utxo(1, 1'000'000)};
  // 25'000 sat/kWU is 100 sat/vB, which makes a 500-sat pegout dust once it carries its share.
  const std::uint64_t rate = 25'000;  // 100 sat/vB
  const std::vector<PegoutOutput> pegouts = {pegout(1, 200'000), pegout(2, 500),
                                             pegout(3, 300'000)};
  auto built = apply_fee_to_pegouts(selected, pegouts, kChange, rate);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->dropped, std::vector<util::PegoutId>{pegouts[1].id});
  const bitcoin::Psbt& psbt = built->psbt;
  ASSERT_EQ(psbt.unsigned_tx.outputs.size(), 3u);
  EXPECT_EQ(get_output_pegout_id(psbt.outputs[0]), pegouts[0].id);
  EXPECT_EQ(get_output_pegout_id(psbt.outputs[1]), pegouts[2].id);
  const std::vector<PegoutOutput> kept = {pegouts[0], pegouts[2]};
  // fee2 prices the kept outputs with change 1'000'000 − 500'000, and fee3 the full set with
  // change 499'500.
  const std::uint64_t fee2 = *estimate_fee(
      selected, kept, bitcoin::TxOut{bitcoin::Amount{500'000}, kChange}, rate);
  const std::uint64_t fee3 = *estimate_fee(
      selected, pegouts, bitcoin::TxOut{bitcoin::Amount{499'500}, kChange}, rate);
  // One fewer output weighs less, so the kept pegouts share the smaller fee2.
  EXPECT_LT(fee2, fee3);
  // Two kept pegouts each pay ⌈fee2/2⌉.
  EXPECT_EQ(psbt.fee()->sat, 2 * ((fee2 + 1) / 2));
  EXPECT_EQ(psbt.unsigned_tx.outputs[2].value.sat, 500'000u);  // inputs less the kept pegouts
}

// A pegout that clears dust beside more outputs may not once fewer share a
// heavier per-output fee: pricing goes on until a round drops nothing.
TEST(ApplyFeeToPegouts, PricingRepeatsUntilNothingDrops) {
  const std::vector<SpendableUtxo> selected = {utxo(1, 10'000'000)};
  const std::uint64_t rate = 25'000;
  // The probes price weight only, so the change value 0 does not matter.
  const bitcoin::TxOut change{bitcoin::Amount{0}, kChange};
  // Fees of the transaction with three and with two pegout outputs.
  const std::vector<PegoutOutput> probe3 = {pegout(1, 0), pegout(2, 0), pegout(3, 0)};
  const std::vector<PegoutOutput> probe2 = {pegout(2, 0), pegout(3, 0)};
  const std::uint64_t share3 = (*estimate_fee(selected, probe3, change, rate) + 2) / 3;
  const std::uint64_t share2 = (*estimate_fee(selected, probe2, change, rate) + 1) / 2;
  // Two outputs share a slightly smaller fee among fewer payers, so each share is larger.
  ASSERT_GT(share2, share3);
  // Pegout 2 clears dust with the share of three outputs but not with that
  // of two; pegout 1 is dust either way.
  const std::vector<PegoutOutput> pegouts = {pegout(1, 100), pegout(2, 330 + share3), pegout(3, 1'000'000)};
  // Round 1 drops pegout 1 (100 sat). Round 2 gives pegout 2 the larger share2, which leaves it
  // under 330, so it is dropped. Round 3 drops nothing.
  auto built = apply_fee_to_pegouts(selected, pegouts, kChange, rate);
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->dropped, (std::vector<util::PegoutId>{pegouts[0].id, pegouts[1].id}));
  const auto& outputs = built->psbt.unsigned_tx.outputs;
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(get_output_pegout_id(built->psbt.outputs[0]), pegouts[2].id);
  // The sole remaining pegout bears the whole fee.
  EXPECT_EQ(outputs[0].value.sat + built->psbt.fee()->sat, 1'000'000u);
  EXPECT_TRUE(check_refund_balance(built->psbt, selected, kChange, 1'000'000));

  // When every round drops something until none is left, nothing is viable.
  auto none = apply_fee_to_pegouts(selected, {{pegout(1, 100), pegout(2, 330 + share3)}}, kChange, rate);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<coin_selection_error::NoViableOutputs>());
}

TEST(ChangeBeforeFee, ShortInputsAreInsufficientFundsAndDustIsNoChange) {
  const std::vector<SpendableUtxo> selected = {utxo(1, 1'000)};
  const std::vector<PegoutOutput> pegouts = {pegout(1, 1'001)};
  auto change = change_before_fee(selected, pegouts, kChange);
  ASSERT_FALSE(change);
  // Inputs of 1'000 against 1'001 requested fail before any fee is considered, and the error
  // carries both totals.
  EXPECT_EQ(change.error().get<coin_selection_error::CoinSelectionBnb>()->value,
            (InsufficientFunds{1'001, 1'000}));
  // The P2TR change's dust threshold is 330 sat.
  for (const std::uint64_t paid : {1'000u, 700u, 671u}) {
    // Surpluses of 0, 300 and 329 give no change output: the inner optional is empty, though the
    // call succeeds.
    auto none = change_before_fee(selected, {{pegout(1, paid)}}, kChange);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << paid;
  }
  auto kept = change_before_fee(selected, {{pegout(1, 670)}}, kChange);
  ASSERT_TRUE(kept && *kept);
  // A surplus of exactly 330 is the smallest that is kept as change.
  EXPECT_EQ((*kept)->value.sat, 330u);
  EXPECT_EQ((*kept)->script_pubkey, kChange);
}

TEST(ChangeOutputIndex, TheLastOutputAtTheChangeScriptOnly) {
  const bitcoin::TxOut change{bitcoin::Amount{1'000}, kChange};
  const bitcoin::TxOut paid{bitcoin::Amount{1'000}, kP2trA};
  using Outputs = std::vector<bitcoin::TxOut>;
  const struct {
    Outputs outputs;
    std::optional<std::size_t> index;
  } rows[] = {
      {{}, std::nullopt},
      {{paid}, std::nullopt},
      {{paid, change}, 1},
      {{change, paid}, std::nullopt},
      {{change, paid, change}, 2},
      {{change}, 0},
  };
  // Only the last output counts, and only if its script is the change script: an earlier output at
  // kChange is not change, and an empty list gives none.
  for (std::size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(change_output_index(rows[i].outputs, kChange), rows[i].index) << "row " << i;
}

// A surplus above zero yet below the change's dust threshold can neither be
// change nor fee: the newest pegout waits, and the older ones are paid.
TEST(ApplyFeeToPegouts, ASurplusTooSmallForChangeLeavesTheNewestPegoutOut) {
  const std::uint64_t rate = 250;
  const std::vector<SpendableUtxo> selected = {utxo(1, 300'100)};
  const std::vector<PegoutOutput> pegouts = {pegout(1, 50'000), pegout(2, 50'000), pegout(3, 200'000)};
  // Inputs of 300'100 against 300'000 leave 100, too little for change. The last pegout is
  // dropped, and its 200'000 joins the surplus, giving change of 200'100.
  auto built = apply_fee_to_pegouts(selected, pegouts, kChange, rate);
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->dropped, std::vector<util::PegoutId>{pegouts[2].id});
  const auto& outputs = built->psbt.unsigned_tx.outputs;
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(change_output_index(outputs, kChange), std::optional<std::size_t>{2});
  EXPECT_EQ(outputs[2].value.sat, 200'100u);
  EXPECT_TRUE(check_refund_balance(built->psbt, selected, kChange, 100'000));

  // One pegout with such a surplus cannot be paid at all.
  auto alone = apply_fee_to_pegouts(selected, {{pegout(1, 300'000)}}, kChange, rate);
  ASSERT_FALSE(alone);
  EXPECT_TRUE(alone.error().is<coin_selection_error::NoViableOutputs>());

  // No surplus at all: no change, every pegout paid.
  auto exact = apply_fee_to_pegouts(selected, {{pegout(1, 300'100)}}, kChange, rate);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->dropped.empty());
  EXPECT_EQ(exact->psbt.unsigned_tx.outputs.size(), 1u);
  EXPECT_TRUE(check_refund_balance(exact->psbt, selected, kChange, 300'100));
}

TEST(CheckRefundBalance, ChangeMustHoldInputsLessKeptPegouts) {
  const std::vector<SpendableUtxo> selected = {utxo(1, 100'000)};
  const std::vector<PegoutOutput> pegouts = {pegout(1, 40'000)};
  const bitcoin::Psbt good =
      psbt_from_unsigned_tx(selected, pegouts, bitcoin::TxOut{bitcoin::Amount{60'000}, kChange});
  EXPECT_TRUE(check_refund_balance(good, selected, kChange, 40'000));

  // A kept total of 40'001 implies change of 59'999, so the error reports change 60'000, inputs
  // 100'000 and kept 40'001.
  auto off = check_refund_balance(good, selected, kChange, 40'001);
  ASSERT_FALSE(off);
  const auto* sanity = off.error().get<coin_selection_error::SanityCheckError>();
  ASSERT_NE(sanity, nullptr);
  EXPECT_EQ(*sanity->value.get<wallet_calculation_error::BadRefundBalance>(),
            (wallet_calculation_error::BadRefundBalance{60'000, 100'000, 40'001}));

  // Without a change output there must be no surplus.
  const bitcoin::Psbt changeless = psbt_from_unsigned_tx(selected, pegouts, std::nullopt);
  // The 60'000 surplus has no output to go to, so the check fails with change 0.
  auto lost = check_refund_balance(changeless, selected, kChange, 40'000);
  ASSERT_FALSE(lost);
  EXPECT_EQ(*lost.error().get<coin_selection_error::SanityCheckError>()->value.get<wallet_calculation_error::BadRefundBalance>(),
            (wallet_calculation_error::BadRefundBalance{0, 100'000, 40'000}));
  EXPECT_TRUE(check_refund_balance(changeless, selected, kChange, 100'000));

  // A kept total above the inputs is reported as FeeRateOverflow.
  auto short_inputs = check_refund_balance(good, selected, kChange, 100'001);
  ASSERT_FALSE(short_inputs);
  EXPECT_TRUE(short_inputs.error().is<coin_selection_error::FeeRateOverflow>());
}

// ---- select_coins ------------------------------------------------------------

std::uint64_t value_of(const std::vector<SpendableUtxo>& utxos) {
  std::uint64_t total = 0;
  for (const auto& u : utxos) total += u.output.value.sat;
  return total;
}

TEST(SelectCoins, RefusalsBeforeSelection) {
  struct Row {
    const char* name;
    std::vector<SpendableUtxo> optional, conflicting;
    std::vector<PegoutOutput> pegouts;
    const char* display;
  };
  // Empty outputs are refused even before the UTXOs are looked at.
  const Row rows[] = {
      {"no pegouts, no utxos", {}, {}, {}, "Outputs cannot be empty"},
      {"no pegouts", {utxo(1, 1'000)}, {}, {}, "Outputs cannot be empty"},
      {"utxo sum overflows", {utxo(1, UINT64_MAX)}, {utxo(2, 1)}, {pegout(1, 1)},
       "Total utxos value overflow"},
      // No request's amount fails the others; these two cannot be paid.
      {"pegout sum overflows", {utxo(1, 1)}, {}, {pegout(1, UINT64_MAX), pegout(2, 1)},
       "No viable outputs after applying fees and filtering dust"},
      {"short of funds", {utxo(1, 60'000)}, {utxo(2, 40'000)}, {pegout(1, 150'000)},
       "Coin selection error: Insufficient funds: 0.001 BTC available of 0.0015 BTC needed"},
  };
  for (const auto& row : rows) {
    // A fresh, fixed seed for each row makes any random choice in selection repeatable.
    std::mt19937_64 rng(1);
    auto psbt = select_coins(row.optional, row.conflicting, row.pegouts, 250, kChange, rng);
    ASSERT_FALSE(psbt) << row.name;
    EXPECT_EQ(psbt.error().display(), row.display) << row.name;
  }
}

// A pegout the wallet cannot pay waits without failing the session of the
// others.
TEST(SelectCoins, APegoutTheWalletCannotPayIsLeftOutAndTheOthersArePaid) {
  std::mt19937_64 rng(3);
  const std::vector<PegoutOutput> pegouts = {pegout(1, 50'000), pegout(2, 900'000), pegout(3, 30'000)};
  // Only 100'000 sat is available, so the 900'000 pegout is skipped and the other two are paid in
  // request order.
  auto psbt = select_coins({utxo(1, 60'000), utxo(2, 40'000)}, {}, pegouts, 250, kChange, rng);
  ASSERT_TRUE(psbt) << psbt.error().display();
  std::vector<util::PegoutId> paid;
  for (const auto& output : psbt->outputs)
    if (auto id = get_output_pegout_id(output)) paid.push_back(*id);
  EXPECT_EQ(paid, (std::vector<util::PegoutId>{pegouts[0].id, pegouts[2].id}));
  // The change keeps 100'000 − 80'000 because the fee comes off the pegouts.
  EXPECT_EQ(psbt->unsigned_tx.outputs.back().value.sat, 100'000u - 80'000u);
}

// Collects pegout ids in output order; outputs without the id field, such as change, are skipped.
std::vector<util::PegoutId> paid_ids(const bitcoin::Psbt& psbt) {
  std::vector<util::PegoutId> paid;
  for (const auto& output : psbt.outputs)
    if (auto id = get_output_pegout_id(output)) paid.push_back(*id);
  return paid;
}

PegoutOutput numbered_pegout(std::uint32_t n, std::uint64_t value) {
  // All share tag 0xee, so the index alone tells them apart.
  PegoutOutput out = pegout(0xee, value);
  out.id.index = n;
  return out;
}

// Pegouts the session cannot pay take no place among the session's: the
// places go to the next in the list, and the session fails only when it can
// pay none.
TEST(SelectCoins, PegoutsItCannotPayTakeNoPlace) {
  const std::uint64_t rate = 2'500;
  const PegoutOutput honest = numbered_pegout(10'000, 100'000);
  struct Row {
    const char* name;
    std::vector<SpendableUtxo> utxos;
    std::vector<PegoutOutput> before;  // older than the honest one
  };
  std::vector<PegoutOutput> near_dust, unaffordable;
  // kMaxPegoutsPerSession unpayable requests come first, so the payable one sits past the limit in
  // list order.
  for (std::uint32_t n = 0; n < kMaxPegoutsPerSession; ++n) {
    near_dust.push_back(numbered_pegout(n, 400));  // dust once it carries its share
    unaffordable.push_back(numbered_pegout(n, 5'000'000));
  }
  const Row rows[] = {
      {"the oldest 500 are dust at this fee rate", {utxo(1, 1'000'000)}, near_dust},
      {"the oldest 500 exceed the balance", {utxo(1, 1'000'000)}, unaffordable},
      {"the oldest asks the balance less 100 sat", {utxo(1, 600'000), utxo(2, 500'000)},
       {numbered_pegout(1, 1'099'900)}},
  };
  for (const auto& row : rows) {
    std::vector<PegoutOutput> pegouts = row.before;
    pegouts.push_back(honest);
    std::mt19937_64 rng(11);
    auto psbt = select_coins(row.utxos, {}, pegouts, rate, kChange, rng);
    ASSERT_TRUE(psbt) << row.name << ": " << psbt.error().display();
    // Unpayable requests use no session slots, so the payable one beyond them is paid alone.
    EXPECT_EQ(paid_ids(*psbt), std::vector<util::PegoutId>{honest.id}) << row.name;

    std::mt19937_64 rng2(11);
    // Without the payable one the session fails.
    auto none = select_coins(row.utxos, {}, row.before, rate, kChange, rng2);
    EXPECT_FALSE(none) << row.name << ": nothing it could pay";
  }
}

TEST(SelectCoins, PaysTheOldestItCanUpToTheSessionLimit) {
  std::vector<PegoutOutput> pegouts;
  pegouts.push_back(numbered_pegout(0, 500));  // dust with its share: its place goes to the next
  // kMaxPegoutsPerSession + 1 payable pegouts follow the dust one, so exactly one of them must
  // wait.
  for (std::uint32_t n = 1; n <= kMaxPegoutsPerSession + 1; ++n) pegouts.push_back(numbered_pegout(n, 20'000));
  std::mt19937_64 rng(12);
  auto psbt = select_coins({utxo(1, 50'000'000)}, {}, pegouts, 2'500, kChange, rng);
  ASSERT_TRUE(psbt) << psbt.error().display();
  const auto paid = paid_ids(*psbt);
  ASSERT_EQ(paid.size(), kMaxPegoutsPerSession);
  // The payable ones are paid in list order, from pegouts[1], and the last one waits.
  for (std::size_t i = 0; i < paid.size(); ++i) EXPECT_EQ(paid[i], pegouts[i + 1].id) << i;
  const std::uint64_t share = psbt->fee()->sat / paid.size();
  // Equal shares make the fee an exact multiple of the number of pegouts paid.
  EXPECT_EQ(psbt->fee()->sat % paid.size(), 0u);
  // Each 20'000 pegout output is its request less one share.
  EXPECT_EQ(psbt->unsigned_tx.outputs[0].value.sat + share, 20'000u);
}

// The required UTXOs are always spent, and beside them only the largest
// optional ones the payment needs: one fewer would not cover the pegouts
// with a change worth keeping or none.
TEST(SelectCoins, RequiredUtxosAlwaysSpentAndOnlyTheLargestNeededBesideThem) {
  std::mt19937_64 gen(7);
  for (int round = 0; round < 40; ++round) {
    std::vector<SpendableUtxo> optional, conflicting;
    for (std::uint8_t i = 0; i < 30; ++i) optional.push_back(utxo(i, 20'000 + gen() % 500'000));
    // 0 to 2 required UTXOs, by round; their values are small beside the optional ones.
    for (std::uint8_t i = 100; i < 100 + round % 3; ++i) conflicting.push_back(utxo(i, 1'000 + gen() % 9'000));
    std::vector<PegoutOutput> pegouts;
    for (std::uint8_t i = 0; i < 1 + round % 5; ++i) pegouts.push_back(pegout(i, 50'000 + gen() % 400'000));
    std::uint64_t needed = 0;
    for (const auto& p : pegouts) needed += p.value;
    const std::uint64_t available = value_of(optional) + value_of(conflicting);
    // Rounds where the wallet cannot cover the pegouts test nothing here.
    if (available < needed) continue;

    // Seeded from gen, so each round's selection differs but repeats across runs.
    std::mt19937_64 rng(gen());
    auto psbt = select_coins(optional, conflicting, pegouts, 1'000, kChange, rng);
    ASSERT_TRUE(psbt) << round << ": " << psbt.error().display();
    std::set<bitcoin::OutPoint> spent;
    for (const auto& in : psbt->unsigned_tx.inputs) spent.insert(in.previous_output);
    // Equal sizes mean no outpoint is spent twice.
    EXPECT_EQ(spent.size(), psbt->unsigned_tx.inputs.size());
    for (const auto& c : conflicting) EXPECT_TRUE(spent.count(c.outpoint)) << round;
    EXPECT_GE(total_in(*psbt), needed) << round;
    std::vector<std::uint64_t> wallet;
    for (const auto& u : optional) wallet.push_back(u.output.value.sat);
    for (const auto& u : conflicting) wallet.push_back(u.output.value.sat);
    EXPECT_EQ(exceeded_session_charge(*psbt, WalletValues(wallet), 1'000, kChange), std::nullopt) << round;

    // The optional inputs are the largest, and all of them are needed.
    std::vector<std::uint64_t> values;
    for (const auto& u : optional) values.push_back(u.output.value.sat);
    std::sort(values.begin(), values.end(), std::greater<>());
    // Assumes every required UTXO was spent and none is also optional, which the check above
    // covers.
    const std::size_t taken = psbt->unsigned_tx.inputs.size() - conflicting.size();
    ASSERT_GT(taken, 0u) << round;
    const std::uint64_t without_smallest =
        value_of(conflicting) + std::accumulate(values.begin(), values.begin() + taken - 1, std::uint64_t{0});
    const std::uint64_t surplus = total_in(*psbt) - needed;
    // The inputs must be the required ones plus exactly the `taken` largest optional values.
    EXPECT_EQ(total_in(*psbt), value_of(conflicting) + std::accumulate(values.begin(), values.begin() + taken,
                                                                       std::uint64_t{0}))
        << round;
    // Without its smallest optional input the selection must either fall short or leave a surplus
    // between 1 and 329 sat, which cannot be change.
    EXPECT_TRUE(without_smallest < needed || (without_smallest - needed > 0 && without_smallest - needed < 330))
        << round;
    // Change holds the surplus over the pegouts as requested; outputs all kept here.
    if (surplus > 0) {
      EXPECT_EQ(psbt->unsigned_tx.outputs.back().script_pubkey, kChange);
      EXPECT_EQ(psbt->unsigned_tx.outputs.back().value.sat, surplus);
    }
  }
}

TEST(SelectCoins, OutpointInBothListsIsSpentOnce) {
  const SpendableUtxo shared = utxo(1, 80'000);
  std::mt19937_64 rng(3);
  // The shared outpoint counts as required, and the set check shows it is spent once.
  auto psbt = select_coins({shared, utxo(2, 90'000)}, {shared}, {pegout(1, 30'000)}, 250, kChange, rng);
  ASSERT_TRUE(psbt);
  std::set<bitcoin::OutPoint> spent;
  for (const auto& in : psbt->unsigned_tx.inputs) spent.insert(in.previous_output);
  EXPECT_EQ(spent.size(), psbt->unsigned_tx.inputs.size());
  EXPECT_TRUE(spent.count(shared.outpoint));
}

// Bitcoin Core relays no output below its dust threshold: inputs that pay
// the pegouts exactly give a transaction without change, whose fee is what
// the pegouts pay.
TEST(SelectCoins, EverythingNeededLeavesNoChangeOutput) {
  std::mt19937_64 rng(4);
  // 70'000 + 30'000 meets the 100'000 pegout exactly, so both inputs are spent and the surplus is
  // zero.
  auto psbt = select_coins({utxo(1, 70'000), utxo(2, 30'000)}, {}, {pegout(1, 100'000)}, 250,
                           kChange, rng);
  ASSERT_TRUE(psbt) << psbt.error().display();
  ASSERT_EQ(psbt->unsigned_tx.outputs.size(), 1u);
  EXPECT_FALSE(change_output_index(psbt->unsigned_tx.outputs, kChange));
  EXPECT_EQ(psbt->unsigned_tx.inputs.size(), 2u);
  // With no change, the whole fee comes off the one pegout output.
  EXPECT_EQ(psbt->fee()->sat, 100'000u - psbt->unsigned_tx.outputs[0].value.sat);
  EXPECT_EQ(psbt->fee()->sat, (*predicted_weight(*psbt) * 250 + 999) / 1000);
}

TEST(SelectCoins, DroppedPegoutIsLeftOut) {
  std::mt19937_64 rng(5);
  // At 100 sat/vB the 600-sat pegout falls to dust with its fee share and is dropped.
  auto psbt = select_coins({utxo(1, 2'000'000)}, {}, {pegout(1, 400'000), pegout(2, 600)},
                           25'000, kChange, rng);
  ASSERT_TRUE(psbt) << psbt.error().display();
  ASSERT_EQ(psbt->unsigned_tx.outputs.size(), 2u);
  EXPECT_EQ(get_output_pegout_id(psbt->outputs[0]), pegout(1, 0).id);
  // The change receives all inputs less the paid 400'000.
  EXPECT_EQ(psbt->unsigned_tx.outputs[1].value.sat, 2'000'000u - 400'000u);
}

// A pegout paid to the change script comes before the change: the change is
// the last output, and the refund check holds.
TEST(SelectCoins, PegoutToTheChangeScriptIsNotTakenForTheChange) {
  std::mt19937_64 rng(6);
  // The pegout's script equals the change script, so only its position tells it apart.
  auto psbt = select_coins({utxo(1, 500'000)}, {}, {pegout(1, 100'000, kChange)}, 250, kChange, rng);
  ASSERT_TRUE(psbt) << psbt.error().display();
  const auto& outputs = psbt->unsigned_tx.outputs;
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(change_output_index(outputs, kChange), std::optional<std::size_t>{1});
  // 500'000 − 100'000; the change is the last output, at index 1.
  EXPECT_EQ(outputs[1].value.sat, 400'000u);
  EXPECT_LT(outputs[0].value.sat, 100'000u);  // the pegout's value after its fee
  EXPECT_TRUE(check_refund_balance(*psbt, std::vector{utxo(1, 500'000)}, kChange, 100'000));
}

TEST(SelectCoins, FeeRateAboveTheExtractionCeilingIsAnError) {
  // Just under the ceiling per signed weight, above it per unsigned weight.
  std::mt19937_64 rng(7);
  auto psbt = select_coins({utxo(1, 100'000'000)}, {}, {pegout(1, 50'000'000)}, 6'000'000,
                           kChange, rng);
  ASSERT_FALSE(psbt);
  const auto* ceiling = psbt.error().get<coin_selection_error::FeeRateAboveCeiling>();
  ASSERT_NE(ceiling, nullptr);
  EXPECT_GT(ceiling->value, kMaxTxFeeRate);
  // rfind from position 0 checks that the display text starts with this prefix.
  EXPECT_EQ(psbt.error().display().rfind("Fee rate above the ceiling", 0), 0u);

  std::mt19937_64 rng2(7);
  // A rate of 4'000'000 stays under the ceiling and succeeds.
  EXPECT_TRUE(select_coins({utxo(1, 100'000'000)}, {}, {pegout(1, 50'000'000)}, 4'000'000,
                           kChange, rng2));
}


TEST(SelectCoins, FromStoreRecords) {
  UtxoMap optional, conflicting;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    const SpendableUtxo u = utxo(i, 100'000);
    // Wraps each test UTXO as a database record for the map overload, which takes no generator.
    database::Utxo record{u.outpoint, u.output, u.eth_address, 0};
    (i == 1 ? conflicting : optional).emplace(u.outpoint, record);
  }
  auto psbt = select_coins(optional, conflicting, {pegout(1, 150'000)}, 250, kChange);
  ASSERT_TRUE(psbt) << psbt.error().display();
  // The required UTXO is the first input, and its EVM address is carried into that PSBT input.
  EXPECT_EQ(psbt->unsigned_tx.inputs.front().previous_output, conflicting.begin()->first);
  EXPECT_EQ(get_input_eth_address(psbt->inputs.front()), conflicting.begin()->second.eth_address);
}

}  // namespace
}  // namespace selvane::wallet
