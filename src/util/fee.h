#pragma once
// Fee rates. The wallet works in satoshis per 1000 weight units; one
// satoshi per virtual byte is 250 of those.
#include <cstdint>

#include "util/error.h"

namespace selvane::util {

inline constexpr std::uint64_t kWeightUnitsPerVbyteRate = 250;

// The node's estimate (satoshis per 1000 virtual bytes) as satoshis per 1000
// weight units, rounded up to a whole satoshi per virtual byte. The
// conversion goes through a double in bitcoins, as the node reports it, so
// an exact multiple of 1000 satoshis can come out one sat/vB higher.
std::uint64_t fee_rate_from_btc_per_kvb(std::uint64_t estimate_sat_per_kvb);

namespace fee_weight_error {
using WeightOverflow = Unit<"WeightOverflow", "Transaction weight overflow">;
using InvalidParameters = Unit<"InvalidParameters", "Invalid parameters">;
}  // namespace fee_weight_error
struct FeeWeightError : ErrorEnum<FeeWeightError, fee_weight_error::WeightOverflow,
                                  fee_weight_error::InvalidParameters> {
  using ErrorEnum::ErrorEnum;
};

// Shortest decimal text of a double that reads back the same, never with an
// exponent; whole values have no fractional part (1.0 -> "1").
std::string shortest_decimal(double value);

}  // namespace selvane::util
