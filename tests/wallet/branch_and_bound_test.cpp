/*
 * Checks select_inputs, which adds optional inputs to the required ones so that a target is
 * covered at a fee rate. It reports the chosen optional indices and whether a search or a random
 * fallback found them, or else a shortfall with needed and available. The rng passed in drives the
 * fallback draw, and one call form takes no rng but a cap on inputs. The tests cover exact hits,
 * fee pricing, fallback draws, bounded selection, shortfalls and random pools.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "wallet/detail/branch_and_bound.h"

namespace selvane::wallet::detail {
namespace {

// Plain value of the picked optional inputs; each index must be in range.
std::uint64_t sum_of(const std::vector<std::uint64_t>& values, const std::vector<std::size_t>& picked) {
  std::uint64_t total = 0;
  for (std::size_t i : picked) total += values[i];
  return total;
}

TEST(SelectInputs, SearchFindsExactSetAtZeroFeeRate) {
  const std::vector<std::uint64_t> optional = {1'000, 2'000, 3'000, 5'000, 40'000};
  std::mt19937_64 rng(1);
  // Only 2,000 + 5,000 sums to exactly 7,000.
  auto result = select_inputs({{}, optional, 0, 7'000}, rng);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->from_search);
  EXPECT_EQ(sum_of(optional, result->optional_indices), 7'000u);
  EXPECT_EQ(result->optional_indices.size(), 2u);  // 5,000 + 2,000 beats three inputs
}

TEST(SelectInputs, SearchPricesInputsAtTheFeeRate) {
  // 1,000 sat/kwu: each input costs ⌈229 / 1000 × 1000⌉ = 229 sat.
  const std::vector<std::uint64_t> optional = {10'229, 20'229, 7'000};
  std::mt19937_64 rng(2);
  // Effective values are 10,000, 20,000 and 6,771, so only the first two together hit 30,000
  // exactly.
  auto result = select_inputs({{}, optional, 1'000, 30'000}, rng);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->from_search);
  std::vector<std::size_t> picked = result->optional_indices;
  std::sort(picked.begin(), picked.end());
  EXPECT_EQ(picked, (std::vector<std::size_t>{0, 1}));
}

TEST(SelectInputs, RequiredAloneCoverTarget) {
  const std::vector<std::uint64_t> required = {50'000, 60'000};
  const std::vector<std::uint64_t> optional = {1'000, 2'000};
  std::mt19937_64 rng(3);
  // The required inputs already hold 110,000, above the 100,000 target, so nothing optional is
  // added.
  auto result = select_inputs({required, optional, 250, 100'000}, rng);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->optional_indices.empty());
}

TEST(SelectInputs, FallbackDrawWhenNoSetFitsTheWindow) {
  // At fee rate 0 the window is the target alone; no subset hits it.
  const std::vector<std::uint64_t> optional = {100'000, 100'000, 100'000};
  std::set<std::size_t> first_picks;
  for (std::uint64_t seed = 0; seed < 16; ++seed) {
    std::mt19937_64 rng(seed);
    auto result = select_inputs({{}, optional, 0, 1'000}, rng);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->from_search);
    ASSERT_EQ(result->optional_indices.size(), 1u);
    first_picks.insert(result->optional_indices[0]);
  }
  // Every seed yields one 100,000 input. With equal values the pick depends on the draw, so 16
  // seeds show more than one index.
  EXPECT_GT(first_picks.size(), 1u);  // equal values in the order of the draws
}

// Within a bound on the inputs the largest go first; past what the largest
// that fit hold, the selection fails with that value as available.
TEST(SelectInputs, BoundedSelectionTakesTheLargestFirst) {
  std::vector<std::uint64_t> optional(100, 1'000);
  optional.push_back(50'000);
  struct Row {
    std::size_t max_inputs;
    bool covered;
    std::uint64_t available;  // when not covered
  };
  // Cap 11 reaches 50,000 plus ten inputs of 1,000, exactly 60,000. Cap 10 stops at 50,000 plus
  // nine, 59,000. Cap 1 holds only 50,000.
  for (const Row& row : {Row{11, true, 0}, Row{10, false, 59'000}, Row{1, false, 50'000}}) {
    auto result = select_inputs({{}, optional, 250, 60'000, 34, row.max_inputs});
    ASSERT_EQ(bool(result), row.covered) << row.max_inputs;
    if (!result) {
      EXPECT_EQ(result.error().available, row.available) << row.max_inputs;
      continue;
    }
    EXPECT_LE(result->optional_indices.size(), row.max_inputs);
    EXPECT_EQ(sum_of(optional, result->optional_indices), 60'000u);
  }
}

TEST(SelectInputs, PlainValueCoversTargetWhenFeesEatTheEffectiveValue) {
  // Everything is needed: the effective value can never reach the target,
  // yet the inputs hold it, and the pegouts pay the input fees.
  const std::vector<std::uint64_t> required = {40'000};
  const std::vector<std::uint64_t> optional = {30'000, 100, 29'900};
  std::mt19937_64 rng(4);
  // Required and optional together hold exactly the 100,000 target in plain value, so all three
  // optional inputs are taken.
  auto result = select_inputs({required, optional, 5'000, 100'000}, rng);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->optional_indices.size(), 3u);
}

TEST(SelectInputs, ShortfallCarriesTargetAndPlainTotal) {
  const std::vector<std::uint64_t> required = {10'000};
  const std::vector<std::uint64_t> optional = {20'000, 30'000};
  std::mt19937_64 rng(5);
  auto result = select_inputs({required, optional, 1'000, 60'001}, rng);
  ASSERT_FALSE(result);
  // needed is the target, and available is the plain total 10,000 + 20,000 + 30,000 rather than an
  // effective value.
  EXPECT_EQ(result.error().needed, 60'001u);
  EXPECT_EQ(result.error().available, 60'000u);
}

TEST(SelectInputs, RandomPoolsAlwaysCoverTheTarget) {
  std::mt19937_64 gen(42);
  for (int round = 0; round < 200; ++round) {
    std::uniform_int_distribution<std::uint64_t> value(1, 2'000'000);
    std::vector<std::uint64_t> required(gen() % 3), optional(gen() % 40);
    for (auto& v : required) v = value(gen);
    for (auto& v : optional) v = value(gen);
    const std::uint64_t total = std::accumulate(required.begin(), required.end(), std::uint64_t{0}) +
                                std::accumulate(optional.begin(), optional.end(), std::uint64_t{0});
    // The target lies between 0 and the total, so plain value can always cover it.
    const std::uint64_t target = total == 0 ? 0 : gen() % (total + 1);
    const std::uint64_t fee_rate = std::vector<std::uint64_t>{0, 250, 2'500, 250'000}[gen() % 4];
    std::mt19937_64 rng(gen());
    auto result = select_inputs({required, optional, fee_rate, target}, rng);
    ASSERT_TRUE(result) << round;
    const auto& picked = result->optional_indices;
    // Each index is picked at most once and lies within the optional list.
    EXPECT_EQ(std::set<std::size_t>(picked.begin(), picked.end()).size(), picked.size());
    for (std::size_t i : picked) ASSERT_LT(i, optional.size());
    const std::uint64_t selected =
        std::accumulate(required.begin(), required.end(), std::uint64_t{0}) + sum_of(optional, picked);
    EXPECT_GE(selected, target) << round;
  }
}

}  // namespace
}  // namespace selvane::wallet::detail
