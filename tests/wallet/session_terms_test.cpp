#include "wallet/session_terms.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "util/hex.h"
#include "wallet/coin_selection.h"
#include "wallet/psbt_fields.h"

namespace selvane::wallet {
namespace {

const bitcoin::Script kChange(*util::from_hex("5120" + std::string(64, 'c')));

std::vector<SpendableUtxo> utxos(std::size_t count) {
  std::vector<SpendableUtxo> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::array<std::uint8_t, 32> txid{};
    for (std::size_t b = 0; b < 4; ++b) txid[b] = static_cast<std::uint8_t>(i >> (8 * b));
    out[i].outpoint = {bitcoin::Txid::from_bytes(txid), 0};
    out[i].output = {bitcoin::Amount{20'000}, kChange};
  }
  return out;
}

std::vector<PegoutOutput> pegouts(std::size_t count, std::size_t script_len) {
  std::vector<PegoutOutput> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i].id.index = static_cast<std::uint32_t>(i);
    out[i].spk = bitcoin::Script(bitcoin::Bytes(script_len, 0x51));
    out[i].value = 10'000;
  }
  return out;
}

// The input count the limits allow beside a set of outputs is exactly the
// one whose signed transaction still fits: one input more is beyond them.
TEST(SessionLimits, MostInputsBesideOutputsIsWhereThePredictedWeightEnds) {
  struct Row {
    std::size_t pegouts, script_len;
    std::size_t expected;
  };
  const Row rows[] = {
      {0, 34, 1'738},    // the change alone
      {1, 34, 1'737},
      {252, 34, 1'549},  // the output count still takes one byte
      {253, 34, 1'548},  // now three
      {500, 22, 1'468},
      {2'200, 34, 92},   // the input count fits one byte
      {2'324, 34, 0},    // no room for an input
  };
  for (const Row& row : rows) {
    const auto outputs = pegouts(row.pegouts, row.script_len);
    std::uint64_t weight = 0;
    for (const auto& p : outputs) weight += 4 * (8 + 1 + p.spk.size());
    const std::size_t most = max_session_inputs(row.pegouts + 1, weight + 4 * (8 + 1 + 34));
    EXPECT_EQ(most, row.expected) << row.pegouts << " pegouts";
    const bitcoin::TxOut change{bitcoin::Amount{1'000}, kChange};
    if (most > 0) {
      const bitcoin::Psbt fits = psbt_from_unsigned_tx(utxos(most), outputs, change);
      EXPECT_EQ(exceeded_session_limit(fits), std::nullopt) << row.pegouts << " pegouts";
    }
    const bitcoin::Psbt beyond = psbt_from_unsigned_tx(utxos(most + 1), outputs, change);
    const auto exceeded = exceeded_session_limit(beyond);
    ASSERT_TRUE(exceeded) << row.pegouts << " pegouts";
    EXPECT_EQ(exceeded->limit, SessionLimitExceeded::Limit::Weight);
    EXPECT_GT(exceeded->found, kMaxSessionWeight);
  }
}

TEST(SessionLimits, TheRefusalSaysWhichLimitAndByHowMuch) {
  const bitcoin::TxOut change{bitcoin::Amount{1'000}, kChange};
  const auto many = exceeded_session_limit(psbt_from_unsigned_tx(utxos(1'740), {}, change));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->display(), "The psbt spends 1740 inputs; a session spends at most 1739");

  const bitcoin::Psbt heavy = psbt_from_unsigned_tx(utxos(1'738), pegouts(1, 34), change);
  const auto exceeded = exceeded_session_limit(heavy);
  ASSERT_TRUE(exceeded);
  EXPECT_EQ(exceeded->found, *predicted_weight(heavy));
  EXPECT_EQ(exceeded->display(), "The psbt weighs " + std::to_string(*predicted_weight(heavy)) +
                                     " weight units signed; a session weighs at most 400000");
}

// The builder prices sessions by their shape before it builds them: the
// weight of a shape is the predicted weight of the PSBT it describes, at
// the edges where a count takes three bytes.
TEST(SessionTerms, TheWeightOfAShapeIsThePredictedWeightOfItsPsbt) {
  for (const std::size_t inputs : {1u, 252u, 253u, 1'000u}) {
    for (const std::size_t count : {1u, 251u, 252u, 253u}) {
      for (const bool change : {false, true}) {
        const auto outputs = pegouts(count, 34);
        const std::optional<bitcoin::TxOut> change_out =
            change ? std::optional<bitcoin::TxOut>{bitcoin::TxOut{bitcoin::Amount{1'000}, kChange}} : std::nullopt;
        const bitcoin::Psbt psbt = psbt_from_unsigned_tx(utxos(inputs), outputs, change_out);
        std::uint64_t weight = change ? output_weight(kChange) : 0;
        for (const auto& p : outputs) weight += output_weight(p.spk);
        const SessionShape shape{inputs, count + (change ? 1 : 0), weight};
        EXPECT_EQ(session_weight(shape), *predicted_weight(psbt))
            << inputs << " inputs, " << count << " pegouts, change " << change;
      }
    }
  }
}

TEST(SessionTerms, ThePaymentNeedsTheFewestLargestValuesLeavingNoSurplusOrAChange) {
  struct Row {
    const char* name;
    std::vector<std::uint64_t> values;
    std::uint64_t requested;
    std::optional<std::size_t> needed;
  };
  const Row rows[] = {
      {"one covers it with change", {600, 50'000, 20'000}, 40'000, 1},
      {"exactly, no change", {20'000, 600, 50'000}, 70'000, 2},
      {"a surplus just worth a change", {50'000, 20'000, 600}, 69'670, 2},
      {"a surplus one sat too small for a change takes the next", {50'000, 20'000, 600}, 69'671, 3},
      {"a surplus of one sat takes the next", {50'000, 20'000, 600}, 69'999, 3},
      {"every value leaves too small a surplus: every value", {50'000, 20'000, 600}, 70'590, 3},
      {"short of it: none", {50'000, 20'000, 600}, 80'000, std::nullopt},
      {"nothing requested", {50'000}, 0, 0},
  };
  for (const Row& row : rows) EXPECT_EQ(WalletValues(row.values).needed(row.requested, 330), row.needed) << row.name;
}

// A payment that must spend some values too (to conflict with earlier
// payments of its request) spends those the largest it needs do not hold
// beside them; equal values are interchangeable, as many of them as the
// largest hold.
TEST(SessionTerms, APaymentSpendsTheRequiredValuesTheLargestItNeedsDoNotHold) {
  struct Row {
    const char* name;
    std::uint64_t requested;
    std::vector<std::uint64_t> required;
    std::optional<std::size_t> inputs;
  };
  const WalletValues wallet({20, 50, 100, 50});
  const Row rows[] = {
      {"none required", 60, {}, 1},
      {"the largest required", 60, {100}, 1},
      {"a small one required", 60, {20}, 2},
      {"two small ones required", 60, {20, 50}, 3},
      {"one of two equal values the largest hold", 120, {50}, 2},
      {"both equal values where the largest hold one", 120, {50, 50}, 3},
      {"nothing requested", 0, {20}, 1},
      {"short of it", 300, {20}, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(wallet.needed_beside(row.requested, 0, row.required), row.inputs) << row.name;
}

std::vector<std::uint64_t> values(std::initializer_list<std::pair<std::size_t, std::uint64_t>> runs) {
  std::vector<std::uint64_t> out;
  for (const auto& [count, value] : runs) out.insert(out.end(), count, value);
  return out;
}

const bitcoin::Script kTaproot(*util::from_hex("5120" + std::string(64, 'a')));
const bitcoin::Script kP2wpkh(*util::from_hex("0014" + std::string(40, 'b')));

// A request's lone cost at 10 sat/vB: one P2TR input, its output and a
// P2TR change weigh 616 units (1,540 sat); each more input its payment
// needs, 230 (575 sat). A request needing more inputs than one session
// spends beside two outputs (1,737) has none, nor one the wallet does not
// hold.
TEST(SessionTerms, ALoneCostIsTheSessionPayingTheRequestAloneFromTheInputsItNeeds) {
  struct Row {
    const char* name;
    std::vector<std::uint64_t> wallet;
    std::uint64_t value;
    const bitcoin::Script& spk;
    std::optional<std::uint64_t> cost;
  };
  const Row rows[] = {
      {"one large UTXO", values({{400, 20'000}, {1, 1'000'000}}), 5'000, kTaproot, 1'540},
      {"a lighter output", values({{400, 20'000}, {1, 1'000'000}}), 5'000, kP2wpkh, 1'420},
      {"thirteen pegins", values({{830, 20'000}}), 250'000, kTaproot, 8'440},
      {"tiny pegins beside a large one change nothing", values({{430, 600}, {1, 60'000'000}}), 250'000, kTaproot,
       1'540},
      {"the most inputs beside two outputs", values({{1'800, 20'000}}), 1'737 * 20'000, kTaproot, 999'760},
      {"one input more", values({{1'800, 20'000}}), 1'737 * 20'000 + 1, kTaproot, std::nullopt},
      {"more than the wallet holds", values({{3, 20'000}}), 60'001, kTaproot, std::nullopt},
  };
  for (const Row& row : rows)
    EXPECT_EQ(lone_cost(WalletValues(row.wallet), row.value, row.spk, 2'500, kChange), row.cost) << row.name;
}

// A session paying `requests` (each `requested` sat to its script) with a
// fee share of `share` each, from the wallet's 1,000,000-sat UTXO and
// `extra` of its 20,000-sat ones, the change keeping the rest.
bitcoin::Psbt charging(std::uint64_t requested, std::uint64_t share, std::vector<bitcoin::Script> scripts,
                       std::size_t extra) {
  std::vector<SpendableUtxo> inputs = utxos(extra + 1);
  inputs[0].output.value = bitcoin::Amount{1'000'000};
  std::uint64_t held = 0;
  for (const auto& u : inputs) held += u.output.value.sat;
  std::vector<PegoutOutput> paid;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    PegoutOutput pegout;
    pegout.id.tx_hash.fill(static_cast<std::uint8_t>(i + 1));
    pegout.spk = scripts[i];
    pegout.value = requested > share ? requested - share : 0;
    paid.push_back(std::move(pegout));
  }
  const bitcoin::TxOut change{bitcoin::Amount{held - requested * scripts.size()}, kChange};
  return psbt_from_unsigned_tx(inputs, paid, change);
}

// Every member prices lone costs from its own wallet at the highest rate it
// signs (10 sat/vB and 2 %: 2,550 sat/kwu), so a request of 10,000 sat paid
// from the wallet's 1,000,000-sat UTXO costs 1,571 sat alone to P2TR and
// 1,449 to P2WPKH. Its share may be twice that plus the n − 1 sat of
// rounding; the PSBTs here carry enough extra inputs that their own rate
// stays below 2,550. One satoshi more is refused, as is an output below its
// dust threshold, and the first pegout beyond its bound is named.
TEST(SessionTerms, ASharePastTwiceTheLoneCostOrAnOutputBelowDustIsRefused) {
  const WalletValues wallet(values({{400, 20'000}, {1, 1'000'000}}));
  using Kind = SessionChargeExceeded::Kind;
  struct Row {
    const char* name;
    bitcoin::Psbt psbt;
    std::optional<Kind> refused;
    std::size_t named = 0;  // the pegout named
  };
  std::vector<bitcoin::Script> crowd(50, kTaproot);
  std::vector<bitcoin::Script> crowd_with_p2wpkh = crowd;
  crowd_with_p2wpkh[37] = kP2wpkh;
  std::vector<Row> rows;
  rows.push_back({"one pegout at twice its lone cost", charging(10'000, 3'142, {kTaproot}, 3), std::nullopt});
  rows.push_back({"one satoshi more", charging(10'000, 3'143, {kTaproot}, 3), Kind::AboveBound});
  rows.push_back({"the relayer's five extras at the members' rate", charging(10'000, 4'415, {kTaproot}, 5),
                  Kind::AboveBound});
  rows.push_back({"fifty at twice their lone cost and the rounding", charging(10'000, 3'191, crowd, 240),
                  std::nullopt});
  rows.push_back({"fifty one satoshi past it", charging(10'000, 3'192, crowd, 240), Kind::AboveBound});
  rows.push_back({"a lighter output among them bears less", charging(10'000, 2'948, crowd_with_p2wpkh, 240),
                  Kind::AboveBound, 37});
  rows.push_back({"it bears its own bound", charging(10'000, 2'947, crowd_with_p2wpkh, 240), std::nullopt});
  rows.push_back({"an output at its dust threshold", charging(1'870, 1'540, {kTaproot}, 0), std::nullopt});
  rows.push_back({"one satoshi below it", charging(1'869, 1'540, {kTaproot}, 0), Kind::BelowDust});
  rows.push_back({"an output of nothing", charging(1'540, 1'540, {kTaproot}, 0), Kind::BelowDust});
  for (const Row& row : rows) {
    const auto exceeded = exceeded_session_charge(row.psbt, wallet, 2'550, kChange);
    ASSERT_EQ(exceeded.has_value(), row.refused.has_value()) << row.name << ": " << exceeded->display();
    if (!exceeded) continue;
    EXPECT_EQ(exceeded->kind, *row.refused) << row.name;
    EXPECT_EQ(exceeded->id, *get_output_pegout_id(row.psbt.outputs[row.named])) << row.name;
  }
}

// A session whose own rate is above the member's is priced at its own: a
// session built at a rate the member signs is never refused for the rate
// alone (the fee check bounds that rate).
TEST(SessionTerms, ASessionAboveTheMembersRateIsPricedAtItsOwn) {
  const WalletValues wallet(values({{400, 20'000}, {1, 1'000'000}}));
  // 3,142 sat for 616 weight units: 5,100 sat/kwu.
  EXPECT_EQ(exceeded_session_charge(charging(10'000, 3'142, {kTaproot}, 0), wallet, 1'000, kChange), std::nullopt);
  EXPECT_TRUE(exceeded_session_charge(charging(10'000, 3'143, {kTaproot}, 3), wallet, 1'000, kChange));
}

// Values a package adds beside the wallet never loosen the bound: a value
// just above the request leaves a surplus too small for a change output,
// so with it the payment alone would need two inputs. Each request's lone
// cost is the least any wallet prices.
TEST(SessionTerms, TheLeastOfTheWalletsPricesALoneCost) {
  const std::vector<WalletValues> wallets = {WalletValues(values({{1, 20'000}})),
                                             WalletValues(values({{1, 20'000}, {1, 20'200}}))};
  // 20,000 sat to P2TR: 1,571 sat alone from the one UTXO at 2,550 sat/kwu,
  // 2,158 from two.
  const bitcoin::Psbt psbt = charging(20'000, 3'143, {kTaproot}, 3);
  EXPECT_FALSE(exceeded_session_charge(psbt, wallets[1], 2'550, kChange));
  const auto exceeded = exceeded_session_charge(psbt, wallets, 2'550, kChange);
  ASSERT_TRUE(exceeded);
  EXPECT_EQ(exceeded->lone, 1'571u);
}

TEST(SessionTerms, TheRefusalsSayWhatTheRequestWasCharged) {
  const WalletValues wallet(values({{400, 20'000}, {1, 1'000'000}}));
  struct Row {
    bitcoin::Psbt psbt;
    std::string text;
  };
  util::PegoutId first;
  first.tx_hash.fill(1);
  const std::string id = "pegout " + first.display();
  const Row rows[] = {
      {charging(10'000, 4'415, {kTaproot}, 5),
       "The psbt charges " + id + " a fee share of 4415 sat where paying it alone costs 1571 sat (at most 3142 sat)"},
      {charging(1'540, 1'540, {kTaproot}, 0), "The psbt pays " + id + " 0 sat, below its dust threshold of 330 sat"},
  };
  for (const Row& row : rows) {
    const auto exceeded = exceeded_session_charge(row.psbt, wallet, 2'550, kChange);
    ASSERT_TRUE(exceeded) << row.text;
    EXPECT_EQ(exceeded->display(), row.text);
  }
  // A wallet of three small UTXOs holds no session paying the request alone.
  const auto unpriced = exceeded_session_charge(charging(10'000, 1'540, {kTaproot}, 0),
                                                WalletValues(values({{3, 600}})), 2'550, kChange);
  ASSERT_TRUE(unpriced);
  EXPECT_EQ(unpriced->kind, SessionChargeExceeded::Kind::NoLoneCost);
  EXPECT_EQ(unpriced->display(),
            "The psbt charges " + id +
                " a fee share of 1540 sat where no session within the limits pays it alone from this member's wallet");
}

}  // namespace
}  // namespace selvane::wallet
