/*
 * Applies the relay weight ceiling to sessions. max_session_inputs sizes a session's inputs before
 * it is built, and exceeded_session_limit checks a built PSBT, first its input count and then its
 * predicted signed weight. Both count the version, lock time, segregated-witness marker,
 * compact-size counts and outputs, plus 230 units per key-path input.
 */
#include "wallet/session_limits.h"

#include <algorithm>
#include <limits>

#include "bitcoin/encode.h"
#include "wallet/coin_selection.h"

namespace selvane::wallet {
namespace {

// Version and lock time (4 bytes each, at 4 units) and the segregated-witness
// marker and flag.
constexpr std::uint64_t kFrameWeight = 8 * 4 + kSegwitMarkerWeight;
// Input counts from 253 on take three bytes instead of one.
constexpr std::size_t kOneByteCounts = 253;

// Floor of the weight left after `fixed` and a `count_bytes`-byte input count, divided by 230; 0
// once nothing is left.
std::uint64_t inputs_that_fit(std::uint64_t fixed, std::uint64_t count_bytes) {
  const std::uint64_t count_weight = count_bytes * 4;
  if (fixed + count_weight >= kMaxSessionWeight) return 0;
  return (kMaxSessionWeight - fixed - count_weight) / kKeyPathInputWeight;
}

}  // namespace

std::size_t max_session_inputs(std::size_t outputs, std::uint64_t outputs_weight) {
  const std::uint64_t count_weight = 4 * bitcoin::compact_size_len(outputs);
  if (outputs_weight >= kMaxSessionWeight - kFrameWeight - count_weight) return 0;
  const std::uint64_t fixed = kFrameWeight + count_weight + outputs_weight;
  const std::uint64_t short_count = inputs_that_fit(fixed, 1);
  // Under 253 inputs, the one-byte count assumed here is the real one.
  if (short_count < kOneByteCounts) return static_cast<std::size_t>(short_count);
  const std::uint64_t long_count = inputs_that_fit(fixed, 3);
  // 253 or more do not fit once the count takes three bytes, so 252, which fit with a one-byte
  // count, is the most.
  if (long_count < kOneByteCounts) return kOneByteCounts - 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(long_count, kMaxSessionInputs));
}

std::string SessionLimitExceeded::display() const {
  if (limit == Limit::Inputs)
    return "The psbt spends " + std::to_string(found) + " inputs; a session spends at most " +
           std::to_string(allowed);
  return "The psbt weighs " + std::to_string(found) + " weight units signed; a session weighs at most " +
         std::to_string(allowed);
}

std::optional<SessionLimitExceeded> exceeded_session_limit(const bitcoin::Psbt& psbt) {
  using Limit = SessionLimitExceeded::Limit;
  const std::size_t inputs = std::max(psbt.unsigned_tx.inputs.size(), psbt.inputs.size());
  if (inputs > kMaxSessionInputs) return SessionLimitExceeded{Limit::Inputs, inputs, kMaxSessionInputs};
  auto weight = predicted_weight(psbt);
  // An overflowing prediction reads as the u64 maximum and is reported as over the weight limit.
  const std::uint64_t signed_weight = weight ? *weight : std::numeric_limits<std::uint64_t>::max();
  if (signed_weight > kMaxSessionWeight) return SessionLimitExceeded{Limit::Weight, signed_weight, kMaxSessionWeight};
  return std::nullopt;
}

}  // namespace selvane::wallet
