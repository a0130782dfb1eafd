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

// Whether a session paying `candidate` alone from these funds (the
// required UTXOs included) stands: within the limits, within its bound, and
// paying no more fee than it pays out.
util::Result<bool, CoinSelectionError> stands_alone(const Funds& funds, const Candidate& candidate,
                                                     std::uint64_t fee_rate) {
  const PegoutOutput& pegout = *candidate.pegout;
  const std::uint64_t weight = output_weight(pegout.spk);
  const Claim claim = funds.claim_of(std::span(&candidate, 1));
  const std::size_t spent = funds.required.size() + claim.size();
  const std::size_t room = funds.max_inputs(1, weight);
  if (room < spent) return false;
  const auto needed = funds.needed(pegout.value, room - spent, claim);
  if (!needed) return false;
  const std::uint64_t surplus = funds.spent_total(*needed, claim) - pegout.value;
  const std::uint64_t share = SELVANE_TRY(share_for(funds, spent + *needed, 1, weight, surplus, fee_rate));
  return bears(candidate, share) && fee_within_payout(pegout.value, 1, share, surplus);
}

// The pegout that waits when none bears a window's share: the oldest that
// no session paying it alone pays either (it only weighs on the others),
// else the newest.
util::Result<std::size_t, CoinSelectionError> first_to_wait(const Funds& funds, std::span<const Candidate> remaining,
                                                             std::uint64_t fee_rate) {
  for (std::size_t i = 0; i + 1 < remaining.size(); ++i)
    if (!SELVANE_TRY(stands_alone(funds, remaining[i], fee_rate))) return i;
  return remaining.size() - 1;
}

}  // namespace

static util::Result<Priced, CoinSelectionError> price_window(const Funds& funds, std::span<const Candidate> pegouts,
                                                      std::uint64_t fee_rate) {
  Priced out;
  std::vector<Candidate> remaining(pegouts.begin(), pegouts.end());
  while (!remaining.empty()) {
    const Outputs outputs = outputs_of(remaining);
    // The replaced pegouts left out leave the inputs only they claimed.
    Claim claim = funds.claim_of(remaining);
    const std::size_t spent = funds.required.size() + claim.size();
    const std::size_t room = funds.max_inputs(remaining.size(), outputs.weight);
    const auto needed = room < spent ? std::nullopt : funds.needed(outputs.total, room - spent, claim);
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
    const std::uint64_t surplus = funds.spent_total(*needed, claim) - outputs.total;
    const std::uint64_t share =
        SELVANE_TRY(share_for(funds, spent + *needed, remaining.size(), outputs.weight, surplus, fee_rate));
    out.least_share = std::min(out.least_share, share);
    // A session paying more fee than it pays out is refused by validation:
    // the pegouts worth less than twice the share are what breaks it.
    const bool fee_within = fee_within_payout(outputs.total, remaining.size(), share, surplus);
    const auto below = std::stable_partition(remaining.begin(), remaining.end(), [&](const Candidate& candidate) {
      return bears(candidate, share) && (fee_within || candidate.pegout->value / 2 >= share);
    });
    if (below == remaining.end()) {
      out.kept = std::move(remaining);
      out.claim = std::move(claim);
      out.largest = *needed;
      return out;
    }
    if (below == remaining.begin()) {
      // None bears it: one waits and the others are priced again. A
      // request needing many inputs beside others needing few weighs on all
      // of them; without it, they may bear theirs. One that no session pays
      // alone waits first: it would otherwise strand the newer ones.
      const std::size_t waits = SELVANE_TRY(first_to_wait(funds, remaining, fee_rate));
      const auto it = remaining.begin() + static_cast<std::ptrdiff_t>(waits);
      log()->debug("Left out pegout {}: no pegout bears a fee share of {} sat beside it", it->pegout->id.display(),
                   share);
      out.dropped.push_back(it->pegout->id);
      remaining.erase(it);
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

util::Result<Priced, CoinSelectionError> price(const Funds& funds, std::span<const Candidate> pegouts,
                                               std::uint64_t fee_rate) {
  Priced out = SELVANE_TRY(price_window(funds, pegouts, fee_rate));
  if (!out.kept.empty()) return out;
  // A pegout that no session pays alone may bear a share beside others that
  // do not bear it, push them out, then wait itself: priced without such
  // pegouts, the others may be paid.
  std::vector<Candidate> standing;
  std::vector<util::PegoutId> waiting;
  for (const Candidate& candidate : pegouts) {
    if (SELVANE_TRY(stands_alone(funds, candidate, fee_rate)))
      standing.push_back(candidate);
    else
      waiting.push_back(candidate.pegout->id);
  }
  if (standing.empty() || waiting.empty()) return out;
  Priced again = SELVANE_TRY(price_window(funds, standing, fee_rate));
  if (again.kept.empty()) return out;
  log()->debug("Left out {} pegouts that no session pays alone: beside them none of the others was paid",
               waiting.size());
  again.dropped.insert(again.dropped.end(), waiting.begin(), waiting.end());
  again.least_share = std::min(again.least_share, out.least_share);
  return again;
}

namespace {

// How far consolidation reaches into the unclaimed optional UTXOs, largest
// first (counted among those alone).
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
  const auto worth = static_cast<std::size_t>(
      std::partition_point(funds.optional_values.begin(), funds.optional_values.end(),
                           [&](std::uint64_t value) { return value > *input_fee; }) -
      funds.optional_values.begin());
  extras.end = worth - priced.claim.count_below(worth);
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
  const std::uint64_t base_surplus = funds.spent_total(priced.largest, priced.claim) - outputs.total;
  const auto extras_total = [&](std::size_t extra) {
    return funds.unclaimed_sum(extras->begin + extra, priced.claim) - funds.unclaimed_sum(extras->begin, priced.claim);
  };
  const auto borne = [&](std::size_t extra) -> util::Result<bool, CoinSelectionError> {
    const std::uint64_t share =
        SELVANE_TRY(share_for(funds, inputs + extra, n, outputs.weight, base_surplus + extras_total(extra), fee_rate));
    return share <= bearable && fee_within_payout(outputs.total, n, share, base_surplus + extras_total(extra));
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
