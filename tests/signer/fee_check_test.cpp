// The signers' fee check at its boundary: what a member's own rate allows
// for a PSBT's weight, its margin in percent and the rounding of the equal
// share, and PSBTs whose amounts do not fit 64 bits.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "signer/fee_check.h"
#include "signing_fixture.h"

namespace selvane::signing_test {
namespace {

using signer::FeePolicy;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kPegoutValue = 2'000'000;
constexpr std::uint64_t kChangeValue = 5'000'000;

// One input, `pegouts` pegout outputs and a change output; the input's
// witness UTXO holds what the outputs take plus `fee`.
bitcoin::Psbt paying(std::size_t pegouts, std::uint64_t fee) {
  const wallet::SpendableUtxo utxo{{bitcoin::Txid{}, 0}, {bitcoin::Amount{0}, pegout_script()}, std::nullopt};
  std::vector<wallet::PegoutOutput> outputs;
  for (std::size_t i = 0; i < pegouts; ++i)
    outputs.push_back({pegout_id(static_cast<std::uint8_t>(i + 1)), pegout_script(), kPegoutValue});
  bitcoin::Psbt psbt = wallet::psbt_from_unsigned_tx(std::span(&utxo, 1), outputs,
                                                     bitcoin::TxOut{bitcoin::Amount{kChangeValue}, pegout_script()});
  psbt.inputs[0].witness_utxo->value = bitcoin::Amount{pegouts * kPegoutValue + kChangeValue + fee};
  return psbt;
}

// What the rule allows, worked out apart from the code under test.
std::uint64_t allowance(const FeePolicy& policy, std::size_t pegouts) {
  const std::uint64_t weight = *wallet::predicted_weight(paying(pegouts, 0));
  const unsigned __int128 base = (static_cast<unsigned __int128>(policy.own_rate) * weight + 999) / 1000;
  return static_cast<std::uint64_t>(base + base * policy.diff_percentage / 100 + (pegouts - 1));
}

std::string verdict(const bitcoin::Psbt& psbt, const FeePolicy& policy) {
  auto checked = signer::check_fee_rate(psbt, policy);
  return checked ? "ok" : checked.error().display();
}

constexpr const char* kTooGreat = "fee rate difference is too great";
constexpr const char* kUnreadable = "failed to get fee rate from psbt";

TEST(FeeCheck, AFeeAboveTheAllowanceByOneSatoshiIsRefused) {
  struct Row {
    const char* name;
    FeePolicy policy;
    std::size_t pegouts;
  };
  const Row rows[] = {
      {"10 sat/vB, 2 %", {2'500, 2}, 1},
      {"10 sat/vB, no margin", {2'500, 0}, 1},
      {"three pegouts: the equal share may round up 2 sat", {2'500, 0}, 3},
      {"a margin that is no whole satoshi", {1'013, 7}, 2},
      {"1 sat/vB, 100 %", {250, 100}, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t allowed = allowance(row.policy, row.pegouts);
    EXPECT_EQ(signer::fee_allowance(row.policy, *wallet::predicted_weight(paying(row.pegouts, 0)), row.pegouts),
              allowed);
    EXPECT_EQ(verdict(paying(row.pegouts, allowed), row.policy), "ok");
    EXPECT_EQ(verdict(paying(row.pegouts, allowed + 1), row.policy), kTooGreat);
    // A lower rate is never refused for its rate.
    EXPECT_EQ(verdict(paying(row.pegouts, 1), row.policy), "ok");
  }
}

TEST(FeeCheck, TheSessionFeeOfTheBuilderPassesAndAFeeTakenOutOfARequestDoesNot) {
  // One pegout and change at 10 sat/vB: the builder's fee, then the request
  // lowered so that its share takes 1,300,000 sat.
  const FeePolicy own{2'500, 2};
  const std::uint64_t weight = *wallet::predicted_weight(paying(1, 0));
  const std::uint64_t built = *wallet::fee_at_rate(2'500, weight);
  EXPECT_EQ(verdict(paying(1, built), own), "ok");
  EXPECT_EQ(verdict(paying(1, 1'300'000), own), kTooGreat);
}

TEST(FeeCheck, OutputsAboveTheInputsPayNoFeeAndPass) {
  bitcoin::Psbt psbt = paying(1, 0);
  psbt.inputs[0].witness_utxo->value = bitcoin::Amount{1};
  EXPECT_EQ(verdict(psbt, {2'500, 0}), "ok");
}

TEST(FeeCheck, AmountsOrRatesBeyondSixtyFourBits) {
  // Input values whose sum overflows: no fee can be read.
  bitcoin::Psbt two_inputs = paying(1, 0);
  two_inputs.unsigned_tx.inputs.push_back(two_inputs.unsigned_tx.inputs[0]);
  two_inputs.unsigned_tx.inputs[1].previous_output.vout = 1;
  two_inputs.inputs.push_back(two_inputs.inputs[0]);
  two_inputs.inputs[0].witness_utxo->value = bitcoin::Amount{kMax / 2 + 1};
  two_inputs.inputs[1].witness_utxo->value = bitcoin::Amount{kMax / 2 + 1};
  EXPECT_EQ(verdict(two_inputs, {2'500, 2}), kUnreadable);

  // Output values whose sum overflows.
  bitcoin::Psbt outputs = paying(2, 0);
  outputs.unsigned_tx.outputs[0].value = bitcoin::Amount{kMax};
  EXPECT_EQ(verdict(outputs, {2'500, 2}), kUnreadable);

  bitcoin::Psbt no_witness_utxo = paying(1, 1);
  no_witness_utxo.inputs[0].witness_utxo.reset();
  EXPECT_EQ(verdict(no_witness_utxo, {2'500, 2}), kUnreadable);

  // An allowance beyond 64 bits is above every fee a PSBT can state.
  const std::uint64_t weight = *wallet::predicted_weight(paying(1, 0));
  EXPECT_EQ(signer::fee_allowance({kMax, 0}, weight, 1), kMax);
  EXPECT_EQ(signer::fee_allowance({kMax / weight, std::numeric_limits<std::uint32_t>::max()}, weight, 1), kMax);
  bitcoin::Psbt huge = paying(1, 0);
  huge.inputs[0].witness_utxo->value = bitcoin::Amount{kMax};
  EXPECT_EQ(verdict(huge, {kMax, 0}), "ok");
  EXPECT_EQ(verdict(huge, {kMax / weight, std::numeric_limits<std::uint32_t>::max()}), "ok");
  EXPECT_EQ(verdict(huge, {2'500, std::numeric_limits<std::uint32_t>::max()}), kTooGreat);
}

}  // namespace
}  // namespace selvane::signing_test
