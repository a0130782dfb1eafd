#include "wallet/session_terms.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "bitcoin/encode.h"
#include "wallet/psbt_fields.h"

namespace selvane::wallet {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kDustRelayFeePerKvb = 3'000;
constexpr std::uint8_t kOpReturn = 0x6a;
constexpr std::uint8_t kOp0 = 0x00;
constexpr std::uint8_t kOp1 = 0x51;
constexpr std::uint8_t kOp16 = 0x60;

// Version and lock time (4 bytes each, at 4 units) and the segregated-witness
// marker and flag.
constexpr std::uint64_t kFrameWeight = 8 * 4 + kSegwitMarkerWeight;
// Counts from 253 on take three bytes instead of one.
constexpr std::size_t kOneByteCounts = 253;

bool is_witness_program(std::span<const std::uint8_t> s) {
  if (s.size() < 4 || s.size() > 42) return false;
  if (s[0] != kOp0 && (s[0] < kOp1 || s[0] > kOp16)) return false;
  return std::size_t{s[1]} + 2 == s.size();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

std::uint64_t inputs_that_fit(std::uint64_t fixed, std::uint64_t count_bytes) {
  const std::uint64_t count_weight = count_bytes * 4;
  if (fixed + count_weight >= kMaxSessionWeight) return 0;
  return (kMaxSessionWeight - fixed - count_weight) / kKeyPathInputWeight;
}

}  // namespace

std::optional<std::uint64_t> fee_for_weight(std::uint64_t fee_rate, std::uint64_t weight) {
  if (weight != 0 && fee_rate > kMaxU64 / weight) return std::nullopt;
  const std::uint64_t product = fee_rate * weight;
  if (product > kMaxU64 - 999) return std::nullopt;
  return (product + 999) / 1000;
}

std::uint64_t dust_threshold(std::span<const std::uint8_t> script) {
  const std::uint64_t len = script.size();
  if (!script.empty() && script[0] == kOpReturn) return 0;
  // Size of the output plus the input that would spend it, witness data
  // discounted by four.
  const std::uint64_t spend_size = is_witness_program(script)
                                       ? len + 8 + bitcoin::compact_size_len(len) + 67
                                       : len + 8 + bitcoin::compact_size_len(len) + 148;
  return spend_size * kDustRelayFeePerKvb / 1000;
}

std::uint64_t output_weight(const bitcoin::Script& script) {
  const std::uint64_t len = script.size();
  return 4 * (8 + bitcoin::compact_size_len(len) + len);
}

std::uint64_t session_weight(const SessionShape& shape) {
  using Wide = unsigned __int128;
  const Wide weight = Wide{kFrameWeight} + 4 * bitcoin::compact_size_len(shape.inputs) +
                      4 * bitcoin::compact_size_len(shape.outputs) + Wide{shape.inputs} * kKeyPathInputWeight +
                      shape.outputs_weight;
  return weight > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(weight);
}

util::Result<std::uint64_t, util::FeeWeightError> predicted_weight(const bitcoin::Psbt& psbt) {
  const std::uint64_t unsigned_weight = psbt.unsigned_tx.weight();
  const std::uint64_t inputs = psbt.inputs.size();
  const util::FeeWeightError overflow{util::fee_weight_error::WeightOverflow{}};
  if (inputs > kMaxU64 / kKeyPathWitnessWeight) return overflow;
  const std::uint64_t witnesses = inputs * kKeyPathWitnessWeight;
  if (unsigned_weight > kMaxU64 - witnesses) return overflow;
  const std::uint64_t weight = unsigned_weight + witnesses;
  if (weight >= kMaxU64 - 1) return overflow;
  return weight + kSegwitMarkerWeight;
}

std::size_t max_session_inputs(std::size_t outputs, std::uint64_t outputs_weight) {
  const std::uint64_t count_weight = 4 * bitcoin::compact_size_len(outputs);
  if (outputs_weight >= kMaxSessionWeight - kFrameWeight - count_weight) return 0;
  const std::uint64_t fixed = kFrameWeight + count_weight + outputs_weight;
  const std::uint64_t short_count = inputs_that_fit(fixed, 1);
  if (short_count < kOneByteCounts) return static_cast<std::size_t>(short_count);
  const std::uint64_t long_count = inputs_that_fit(fixed, 3);
  if (long_count < kOneByteCounts) return kOneByteCounts - 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(long_count, kMaxSessionInputs));
}

std::size_t needed_inputs(std::span<const std::uint64_t> largest_first, std::uint64_t requested,
                          std::uint64_t change_dust) {
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < largest_first.size(); ++k) {
    if (sum >= requested) {
      const std::uint64_t surplus = sum - requested;
      if (surplus == 0 || surplus >= change_dust) return k;
    }
    sum = saturating_add(sum, largest_first[k]);
  }
  return largest_first.size();
}

std::size_t allowed_inputs(std::size_t needed, std::size_t pegouts) {
  const std::size_t cap = std::numeric_limits<std::size_t>::max();
  if (pegouts > (cap - needed) / kConsolidationInputsPerPegout) return cap;
  return needed + kConsolidationInputsPerPegout * pegouts;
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
  const std::uint64_t signed_weight = weight ? *weight : kMaxU64;
  if (signed_weight > kMaxSessionWeight) return SessionLimitExceeded{Limit::Weight, signed_weight, kMaxSessionWeight};
  return std::nullopt;
}

std::string SessionChargeExceeded::display() const {
  return "The psbt spends " + std::to_string(inputs) + " inputs where its " + std::to_string(pegouts) +
         " pegouts need " + std::to_string(needed) + " and a session adds at most " +
         std::to_string(kConsolidationInputsPerPegout) + " per pegout (" + std::to_string(allowed) + " in all)";
}

std::optional<SessionChargeExceeded> exceeded_session_charge(const bitcoin::Psbt& psbt) {
  if (psbt.inputs.size() != psbt.unsigned_tx.inputs.size() || psbt.outputs.size() != psbt.unsigned_tx.outputs.size())
    return std::nullopt;  // not a PSBT of its transaction: the parser and validation refuse it
  const std::size_t inputs = psbt.inputs.size();
  std::vector<std::uint64_t> values;
  values.reserve(inputs);
  std::uint64_t held = 0;
  for (const auto& input : psbt.inputs) {
    if (!input.witness_utxo) return std::nullopt;
    const std::uint64_t value = input.witness_utxo->value.sat;
    if (__builtin_add_overflow(held, value, &held)) return std::nullopt;
    values.push_back(value);
  }
  std::uint64_t change = 0;
  std::uint64_t change_dust = 0;
  std::size_t pegouts = 0;
  for (std::size_t i = 0; i < psbt.outputs.size(); ++i) {
    if (get_output_pegout_id(psbt.outputs[i])) {
      ++pegouts;
      continue;
    }
    const bitcoin::TxOut& out = psbt.unsigned_tx.outputs[i];
    if (__builtin_add_overflow(change, out.value.sat, &change)) return std::nullopt;
    change_dust = dust_threshold(out.script_pubkey.bytes());
  }
  if (change > held) return std::nullopt;
  std::sort(values.begin(), values.end(), std::greater<>());
  const std::size_t needed = needed_inputs(values, held - change, change_dust);
  const std::size_t allowed = allowed_inputs(needed, pegouts);
  if (inputs <= allowed) return std::nullopt;
  return SessionChargeExceeded{inputs, needed, pegouts, allowed};
}

}  // namespace selvane::wallet
