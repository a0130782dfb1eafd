// A learner reads the fee split of a payment from its outputs alone: it
// accepts a request for an output only where some split of the builder
// (wallet::fee_shares) gives that output the share the match implies,
// together with every match made before.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pegout_scheduler/detail/fee_split.h"
#include "wallet/coin_selection.h"

namespace selvane::pegout_scheduler::detail {
namespace {

// The extra satoshi of each output in every split of the builder that
// yields `outputs` from some requested values, by brute force.
std::vector<std::vector<unsigned>> builder_splits(const std::vector<std::uint64_t>& outputs, std::uint64_t fee) {
  const std::size_t n = outputs.size();
  const std::uint64_t base = fee / n;
  std::vector<std::vector<unsigned>> splits;
  for (std::uint32_t mask = 0; mask < (1U << n); ++mask) {
    std::vector<unsigned> extra(n);
    std::vector<std::uint64_t> requested(n);
    for (std::size_t i = 0; i < n; ++i) {
      extra[i] = (mask >> i) & 1U;
      requested[i] = outputs[i] + base + extra[i];
    }
    const auto shares = wallet::fee_shares(requested, fee);
    bool same = true;
    for (std::size_t i = 0; i < n; ++i) same &= (*shares)[i] == base + extra[i];
    if (same) splits.push_back(extra);
  }
  return splits;
}

// A, then C well above it, paid with an odd fee: C took the extra satoshi,
// so A's output can pay A and never B = A + 1, whatever names B.
TEST(FeeSplitReading, TheExtraSatoshiGoesOnlyWhereTheBuilderGaveIt) {
  const std::uint64_t a = 30'000;
  const std::uint64_t c = 50'000;
  const std::uint64_t fee = 301;
  const auto shares = *wallet::fee_shares(std::vector{a, c}, fee);
  FeeSplitReading split({a - shares[0], c - shares[1]}, fee);
  EXPECT_EQ(split.extra_for(0, a), 0U);
  EXPECT_FALSE(split.extra_for(0, a + 1));
  EXPECT_EQ(split.extra_for(1, c), 1U);
  EXPECT_FALSE(split.extra_for(1, c - 1));
}

// Two outputs one satoshi apart with one extra satoshi: either could have
// taken it, until one match decides for both.
TEST(FeeSplitReading, OneMatchDecidesForTheOthers) {
  FeeSplitReading split({1'000, 1'001}, 3);  // base 1, one extra
  EXPECT_EQ(split.extra_for(0, 1'002), 1U);  // requested 1,002 and 1,002: the first takes it
  EXPECT_EQ(split.extra_for(0, 1'001), 0U);  // requested 1,001 and 1,003
  split.fix(0, 1);
  EXPECT_EQ(split.extra_for(1, 1'002), 0U);
  EXPECT_FALSE(split.extra_for(1, 1'003));
  EXPECT_FALSE(split.may_take(1, 1));
}

// Against every split of the builder, on random small payments: what the
// reading allows for an output, alone and after the true matches of the
// outputs before it, is exactly what some split allows.
TEST(FeeSplitReading, AgreesWithTheBuildersSplitOnRandomPayments) {
  std::mt19937_64 rng(34);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t n = 1 + rng() % 5;
    std::vector<std::uint64_t> requested(n);
    for (auto& v : requested) v = 1'000 + rng() % 4;
    const std::uint64_t fee = rng() % 12;
    const auto shares = *wallet::fee_shares(requested, fee);
    std::vector<std::uint64_t> outputs(n);
    for (std::size_t i = 0; i < n; ++i) outputs[i] = requested[i] - shares[i];
    const auto splits = builder_splits(outputs, fee);

    FeeSplitReading split(outputs, fee);
    std::vector<std::optional<unsigned>> fixed(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (unsigned extra : {0U, 1U}) {
        bool possible = false;
        for (const auto& s : splits) {
          bool fits = s[i] == extra;
          for (std::size_t j = 0; j < n; ++j) fits &= !fixed[j] || s[j] == *fixed[j];
          possible |= fits;
        }
        EXPECT_EQ(split.may_take(i, extra), possible) << "round " << round << ", output " << i << ", extra " << extra;
      }
      const unsigned truth = static_cast<unsigned>(shares[i] - fee / n);
      ASSERT_EQ(split.extra_for(i, requested[i]), truth) << "round " << round << ": the true request is refused";
      split.fix(i, truth);
      fixed[i] = truth;
    }
  }
}

}  // namespace
}  // namespace selvane::pegout_scheduler::detail
