#pragma once
// The signer's check of a session's fee: a member signs no fee it would not
// pay itself.
//
// The fee of a session PSBT is taken off its pegout outputs, so whoever
// relays the round packages could lower an output and hand the members a
// PSBT that pays a miner out of the requests. A member measures the PSBT as
// the builder does (the fee over the predicted signed weight) and compares
// it with what its own fee rate gives for that weight: the rate of its own
// node, else its fall-back rate. Only a fee above that is refused; the
// federation's nodes may estimate apart, so a margin in percent is allowed,
// plus the n - 1 satoshis the equal share of n pegouts may round up.
#include <cstdint>

#include "bitcoin/psbt.h"
#include "util/error.h"
#include "util/result.h"

namespace selvane::signer {

// This member's fee rate (sat per 1000 weight units) and how far above it,
// in percent, it still signs.
struct FeePolicy {
  std::uint64_t own_rate = 0;
  std::uint32_t diff_percentage = 0;
};

namespace fee_check_error {
// An input without its witness UTXO, or amounts or a weight beyond 64 bits.
using FailedToGetFeeRateFromPsbt =
    util::Unit<"FailedToGetFeeRateFromPsbt", "failed to get fee rate from psbt">;
using FeeRateDifferenceTooGreat =
    util::Unit<"FeeRateDifferenceTooGreat", "fee rate difference is too great">;
}  // namespace fee_check_error

struct FeeCheckError : util::ErrorEnum<FeeCheckError, fee_check_error::FailedToGetFeeRateFromPsbt,
                                       fee_check_error::FeeRateDifferenceTooGreat> {
  using ErrorEnum::ErrorEnum;
};

// The most fee a PSBT of `weight` with `pegouts` pegout outputs may pay under
// `policy`: fee_for_weight(own_rate, weight), plus diff_percentage % of it
// (rounded down), plus pegouts - 1 satoshis; the largest 64-bit value when
// the sum does not fit (no fee can exceed it then).
std::uint64_t fee_allowance(const FeePolicy& policy, std::uint64_t weight, std::uint64_t pegouts);

// Refuses (FeeRateDifferenceTooGreat, logging both rates) a PSBT whose fee,
// its inputs' witness UTXOs less its outputs, is above fee_allowance for its
// predicted signed weight and its outputs carrying a pegout id. A PSBT paying
// less, or whose outputs exceed its inputs, passes: only a higher rate is
// refused here. FailedToGetFeeRateFromPsbt when the fee or the weight cannot
// be read.
util::Result<void, FeeCheckError> check_fee_rate(const bitcoin::Psbt& psbt, const FeePolicy& policy);

}  // namespace selvane::signer
