/*
 * Checks the fee arithmetic behind coin selection: the change reserve, dust thresholds of output
 * scripts, splitting a fee across pegout outputs, the fee at a rate for a weight, and the texts of
 * coin selection errors. Helpers build pegout outputs from a tag-filled hash, a script in hex and
 * a value. split_fee returns the kept outputs with their fee share removed and the ids of dropped
 * ones, or an error when given no pegouts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/hex.h"
#include "wallet/coin_selection.h"

namespace selvane::wallet {
namespace {

// Standard output script templates in hex: taproot, P2WSH and P2WPKH witness programs, P2PKH,
// P2SH, and an OP_RETURN carrying four bytes.
const std::string kP2tr = "5120" + std::string(64, 'a');
const std::string kP2wsh = "0020" + std::string(64, 'b');
const std::string kP2wpkh = "0014" + std::string(40, 'c');
const std::string kP2pkh = "76a914" + std::string(40, 'd') + "88ac";
const std::string kP2sh = "a914" + std::string(40, 'e') + "87";
const std::string kOpReturn = "6a04deadbeef";

std::vector<std::uint8_t> bytes(const std::string& hex) { return *util::from_hex(hex); }

// The tag fills all 32 hash bytes, so distinct tags give distinct ids.
util::PegoutId id(std::uint8_t tag, std::uint32_t index = 0) {
  util::PegoutId out;
  out.tx_hash.fill(tag);
  out.index = index;
  return out;
}

PegoutOutput pegout(std::uint8_t tag, std::uint64_t value, const std::string& script = kP2tr) {
  return PegoutOutput{id(tag), bitcoin::Script(bytes(script)), value};
}

std::vector<std::uint64_t> values(const std::vector<PegoutOutput>& pegouts) {
  std::vector<std::uint64_t> out;
  for (const auto& p : pegouts) out.push_back(p.value);
  return out;
}

TEST(ChangeReserve, Rows) {
  struct Row {
    std::uint64_t needed, excess, reserve;
  };
  // The rows fit the smaller of needed / 2 and excess / 20, raised to a floor of 10,000, then
  // capped at excess. For example, 100,000 and 50,000 give min(50,000, 2,500) = 2,500, which is
  // lifted to 10,000 and stays under the 50,000 cap.
  const Row rows[] = {
      {100'000, 50'000, 10'000},         // 2,500 raised to the floor
      {100'000, 5'000, 5'000},           // floor capped by the surplus
      {1'000'000, 10'000'000, 500'000},  // both terms equal
      {3, 199, 199},                     // tiny terms: floor, then the cap
      {100'000, 0, 0},                   // nothing left over
      {10'000'000, 1'000'000'000, 5'000'000},  // half of needed is the smaller
  };
  for (const auto& row : rows) {
    auto reserve = change_reserve(row.needed, row.excess);
    ASSERT_TRUE(reserve) << row.needed << "/" << row.excess;
    EXPECT_EQ(*reserve, row.reserve) << row.needed << "/" << row.excess;
  }
}

TEST(ChangeReserve, ProductOverflowIsFeeRateOverflow) {
  const std::uint64_t max = UINT64_MAX;
  // max / 50 and max / 5 are where needed × 50 and excess × 5 stop fitting in 64 bits. One past
  // either limit is refused, while both at the limit pass.
  for (auto [needed, excess] : {std::pair{max / 50 + 1, std::uint64_t{0}},
                                std::pair{std::uint64_t{0}, max / 5 + 1}}) {
    auto reserve = change_reserve(needed, excess);
    ASSERT_FALSE(reserve);
    EXPECT_TRUE(reserve.error().is<coin_selection_error::FeeRateOverflow>());
  }
  EXPECT_TRUE(change_reserve(max / 50, max / 5));
}

TEST(DustThreshold, StandardScripts) {
  struct Row {
    std::string script;
    std::uint64_t threshold;
  };
  // The rows fit (8 + 1 + script length + 148) × 3 for plain scripts, with 67 in place of 148 for
  // witness programs. P2WPKH's 22 bytes give (31 + 67) × 3 = 294, and P2PKH's 25 bytes give (34 +
  // 148) × 3 = 546. OP_RETURN scripts are never dust.
  const Row rows[] = {
      {kP2tr, 330},     {kP2wsh, 330}, {kP2wpkh, 294}, {kP2pkh, 546}, {kP2sh, 540},
      {kOpReturn, 0},   {"6a", 0},
      {"", 471},                           // empty script: (0 + 1 + 156) x 3
      {"5102abcd", 240},                   // shortest witness program (4 bytes)
      {"5103abcd", 483},                   // push length does not fill the script
      {"6102abcd", 483},                   // OP_NOP4 is no version opcode
      {"0028" + std::string(80, 'f'), 354},  // 42-byte witness program
  };
  for (const auto& row : rows)
    EXPECT_EQ(dust_threshold(bytes(row.script)), row.threshold) << row.script;
}

// Every output carries ⌈fee / n⌉, so the transaction's fee is n times it and
// an output's request is its value plus fee / n, read from the transaction.
TEST(SplitFee, EveryPegoutCarriesTheSameShareRoundedUp) {
  struct Row {
    std::vector<std::uint64_t> pegout_values;
    std::uint64_t fee;
    std::vector<std::uint64_t> net;
  };
  const Row rows[] = {
      {{5'000, 9'000, 9'000}, 10, {4'996, 8'996, 8'996}},  // 4 each: 12, two above the estimate
      {{7'000, 7'000}, 7, {6'996, 6'996}},
      {{1'000, 2'000, 3'000}, 0, {1'000, 2'000, 3'000}},
      {{1'000, 2'000, 3'000}, 2, {999, 1'999, 2'999}},
      {{1'000, 2'000, 3'000}, 9, {997, 1'997, 2'997}},     // a multiple: exactly the estimate
      {{50'000}, 1'234, {48'766}},
  };
  for (const auto& row : rows) {
    std::vector<PegoutOutput> pegouts;
    for (std::size_t i = 0; i < row.pegout_values.size(); ++i)
      pegouts.push_back(pegout(static_cast<std::uint8_t>(i + 1), row.pegout_values[i]));
    auto split = split_fee(pegouts, row.fee);
    ASSERT_TRUE(split);
    ASSERT_TRUE(split->all_kept());
    EXPECT_EQ(values(split->kept), row.net);
    const std::uint64_t share = equal_fee_share(row.fee, pegouts.size());
    EXPECT_GE(share * pegouts.size(), row.fee);
    EXPECT_LT(share * pegouts.size() - row.fee, pegouts.size());
    for (std::size_t i = 0; i < pegouts.size(); ++i) {
      EXPECT_EQ(split->kept[i].id, pegouts[i].id);
      EXPECT_EQ(split->kept[i].spk, pegouts[i].spk);
      // Each kept output keeps its id and script and loses exactly the share.
      EXPECT_EQ(split->kept[i].value + share, pegouts[i].value);
    }
  }
}

// The split of earlier builders, which a learner still reads.
TEST(UnevenFeeShares, RemainderGoesToLargestInListOrder) {
  // Each output gets floor(fee / n), and the remainder goes to the largest values, first in list
  // order. For example, 10 over three is 3 each with 1 left over, which goes to the 9,000 at index
  // 1.
  EXPECT_EQ(*uneven_fee_shares(std::vector<std::uint64_t>{5'000, 9'000, 9'000}, 10),
            (std::vector<std::uint64_t>{3, 4, 3}));
  EXPECT_EQ(*uneven_fee_shares(std::vector<std::uint64_t>{7'000, 7'000}, 7), (std::vector<std::uint64_t>{4, 3}));
  EXPECT_TRUE(uneven_fee_shares(std::vector<std::uint64_t>{}, 7)->empty());
}

TEST(SplitFee, DustBoundaries) {
  struct Row {
    std::string script;
    std::uint64_t value;  // fee 10 over one pegout
    bool kept;
  };
  // A net of exactly the threshold is kept: for taproot, 340 - 10 = 330 is kept, while 339 leaves
  // 329 and is dropped.
  const Row rows[] = {
      {kP2tr, 340, true},   {kP2tr, 339, false},   {kP2wpkh, 304, true}, {kP2wpkh, 303, false},
      {kP2pkh, 556, true},  {kP2pkh, 555, false},  {kP2sh, 550, true},   {kP2sh, 549, false},
      {kOpReturn, 10, true}, {kOpReturn, 0, true},  // fee above the value: net 0 still kept
  };
  for (const auto& row : rows) {
    const std::vector<PegoutOutput> pegouts = {pegout(1, row.value, row.script),
                                               pegout(2, 100'000)};
    // Fee 20 over two pegouts: 10 each.
    auto split = split_fee(pegouts, 20);
    ASSERT_TRUE(split) << row.script << " " << row.value;
    if (row.kept) {
      ASSERT_TRUE(split->all_kept()) << row.script << " " << row.value;
      EXPECT_EQ(split->kept[0].value, row.value > 10 ? row.value - 10 : 0);
    } else {
      ASSERT_FALSE(split->all_kept()) << row.script << " " << row.value;
      // Once any pegout drops, kept comes back empty rather than holding the survivors.
      EXPECT_EQ(split->dropped, std::vector<util::PegoutId>{id(1)});
      EXPECT_TRUE(split->kept.empty());
    }
  }
}

TEST(SplitFee, FeeAboveValueDropsAndOnlyNoPegoutsIsAnError) {
  const std::vector<PegoutOutput> some = {pegout(1, 100), pegout(2, 10'000), pegout(3, 200)};
  // 300 over three is 100 each, leaving nets of 0 and 100 for the first and third, both below the
  // taproot threshold; dropped ids keep input order.
  auto split = split_fee(some, 300);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->dropped, (std::vector<util::PegoutId>{id(1), id(3)}));

  // 1,000 over two is 500 each, at or above both values; when everything drops, that is still a
  // result rather than an error.
  auto all = split_fee(std::vector<PegoutOutput>{pegout(1, 400), pegout(2, 500)}, 1'000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->dropped, (std::vector<util::PegoutId>{id(1), id(2)}));
  EXPECT_TRUE(all->kept.empty());

  auto none = split_fee(std::vector<PegoutOutput>{}, 1'000);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<coin_selection_error::NoViableOutputs>());
}

TEST(FeeAtRate, RoundsUpAndRefusesOverflow) {
  // The rows fit (rate × weight + 999) / 1000, so 250 × 1,001 = 250,250 rounds up to 251.
  EXPECT_EQ(*fee_at_rate(250, 1'000), 250u);
  EXPECT_EQ(*fee_at_rate(250, 1'001), 251u);
  EXPECT_EQ(*fee_at_rate(0, 5'000), 0u);
  EXPECT_EQ(*fee_at_rate(1, 1), 1u);
  // The first pair overflows in the product, and the second overflows when 999 is added to MAX -
  // 998. MAX - 999 is the largest rate that passes at weight 1.
  for (auto [rate, weight] :
       {std::pair{UINT64_MAX, std::uint64_t{2}}, std::pair{UINT64_MAX - 998, std::uint64_t{1}}}) {
    auto fee = fee_at_rate(rate, weight);
    ASSERT_FALSE(fee);
    EXPECT_TRUE(fee.error().is<coin_selection_error::FeeRateOverflow>());
  }
  EXPECT_EQ(*fee_at_rate(UINT64_MAX - 999, 1), UINT64_MAX / 1000);
}

TEST(CoinSelectionErrors, TextsAndDebugForms) {
  CoinSelectionError short_of_funds{InsufficientFunds{150'000, 100'000}};
  // Unlike btc_text, these amounts drop trailing zeros, so 150,000 sat shows as 0.0015 BTC, while
  // debug keeps the field names and plain SAT.
  EXPECT_EQ(short_of_funds.display(),
            "Coin selection error: Insufficient funds: 0.001 BTC available of 0.0015 BTC needed");
  EXPECT_EQ(short_of_funds.debug(),
            "CoinSelectionBnb(InsufficientFunds { needed: 150000 SAT, available: 100000 SAT })");
  EXPECT_EQ((CoinSelectionError{InsufficientFunds{200'000'000, 0}}.display()),
            "Coin selection error: Insufficient funds: 0 BTC available of 2 BTC needed");

  // A WalletCalculationError converts into the SanityCheckError variant, whose text adds the
  // sanity-check warning in front. Its cause is the wrapped error, which has no cause of its own.
  CoinSelectionError recalculation{
      WalletCalculationError{wallet_calculation_error::RecalculationFilteredMoreOutputs{}}};
  EXPECT_EQ(recalculation.display(),
            "Sanity check error - SHOULD NOT HAPPEN: Recalculation filtered out more outputs than "
            "the original attempt");
  EXPECT_EQ(recalculation.debug(), "SanityCheckError(RecalculationFilteredMoreOutputs)");
  ASSERT_NE(recalculation.cause(), nullptr);
  EXPECT_EQ(recalculation.cause()->cause(), nullptr);

  // A FeeWeightError lands in the WalletCalculationError variant with that prefix, and its cause
  // shows the unprefixed text.
  CoinSelectionError weight{util::FeeWeightError{util::fee_weight_error::WeightOverflow{}}};
  EXPECT_EQ(weight.display(), "Wallet calculation error: Transaction weight overflow");
  EXPECT_EQ(weight.debug(), "WalletCalculationError(WeightOverflow)");
  ASSERT_NE(weight.cause(), nullptr);
  EXPECT_EQ(weight.cause()->display(), "Transaction weight overflow");

  WalletCalculationError refund{wallet_calculation_error::BadRefundBalance{0, 500, 700}};
  EXPECT_EQ(refund.display(), "Bad refund balance in change output");
  EXPECT_EQ(refund.debug(),
            "BadRefundBalance { change_output_value: 0 SAT, total_input_value: 500 SAT, "
            "target_amount: 700 SAT }");
  // The alternate debug form puts each field on its own line, indented four spaces, with a
  // trailing comma.
  EXPECT_EQ(refund.debug(true),
            "BadRefundBalance {\n    change_output_value: 0 SAT,\n    total_input_value: 500 SAT,\n"
            "    target_amount: 700 SAT,\n}");
  EXPECT_EQ(refund.cause(), nullptr);

  // These variants are built empty, so each has a fixed text and no cause.
  const std::pair<CoinSelectionError, const char*> units[] = {
      {coin_selection_error::OutputsCannotBeEmpty{}, "Outputs cannot be empty"},
      {coin_selection_error::PegoutFeeOverflow{}, "Pegout value is smaller than pegout fee"},
      {coin_selection_error::FeeRateOverflow{}, "Fee rate overflow"},
      {coin_selection_error::TotalUtxosValueOverflow{}, "Total utxos value overflow"},
      {coin_selection_error::NoViableOutputs{},
       "No viable outputs after applying fees and filtering dust"},
  };
  for (const auto& [error, text] : units) {
    EXPECT_EQ(error.display(), text);
    EXPECT_EQ(error.cause(), nullptr);
  }
}

}  // namespace
}  // namespace selvane::wallet
