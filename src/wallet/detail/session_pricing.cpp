#include "wallet/detail/session_pricing.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

#include "util/log.h"
#include "wallet/session_terms.h"

namespace selvane::wallet::detail {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::shared_ptr<spdlog::logger> log() { return util::logger("selvanelib::wallet::coin_selection"); }

struct Outputs {
  std::uint64_t total = 0;
  std::uint64_t weight = 0;
};

Outputs outputs_of(std::span<const PegoutOutput> pegouts) {
  Outputs out;
  for (const PegoutOutput& pegout : pegouts) {
    // Bounded by the funds a window reached, or a single value.
    out.total = out.total > kMaxU64 - pegout.value ? kMaxU64 : out.total + pegout.value;
    out.weight += output_weight(pegout.spk);
  }
  return out;
}

// The share each of `pegouts` pegouts carries in a session of `inputs`
// inputs whose surplus over the pegouts is `surplus` (a change output when
// above zero).
util::Result<std::uint64_t, CoinSelectionError> share_for(const Funds& funds, std::size_t inputs,
                                                          std::size_t pegouts, std::uint64_t outputs_weight,
                                                          std::uint64_t surplus, std::uint64_t fee_rate) {
  const bool change = surplus > 0;
  const SessionShape shape{inputs, pegouts + (change ? 1 : 0), outputs_weight + (change ? funds.change_weight : 0)};
  const auto fee = fee_for_weight(fee_rate, session_weight(shape));
  if (!fee) return CoinSelectionError{coin_selection_error::FeeRateOverflow{}};
  return equal_fee_share(*fee, pegouts);
}

}  // namespace

util::Result<Priced, CoinSelectionError> price(const Funds& funds, std::span<const PegoutOutput> pegouts,
                                               std::uint64_t fee_rate) {
  Priced out;
  std::vector<PegoutOutput> remaining(pegouts.begin(), pegouts.end());
  bool first = true;
  while (!remaining.empty()) {
    const Outputs outputs = outputs_of(remaining);
    const std::size_t room = funds.max_inputs(remaining.size(), outputs.weight);
    const auto needed = room < funds.required.size()
                            ? std::nullopt
                            : funds.needed(outputs.total, room - funds.required.size());
    if (!needed) {
      // No input count within the limits pays them with a change worth
      // keeping or none: the newest waits.
      log()->debug("Left out pegout {} ({} sat): no inputs within the limits pay it beside older ones "
                   "without a surplus too small for a change output",
                   remaining.back().id.display(), remaining.back().value);
      out.dropped.push_back(remaining.back().id);
      remaining.pop_back();
      continue;
    }
    const std::uint64_t surplus = funds.required_total + funds.largest[*needed] - outputs.total;
    const std::uint64_t share = SELVANE_TRY(share_for(funds, funds.required.size() + *needed, remaining.size(),
                                                      outputs.weight, surplus, fee_rate));
    if (first) out.first_share = share;
    first = false;
    const auto below = std::stable_partition(remaining.begin(), remaining.end(),
                                             [&](const PegoutOutput& pegout) { return !dust_after(pegout, share); });
    if (below == remaining.end()) {
      out.kept = std::move(remaining);
      out.largest = *needed;
      return out;
    }
    log()->debug("Filtered out {} outputs due to dust after a fee share of {} sat", remaining.end() - below, share);
    for (auto it = below; it != remaining.end(); ++it) out.dropped.push_back(it->id);
    remaining.erase(below, remaining.end());
  }
  return out;
}

namespace {

// One consolidation of a priced session judged: whether its pegouts bear
// it, and whether the signers would sign it.
struct Consolidation {
  const Funds& funds;
  const Priced& priced;
  std::uint64_t fee_rate;
  Outputs outputs;
  std::uint64_t base_surplus;
  std::uint64_t bearable;  // the least share a kept pegout can carry above dust
  std::size_t worth_end;   // optional UTXOs before it are worth more than their input's fee

  std::uint64_t extras_total(std::size_t extra) const {
    return funds.largest[worth_end] - funds.largest[worth_end - extra];
  }

  util::Result<bool, CoinSelectionError> borne(std::size_t extra) const {
    const std::size_t n = priced.kept.size();
    const std::uint64_t share = SELVANE_TRY(share_for(funds, priced.inputs(funds) + extra, n, outputs.weight,
                                                      base_surplus + extras_total(extra), fee_rate));
    return share <= bearable;
  }

  bool signed_by_signers(std::size_t extra) const {
    std::vector<std::uint64_t> values;
    values.reserve(priced.inputs(funds) + extra);
    for (const auto& utxo : funds.required) values.push_back(utxo.output.value.sat);
    values.insert(values.end(), funds.optional_values.begin(),
                  funds.optional_values.begin() + static_cast<std::ptrdiff_t>(priced.largest));
    values.insert(values.end(), funds.optional_values.begin() + static_cast<std::ptrdiff_t>(worth_end - extra),
                  funds.optional_values.begin() + static_cast<std::ptrdiff_t>(worth_end));
    std::sort(values.begin(), values.end(), std::greater<>());
    const std::size_t needed = needed_inputs(values, outputs.total, funds.change_dust);
    return values.size() <= allowed_inputs(needed, priced.kept.size());
  }
};

}  // namespace

util::Result<Priced, CoinSelectionError> consolidate(const Funds& funds, Priced priced, std::uint64_t fee_rate) {
  if (priced.kept.empty()) return priced;
  const auto input_fee = fee_for_weight(fee_rate, kKeyPathInputWeight);
  if (!input_fee) return priced;
  const auto worth_end = static_cast<std::size_t>(
      std::partition_point(funds.optional_values.begin(), funds.optional_values.end(),
                           [&](std::uint64_t value) { return value > *input_fee; }) -
      funds.optional_values.begin());
  if (worth_end <= priced.largest) return priced;

  const Outputs outputs = outputs_of(priced.kept);
  const std::size_t n = priced.kept.size();
  const std::size_t limit = funds.max_inputs(n, outputs.weight);
  const std::size_t inputs = priced.inputs(funds);
  if (limit <= inputs) return priced;
  std::uint64_t bearable = kMaxU64;
  for (const PegoutOutput& pegout : priced.kept)
    bearable = std::min(bearable, pegout.value - dust_threshold(pegout.spk.bytes()));  // kept: above dust
  const Consolidation judge{funds,
                            priced,
                            fee_rate,
                            outputs,
                            funds.required_total + funds.largest[priced.largest] - outputs.total,
                            bearable,
                            worth_end};

  const std::size_t most = std::min({kConsolidationInputsPerPegout * n, worth_end - priced.largest, limit - inputs});
  // The most extras the pegouts bear and the signers sign: a heavier
  // session only raises the share, and a smaller UTXO taken first only
  // lowers what the payment needs.
  std::size_t lo = 0, hi = most;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    const bool ok = SELVANE_TRY(judge.borne(mid)) && judge.signed_by_signers(mid);
    if (ok)
      lo = mid;
    else
      hi = mid - 1;
  }
  // Fewer extras leave a smaller surplus: when the most the pegouts bear
  // leave one too small for a change output, so would any fewer.
  if (lo == 0 || judge.base_surplus + judge.extras_total(lo) < funds.change_dust) return priced;

  priced.extra = lo;
  priced.extra_end = worth_end;
  return priced;
}

}  // namespace selvane::wallet::detail
