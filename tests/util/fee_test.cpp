/*
 * Checks the conversion of a node's fee estimate into a fee rate, the decimal printing of doubles,
 * the fee weight error texts and the text form of bitcoin amounts.
 */
#include "util/fee.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "util/amount.h"

namespace selvane::util {
namespace {

TEST(FeeRate, ConvertsNodeEstimatesRoundingUp) {
  struct Row {
    std::uint64_t estimate;
    std::string per_vb;
    std::uint64_t result;
  };
  // The rows fit whole sat/vB rounded up, times 250. 12345 gives 12.345, rounded up to 13, so
  // 3250. 51000 comes out as 51.00000000000001 in floating point and rounds up to 52, so the
  // result is 13000 rather than 12750.
  const std::vector<Row> rows = {
      {0, "0", 0},
      {1, "0.001", 250},
      {999, "0.9989999999999999", 250},
      {1000, "1", 250},
      {1001, "1.0010000000000001", 500},
      {12345, "12.344999999999999", 3250},
      {51000, "51.00000000000001", 13000},
      {100000, "100", 25000},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(fee_rate_from_btc_per_kvb(row.estimate), row.result) << row.estimate;
    // Rebuilds the estimate as BTC text, e.g. 12345 as 0.00012345; multiplying by 100000 then
    // gives sat/vB.
    double btc = std::stod(fmt::format("{}.{:08}", row.estimate / 100000000, row.estimate % 100000000));
    EXPECT_EQ(shortest_decimal(btc * 100000.0), row.per_vb) << row.estimate;
  }
  // The largest estimate neither saturates nor overflows.
  EXPECT_GT(fee_rate_from_btc_per_kvb(std::numeric_limits<std::uint64_t>::max()), 0u);
}

TEST(FeeRate, LargeValuesPrintWithoutExponent) {
  EXPECT_EQ(shortest_decimal(1.8446744073709552e16), "18446744073709552");
}

TEST(FeeWeightError, Texts) {
  EXPECT_EQ(FeeWeightError{fee_weight_error::WeightOverflow{}}.display(), "Transaction weight overflow");
  EXPECT_EQ(FeeWeightError{fee_weight_error::InvalidParameters{}}.display(), "Invalid parameters");
  EXPECT_EQ(FeeWeightError{fee_weight_error::WeightOverflow{}}.debug(), "WeightOverflow");
}

TEST(Amount, BitcoinText) {
  EXPECT_EQ(btc_text(5000), "0.00005000 BTC");
  EXPECT_EQ(btc_text(10001), "0.00010001 BTC");
  EXPECT_EQ(btc_text(100000000), "1 BTC");
  EXPECT_EQ(btc_text(0), "0 BTC");
  EXPECT_EQ(btc_text(2100000000000001), "21000000.00000001 BTC");
}

}  // namespace
}  // namespace selvane::util
