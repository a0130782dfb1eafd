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

Outputs outputs_of(std::span<const Candidate> candidates) {
  Outputs out;
  for (const Candidate& candidate : candidates) {
    const PegoutOutput& pegout = *candidate.pegout;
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

util::Result<Priced, CoinSelectionError> price(const Funds& funds, std::span<const Candidate> pegouts,
                                               std::uint64_t fee_rate) {
  Priced out;
  std::vector<Candidate> remaining(pegouts.begin(), pegouts.end());
  while (!remaining.empty()) {
    const Outputs outputs = outputs_of(remaining);
    const std::size_t room = funds.max_inputs(remaining.size(), outputs.weight);
    const auto needed = room < funds.required.size()
                            ? std::nullopt
                            : funds.needed(outputs.total, room - funds.required.size());
    if (!needed) {
      // No input count within the limits pays them with a change worth
      // keeping or none: the newest waits.
      const PegoutOutput& newest = *remaining.back().pegout;
      log()->debug("Left out pegout {} ({} sat): no inputs within the limits pay it beside older ones "
                   "without a surplus too small for a change output",
                   newest.id.display(), newest.value);
      out.dropped.push_back(newest.id);
      remaining.pop_back();
      continue;
    }
    const std::uint64_t surplus = funds.required_total + funds.largest[*needed] - outputs.total;
    const std::uint64_t share = SELVANE_TRY(share_for(funds, funds.required.size() + *needed, remaining.size(),
                                                      outputs.weight, surplus, fee_rate));
    out.least_share = std::min(out.least_share, share);
    const auto below = std::stable_partition(remaining.begin(), remaining.end(),
                                             [&](const Candidate& candidate) { return bears(candidate, share); });
    if (below == remaining.end()) {
      out.kept = std::move(remaining);
      out.largest = *needed;
      return out;
    }
    if (below == remaining.begin()) {
      // None bears it: the newest waits and the others are priced again. A
      // request needing many inputs beside others needing few weighs on all
      // of them; without it, they may bear theirs.
      log()->debug("Left out pegout {}: no pegout bears a fee share of {} sat beside it",
                   remaining.back().pegout->id.display(), share);
      out.dropped.push_back(remaining.back().pegout->id);
      remaining.pop_back();
      continue;
    }
    log()->debug("Filtered out {} outputs that do not bear a fee share of {} sat (dust after it, or above twice "
                 "what paying them alone costs)",
                 remaining.end() - below, share);
    for (auto it = below; it != remaining.end(); ++it) out.dropped.push_back(it->pegout->id);
    remaining.erase(below, remaining.end());
  }
  return out;
}

namespace {

// How far consolidation reaches into the optional UTXOs, largest first.
struct Extras {
  std::size_t begin = 0;  // the first UTXO outside what one session can spend
  std::size_t end = 0;    // those from here on are worth no more than their input's fee
};

// The optional UTXOs a session paying one pegout cannot reach are where
// consolidation adds most to that reach: each spent into the change joins
// the largest UTXO of the next session. The largest of them first; none
// worth less than its own input's fee, which would cost the requests more
// than it gains the wallet.
std::optional<Extras> extras_for(const Funds& funds, const Priced& priced, std::uint64_t fee_rate) {
  const auto input_fee = fee_for_weight(fee_rate, kKeyPathInputWeight);
  if (!input_fee) return std::nullopt;
  const std::size_t one_pegout = funds.max_inputs(1, funds.change_weight);
  const std::size_t reachable = one_pegout > funds.required.size() ? one_pegout - funds.required.size() : 0;
  Extras extras;
  extras.begin = std::max(priced.largest, reachable);
  extras.end = static_cast<std::size_t>(
      std::partition_point(funds.optional_values.begin(), funds.optional_values.end(),
                           [&](std::uint64_t value) { return value > *input_fee; }) -
      funds.optional_values.begin());
  if (extras.end <= extras.begin) return std::nullopt;
  return extras;
}

}  // namespace

util::Result<Priced, CoinSelectionError> consolidate(const Funds& funds, Priced priced, std::uint64_t fee_rate) {
  if (priced.kept.empty()) return priced;
  const auto extras = extras_for(funds, priced, fee_rate);
  if (!extras) return priced;

  const Outputs outputs = outputs_of(priced.kept);
  const std::size_t n = priced.kept.size();
  const std::size_t limit = funds.max_inputs(n, outputs.weight);
  const std::size_t inputs = priced.inputs(funds);
  if (limit <= inputs) return priced;
  std::uint64_t bearable = kMaxU64;
  for (const Candidate& candidate : priced.kept) bearable = std::min(bearable, candidate.cap);
  const std::uint64_t base_surplus = funds.required_total + funds.largest[priced.largest] - outputs.total;
  const auto extras_total = [&](std::size_t extra) {
    return funds.largest[extras->begin + extra] - funds.largest[extras->begin];
  };
  const auto borne = [&](std::size_t extra) -> util::Result<bool, CoinSelectionError> {
    const std::uint64_t share =
        SELVANE_TRY(share_for(funds, inputs + extra, n, outputs.weight, base_surplus + extras_total(extra), fee_rate));
    return share <= bearable;
  };

  // The most extras every pegout bears: a heavier session only raises the
  // share.
  std::size_t lo = 0, hi = std::min(extras->end - extras->begin, limit - inputs);
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (SELVANE_TRY(borne(mid)))
      lo = mid;
    else
      hi = mid - 1;
  }
  // Fewer extras leave a smaller surplus: when the most the pegouts bear
  // leave one too small for a change output, so would any fewer.
  if (lo == 0 || base_surplus + extras_total(lo) < funds.change_dust) return priced;

  priced.extra = lo;
  priced.extra_begin = extras->begin;
  return priced;
}

}  // namespace selvane::wallet::detail
