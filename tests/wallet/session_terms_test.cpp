#include "wallet/session_terms.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "util/hex.h"
#include "wallet/coin_selection.h"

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
    std::vector<std::uint64_t> largest_first;
    std::uint64_t requested;
    std::size_t needed;
  };
  const Row rows[] = {
      {"one covers it with change", {50'000, 20'000, 600}, 40'000, 1},
      {"exactly, no change", {50'000, 20'000, 600}, 70'000, 2},
      {"a surplus just worth a change", {50'000, 20'000, 600}, 69'670, 2},
      {"a surplus one sat too small for a change takes the next", {50'000, 20'000, 600}, 69'671, 3},
      {"a surplus of one sat takes the next", {50'000, 20'000, 600}, 69'999, 3},
      {"short: every value", {50'000, 20'000, 600}, 80'000, 3},
      {"nothing requested", {50'000}, 0, 0},
  };
  for (const Row& row : rows)
    EXPECT_EQ(needed_inputs(row.largest_first, row.requested, 330), row.needed) << row.name;
}

// A session paying P from the wallet's largest UTXO, padded with up to
// kConsolidationInputsPerPegout small ones per pegout: signed up to the
// allowance, refused one input past it; a PSBT spending every UTXO the
// wallet holds is refused whatever its fee.
TEST(SessionTerms, APsbtChargingItsRequestsForInputsTheyDoNotNeedIsRefused) {
  const auto with_inputs = [](std::size_t small, std::size_t pegout_count) {
    std::vector<SpendableUtxo> inputs = utxos(small + 1);
    inputs[0].output.value = bitcoin::Amount{1'000'000};
    std::uint64_t held = 0;
    for (const auto& u : inputs) held += u.output.value.sat;
    std::vector<PegoutOutput> paid = pegouts(pegout_count, 34);
    for (auto& p : paid) p.value = 200'000 / pegout_count;
    // A share of 100 sat each: the fee comes off the pegouts, the change
    // keeps what the inputs hold beyond the requests.
    const std::uint64_t requested = 200'000 / pegout_count * pegout_count;
    for (auto& p : paid) p.value -= 100;
    for (std::size_t i = 0; i < paid.size(); ++i) paid[i].id.tx_hash.fill(static_cast<std::uint8_t>(i + 1));
    const bitcoin::TxOut change{bitcoin::Amount{held - requested}, kChange};
    return psbt_from_unsigned_tx(inputs, paid, change);
  };
  struct Row {
    std::size_t small, pegouts;
    bool refused;
  };
  const Row rows[] = {
      {0, 1, false}, {8, 1, false}, {9, 1, true}, {16, 2, false}, {17, 2, true}, {400, 1, true}, {400, 50, false},
  };
  for (const Row& row : rows) {
    const auto exceeded = exceeded_session_charge(with_inputs(row.small, row.pegouts));
    EXPECT_EQ(exceeded.has_value(), row.refused) << row.small << " small inputs, " << row.pegouts << " pegouts";
  }
  const auto padded = exceeded_session_charge(with_inputs(400, 1));
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->display(),
            "The psbt spends 401 inputs where its 1 pegouts need 1 and a session adds at most 8 per pegout (9 in all)");
}

}  // namespace
}  // namespace selvane::wallet
