/*
 * Prices signing sessions with fee, dust and weight arithmetic, a model of a member's wallet, and
 * a check that no pegout is charged more than its bound. exceeded_session_charge reads the PSBT's
 * fee and rate and splits the fee evenly over its pegout outputs. For each pegout it asks
 * lone_cost what a two-output session paying that pegout alone would cost from each wallet.
 * lone_cost counts inputs with WalletValues::needed_beside, checks them against
 * max_session_inputs, and prices session_weight with fee_for_weight.
 */
#include "wallet/session_terms.h"

#include <algorithm>
#include <functional>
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

// Takes a version opcode, OP_0 or OP_1 to OP_16, then one push byte that must account for the rest
// of a script of 4 to 42 bytes.
bool is_witness_program(std::span<const std::uint8_t> s) {
  if (s.size() < 4 || s.size() > 42) return false;
  if (s[0] != kOp0 && (s[0] < kOp1 || s[0] > kOp16)) return false;
  return std::size_t{s[1]} + 2 == s.size();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// Floor of the weight left after `fixed` and a `count_bytes`-byte input count, divided by 230; 0
// when none is left.
std::uint64_t inputs_that_fit(std::uint64_t fixed, std::uint64_t count_bytes) {
  const std::uint64_t count_weight = count_bytes * 4;
  if (fixed + count_weight >= kMaxSessionWeight) return 0;
  return (kMaxSessionWeight - fixed - count_weight) / kKeyPathInputWeight;
}

}  // namespace

// Rounds fee_rate × weight / 1000 up: rate 250 at weight 1001 gives 250,250, so 251. Returns
// nullopt when the product or the rounding overflows.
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
  // A 34-byte taproot script is a witness program: 34 + 8 + 1 + 67 = 110, times 3 gives 330. A
  // 25-byte non-witness script gives 182, so 546.
  return spend_size * kDustRelayFeePerKvb / 1000;
}

// Value, compact-size length and script at 4 units a byte: a 34-byte script weighs 4 × 43 = 172.
std::uint64_t output_weight(const bitcoin::Script& script) {
  const std::uint64_t len = script.size();
  return 4 * (8 + bitcoin::compact_size_len(len) + len);
}

// Summed in 128 bits, so an absurd input count saturates at the u64 maximum rather than wrapping
// to a small weight.
std::uint64_t session_weight(const SessionShape& shape) {
  using Wide = unsigned __int128;
  const Wide weight = Wide{kFrameWeight} + 4 * bitcoin::compact_size_len(shape.inputs) +
                      4 * bitcoin::compact_size_len(shape.outputs) + Wide{shape.inputs} * kKeyPathInputWeight +
                      shape.outputs_weight;
  return weight > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(weight);
}

// Adds kKeyPathWitnessWeight per PSBT input and the marker weight to the unsigned transaction's
// weight; every step is checked, and an overflow returns WeightOverflow.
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
  // Fewer than 253 fit, so the one-byte count assumed here is the real one.
  if (short_count < kOneByteCounts) return static_cast<std::size_t>(short_count);
  const std::uint64_t long_count = inputs_that_fit(fixed, 3);
  // Even with a three-byte count there is no room for 253, so 252, which fit with a one-byte
  // count, is the most.
  if (long_count < kOneByteCounts) return kOneByteCounts - 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(long_count, kMaxSessionInputs));
}

// Ceiling of fee / n: 1000 over 3 gives 334, so the n shares together cover the fee.
std::uint64_t equal_fee_share(std::uint64_t fee, std::size_t n) {
  if (n == 0) return 0;
  return fee / n + (fee % n != 0 ? 1 : 0);
}

// Sorts largest first and keeps saturating running totals, which needed binary-searches for how
// many of the largest values reach a request.
WalletValues::WalletValues(std::vector<std::uint64_t> values) : values_(std::move(values)) {
  std::sort(values_.begin(), values_.end(), std::greater<>());
  sums_.reserve(values_.size() + 1);
  for (const std::uint64_t value : values_) sums_.push_back(saturating_add(sums_.back(), value));
}

// Values 500, 300, 100 with requested 700 and change_dust 330: two values reach 800 but leave 100,
// which is dust; three leave 200, still dust, so all 3 are returned. Returns nullopt when all the
// values together fall short.
std::optional<std::size_t> WalletValues::needed(std::uint64_t requested, std::uint64_t change_dust) const {
  if (sums_.back() < requested) return std::nullopt;
  // The fewest largest values that cover it, then as many more as a
  // surplus too small for a change output takes.
  auto k = static_cast<std::size_t>(std::lower_bound(sums_.begin(), sums_.end(), requested) - sums_.begin());
  for (; k < sums_.size(); ++k) {
    const std::uint64_t surplus = sums_[k] - requested;
    if (surplus == 0 || surplus >= change_dust) return k;
  }
  return values_.size();
}

// Adds the required inputs that the k largest do not already include, since the payment must spend
// them anyway.
std::optional<std::size_t> WalletValues::needed_beside(std::uint64_t requested, std::uint64_t change_dust,
                                                       std::span<const std::uint64_t> required) const {
  const auto k = needed(requested, change_dust);
  if (!k || required.empty()) return k;
  if (*k == 0) return required.size();
  // Which required values the k largest take: every one above the
  // smallest of them, and of those equal to it as many as the k largest
  // hold (equal values are interchangeable).
  const std::uint64_t smallest = values_[*k - 1];
  const auto above = static_cast<std::size_t>(
      std::lower_bound(values_.begin(), values_.end(), smallest, std::greater<>()) - values_.begin());
  std::size_t taken = 0, equal = 0;
  for (const std::uint64_t value : required) {
    if (value > smallest) ++taken;
    if (value == smallest) ++equal;
  }
  // Values 500, 300, 100 with k = 2 and required {300, 100}: the smallest taken is 300 and one
  // value lies above it, so the required 300 counts as taken and the result is 2 + 1 = 3.
  taken += std::min(equal, *k - above);
  return *k + (required.size() - std::min(taken, required.size()));
}

// Prices one pegout output and one change output. Returns nullopt when the wallet falls short,
// when the inputs exceed what fits beside those outputs, or when the fee overflows.
std::optional<std::uint64_t> lone_cost(const WalletValues& wallet, std::uint64_t value, const bitcoin::Script& spk,
                                       std::uint64_t fee_rate, const bitcoin::Script& change_script,
                                       std::span<const std::uint64_t> required) {
  const auto needed = wallet.needed_beside(value, dust_threshold(change_script.bytes()), required);
  if (!needed) return std::nullopt;
  const std::uint64_t outputs_weight = output_weight(spk) + output_weight(change_script);
  // A session spends at least one input, whatever it pays.
  const std::size_t inputs = std::max<std::size_t>(*needed, 1);
  if (inputs > max_session_inputs(2, outputs_weight)) return std::nullopt;
  return fee_for_weight(fee_rate, session_weight({inputs, 2, outputs_weight}));
}

// A 1000-sat output to a 34-byte taproot script with lone cost 300 gives min(1000 − 330, 600) =
// 600. Returns nullopt without a lone cost or when the output is below dust.
std::optional<std::uint64_t> share_cap(std::uint64_t value, const bitcoin::Script& spk,
                                       std::optional<std::uint64_t> lone) {
  const std::uint64_t dust = dust_threshold(spk.bytes());
  if (!lone || value < dust) return std::nullopt;
  const std::uint64_t twice = *lone > kMaxU64 / 2 ? kMaxU64 : 2 * *lone;
  return std::min(value - dust, twice);
}

std::string SessionLimitExceeded::display() const {
  if (limit == Limit::Inputs)
    return "The psbt spends " + std::to_string(found) + " inputs; a session spends at most " +
           std::to_string(allowed);
  return "The psbt weighs " + std::to_string(found) + " weight units signed; a session weighs at most " +
         std::to_string(allowed);
}

// The larger input list counts, so a PSBT whose lists differ is judged by the longer one; an
// overflowing weight prediction reads as the maximum and is reported.
std::optional<SessionLimitExceeded> exceeded_session_limit(const bitcoin::Psbt& psbt) {
  using Limit = SessionLimitExceeded::Limit;
  const std::size_t inputs = std::max(psbt.unsigned_tx.inputs.size(), psbt.inputs.size());
  if (inputs > kMaxSessionInputs) return SessionLimitExceeded{Limit::Inputs, inputs, kMaxSessionInputs};
  auto weight = predicted_weight(psbt);
  const std::uint64_t signed_weight = weight ? *weight : kMaxU64;
  if (signed_weight > kMaxSessionWeight) return SessionLimitExceeded{Limit::Weight, signed_weight, kMaxSessionWeight};
  return std::nullopt;
}

// AboveBound breaks to the shared last message; with no default, each Kind is handled either in
// the switch or after it.
std::string SessionChargeExceeded::display() const {
  const std::string pegout = "pegout " + id.display();
  switch (kind) {
    case Kind::BelowDust:
      return "The psbt pays " + pegout + " " + std::to_string(paid) + " sat, below its dust threshold of " +
             std::to_string(allowed) + " sat";
    case Kind::NoLoneCost:
      return "The psbt charges " + pegout + " a fee share of " + std::to_string(share) +
             " sat where no session within the limits pays it alone from this member's wallet";
    case Kind::AboveBound:
      break;
  }
  return "The psbt charges " + pegout + " a fee share of " + std::to_string(share) + " sat where paying it alone costs " +
         std::to_string(lone) + " sat (at most " + std::to_string(allowed) + " sat)";
}

namespace {

// What the PSBT's transaction pays in fees, or nothing when that cannot be
// read from it.
std::optional<std::uint64_t> readable_fee(const bitcoin::Psbt& psbt) {
  if (psbt.inputs.size() != psbt.unsigned_tx.inputs.size() || psbt.outputs.size() != psbt.unsigned_tx.outputs.size())
    return std::nullopt;  // not a PSBT of its transaction: the parser and validation refuse it
  std::uint64_t held = 0;
  for (const auto& input : psbt.inputs) {
    if (!input.witness_utxo) return std::nullopt;
    if (__builtin_add_overflow(held, input.witness_utxo->value.sat, &held)) return std::nullopt;
  }
  std::uint64_t paid = 0;
  for (const auto& out : psbt.unsigned_tx.outputs)
    if (__builtin_add_overflow(paid, out.value.sat, &paid)) return std::nullopt;
  if (paid > held) return std::nullopt;
  return held - paid;
}

// The PSBT's fee per 1000 weight units once signed, rounded down.
std::optional<std::uint64_t> rate_paid(const bitcoin::Psbt& psbt, std::uint64_t fee) {
  // Fee 1000 at weight 4000 gives 250, the unit fee_for_weight takes; the product runs in 128 bits
  // so it cannot wrap.
  const auto weight = predicted_weight(psbt);
  if (!weight || *weight == 0) return std::nullopt;
  const unsigned __int128 rate = static_cast<unsigned __int128>(fee) * 1000 / *weight;
  return rate > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(rate);
}

}  // namespace

std::optional<SessionChargeExceeded> exceeded_session_charge(const bitcoin::Psbt& psbt, const WalletValues& wallet,
                                                             std::uint64_t lone_rate,
                                                             const bitcoin::Script& change_script,
                                                             const RequiredValues& required) {
  return exceeded_session_charge(psbt, std::span(&wallet, 1), lone_rate, change_script, required);
}

std::optional<SessionChargeExceeded> exceeded_session_charge(const bitcoin::Psbt& psbt,
                                                             std::span<const WalletValues> wallets,
                                                             std::uint64_t lone_rate,
                                                             const bitcoin::Script& change_script,
                                                             const RequiredValues& required) {
  const auto fee = readable_fee(psbt);
  // An unreadable fee or rate gives no finding.
  if (!fee) return std::nullopt;
  const auto own_rate = rate_paid(psbt, *fee);
  if (!own_rate) return std::nullopt;
  // Lone costs use at least the rate this PSBT pays, so a pricier session is not measured against
  // cheaper lone costs.
  const std::uint64_t rate = std::max(lone_rate, *own_rate);
  const std::size_t n = pegout_output_count(psbt);
  const std::uint64_t share = equal_fee_share(*fee, n);
  // n rounded-up shares exceed the fee by at most n − 1 sat, and each bound gets that slack.
  const std::uint64_t rounding = n > 0 ? n - 1 : 0;
  using Kind = SessionChargeExceeded::Kind;
  // Indexing unsigned_tx.outputs with i stays in range, because readable_fee only returned a fee
  // when both output lists have equal length.
  for (std::size_t i = 0; i < psbt.outputs.size(); ++i) {
    const auto id = get_output_pegout_id(psbt.outputs[i]);
    if (!id) continue;
    const bitcoin::TxOut& out = psbt.unsigned_tx.outputs[i];
    const std::uint64_t dust = dust_threshold(out.script_pubkey.bytes());
    if (out.value.sat < dust) return SessionChargeExceeded{Kind::BelowDust, *id, out.value.sat, share, 0, dust};
    const auto own = required.find(*id);
    const std::span<const std::uint64_t> spends =
        own == required.end() ? std::span<const std::uint64_t>{} : std::span<const std::uint64_t>(own->second);
    std::optional<std::uint64_t> lone;
    for (const WalletValues& wallet : wallets) {
      // Priced as a payment of the output's value plus its share; the cheapest wallet sets the
      // lone cost.
      const auto priced =
          lone_cost(wallet, saturating_add(out.value.sat, share), out.script_pubkey, rate, change_script, spends);
      if (priced && (!lone || *priced < *lone)) lone = priced;
    }
    if (!lone) return SessionChargeExceeded{Kind::NoLoneCost, *id, out.value.sat, share, 0, 0};
    // Fee 3001 over 3 pegouts gives share 1001 and rounding 2; a lone cost of 400 allows 802, so a
    // share of 1001 is AboveBound.
    const std::uint64_t allowed = saturating_add(*lone > kMaxU64 / 2 ? kMaxU64 : 2 * *lone, rounding);
    if (share > allowed) return SessionChargeExceeded{Kind::AboveBound, *id, out.value.sat, share, *lone, allowed};
  }
  return std::nullopt;
}

}  // namespace selvane::wallet
