#include "signer/fee_check.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "util/log.h"
#include "wallet/psbt_fields.h"
#include "wallet/session_terms.h"

namespace selvane::signer {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kMaxU64 : sum;
}

// The inputs' witness UTXOs less the outputs; nullopt when an input has no
// witness UTXO (its key-path sighash needs one) or a sum overflows. Outputs
// above the inputs give 0: no fee.
std::optional<std::uint64_t> psbt_fee(const bitcoin::Psbt& psbt) {
  if (!std::all_of(psbt.inputs.begin(), psbt.inputs.end(), [](const auto& input) { return input.witness_utxo; }))
    return std::nullopt;
  auto fee = psbt.fee();
  if (fee) return fee->to_sat();
  if (fee.error().is<bitcoin::psbt_error::NegativeFee>()) return 0;
  return std::nullopt;
}

// Sat per 1000 weight units, rounded up; only for the log line.
std::uint64_t rate_of(std::uint64_t fee, std::uint64_t weight) {
  if (weight == 0) return kMaxU64;
  const unsigned __int128 rate = (static_cast<unsigned __int128>(fee) * 1000 + weight - 1) / weight;
  return rate > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(rate);
}

}  // namespace

std::uint64_t fee_allowance(const FeePolicy& policy, std::uint64_t weight, std::uint64_t pegouts) {
  auto base = wallet::fee_for_weight(policy.own_rate, weight);
  if (!base) return kMaxU64;  // beyond 64 bits: above any fee a PSBT states
  // ⌊base × pct / 100⌋ without forming base × pct.
  const std::uint64_t pct = policy.diff_percentage;
  std::uint64_t margin = 0;
  if (__builtin_mul_overflow(*base / 100, pct, &margin)) return kMaxU64;
  margin = saturating_add(margin, (*base % 100) * pct / 100);
  const std::uint64_t rounding = pegouts > 0 ? pegouts - 1 : 0;
  return saturating_add(saturating_add(*base, margin), rounding);
}

util::Result<void, FeeCheckError> check_fee_rate(const bitcoin::Psbt& psbt, const FeePolicy& policy) {
  const auto fee = psbt_fee(psbt);
  if (!fee) return FeeCheckError{fee_check_error::FailedToGetFeeRateFromPsbt{}};
  const auto weight = wallet::predicted_weight(psbt);
  if (!weight) return FeeCheckError{fee_check_error::FailedToGetFeeRateFromPsbt{}};
  const std::uint64_t allowed = fee_allowance(policy, *weight, wallet::pegout_output_count(psbt));
  if (*fee <= allowed) return {};
  util::logger("selvanelib::signer")
      ->warn("Refusing a psbt paying {} sat for {} weight units: its fee rate of {} sat/kwu is above this "
             "member's fee rate of {} sat/kwu by more than {} % (at most {} sat)",
             *fee, *weight, rate_of(*fee, *weight), policy.own_rate, policy.diff_percentage, allowed);
  return FeeCheckError{fee_check_error::FeeRateDifferenceTooGreat{}};
}

}  // namespace selvane::signer
