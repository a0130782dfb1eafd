/*
 * Checks that `max_session_inputs` marks exactly where the session limits end. For each row of
 * pegout counts and script lengths, a PSBT with that many inputs passes `exceeded_session_limit`
 * and one input more is refused on weight. A second test checks the refusal's `found` value and
 * its display text for both the input-count and the weight limit.
 */
#include "wallet/session_limits.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "util/hex.h"
#include "wallet/coin_selection.h"

namespace selvane::wallet {
namespace {

// A 34-byte script, matching the 34 used for the change output in the weight sums below.
const bitcoin::Script kChange(*util::from_hex("5120" + std::string(64, 'c')));

// Each UTXO's txid carries the low four bytes of its index, so outpoints stay distinct. Every UTXO
// holds 20,000 sat at the change script.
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
    // Each output weighs 4 × (8-byte value + 1-byte script length + script), so a 34-byte script
    // gives 4 × 43 = 172. For these lengths the script length takes one byte.
    for (const auto& p : outputs) weight += 4 * (8 + 1 + p.spk.size());
    // The output count includes the change, hence `pegouts + 1`, and the change's own weight is
    // added beside the pegouts'.
    const std::size_t most = max_session_inputs(row.pegouts + 1, weight + 4 * (8 + 1 + 34));
    EXPECT_EQ(most, row.expected) << row.pegouts << " pegouts";
    const bitcoin::TxOut change{bitcoin::Amount{1'000}, kChange};
    if (most > 0) {
      const bitcoin::Psbt fits = psbt_from_unsigned_tx(utxos(most), outputs, change);
      EXPECT_EQ(exceeded_session_limit(fits), std::nullopt) << row.pegouts << " pegouts";
    }
    // This runs even when `most` is 0, so a row such as 2,324 pegouts still checks that a single
    // input is refused.
    const bitcoin::Psbt beyond = psbt_from_unsigned_tx(utxos(most + 1), outputs, change);
    const auto exceeded = exceeded_session_limit(beyond);
    ASSERT_TRUE(exceeded) << row.pegouts << " pegouts";
    EXPECT_EQ(exceeded->limit, SessionLimitExceeded::Limit::Weight);
    EXPECT_GT(exceeded->found, kMaxSessionWeight);
  }
}

TEST(SessionLimits, TheRefusalSaysWhichLimitAndByHowMuch) {
  const bitcoin::TxOut change{bitcoin::Amount{1'000}, kChange};
  // 1,740 inputs with no pegouts is one above the 1,739 allowed, so the input-count limit is
  // reported.
  const auto many = exceeded_session_limit(psbt_from_unsigned_tx(utxos(1'740), {}, change));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->display(), "The psbt spends 1740 inputs; a session spends at most 1739");

  // 1,738 inputs beside one pegout is one more than the table's 1,737 for that case, so the weight
  // limit refuses it.
  const bitcoin::Psbt heavy = psbt_from_unsigned_tx(utxos(1'738), pegouts(1, 34), change);
  const auto exceeded = exceeded_session_limit(heavy);
  ASSERT_TRUE(exceeded);
  EXPECT_EQ(exceeded->found, *predicted_weight(heavy));
  EXPECT_EQ(exceeded->display(), "The psbt weighs " + std::to_string(*predicted_weight(heavy)) +
                                     " weight units signed; a session weighs at most 400000");
}

}  // namespace
}  // namespace selvane::wallet
