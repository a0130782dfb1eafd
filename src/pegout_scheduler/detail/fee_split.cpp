#include "pegout_scheduler/detail/fee_split.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <numeric>

#include "wallet/coin_selection.h"

namespace selvane::pegout_scheduler::detail {

FeeSplitReading::FeeSplitReading(std::vector<std::uint64_t> outputs, std::uint64_t fee)
    : outputs_(std::move(outputs)), fee_(fee), fixed_(outputs_.size()) {
  if (outputs_.empty()) return;
  base_ = fee_ / outputs_.size();
  extra_count_ = static_cast<std::size_t>(fee_ % outputs_.size());
}

// Whether some split of the builder gives the fixed outputs their extra
// satoshi (or none) as fixed. Output a dominates b when its requested value
// is larger whatever the two took, or equal at most and a comes first
// (a's output above b's by two or more, or by one and a first): the
// outputs that take the satoshi are exactly fee % n outputs closed upwards
// under domination. The set found is checked against the builder's own
// split.
bool FeeSplitReading::consistent(const std::vector<std::optional<unsigned>>& fixed) const {
  const std::size_t n = outputs_.size();
  // The outputs that must take it: those dominating one fixed to take it,
  // i.e. above the smallest such output by two or more, or by one and
  // before the last such output of that value. The outputs that may not:
  // those one fixed to take none dominates, by the mirror rule.
  std::optional<std::uint64_t> low_taker;
  std::size_t low_taker_last = 0;
  std::optional<std::uint64_t> high_giver;
  std::size_t high_giver_first = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!fixed[i]) continue;
    const std::uint64_t o = outputs_[i];
    if (*fixed[i] == 1) {
      if (!low_taker || o < *low_taker) {
        low_taker = o;
        low_taker_last = i;
      } else if (o == *low_taker) {
        low_taker_last = i;
      }
    } else if (!high_giver || o > *high_giver) {
      high_giver = o;
      high_giver_first = i;
    }
  }
  std::vector<bool> must(n, false);
  std::vector<bool> may(n, true);
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint64_t o = outputs_[j];
    if (fixed[j]) {
      must[j] = *fixed[j] == 1;
      may[j] = *fixed[j] == 1;
    }
    if (low_taker && o > *low_taker && (o - *low_taker >= 2 || j < low_taker_last)) must[j] = true;
    if (high_giver && o < *high_giver && (*high_giver - o >= 2 || j > high_giver_first)) may[j] = false;
  }
  std::size_t musts = 0;
  std::size_t mays = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (must[i] && !may[i]) return false;
    musts += must[i] ? 1 : 0;
    mays += may[i] ? 1 : 0;
  }
  if (musts > extra_count_ || mays < extra_count_) return false;

  // Complete the upper set, larger outputs first, and let the builder judge.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return outputs_[a] > outputs_[b]; });
  std::vector<bool> takes = must;
  for (std::size_t k = 0, taken = musts; k < n && taken < extra_count_; ++k) {
    const std::size_t i = order[k];
    if (takes[i] || !may[i]) continue;
    takes[i] = true;
    ++taken;
  }
  std::vector<std::uint64_t> requested(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t share = base_ + (takes[i] ? 1 : 0);
    if (outputs_[i] > std::numeric_limits<std::uint64_t>::max() - share) return false;
    requested[i] = outputs_[i] + share;
  }
  auto shares = wallet::uneven_fee_shares(requested, fee_);
  if (!shares) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if ((*shares)[i] != base_ + (takes[i] ? 1 : 0)) return false;
  }
  return true;
}

bool FeeSplitReading::may_take(std::size_t i, unsigned extra) const {
  if (i >= outputs_.size() || extra > 1) return false;
  if (fixed_[i]) return *fixed_[i] == extra;
  auto fixed = fixed_;
  fixed[i] = extra;
  return consistent(fixed);
}

std::optional<unsigned> FeeSplitReading::extra_for(std::size_t i, std::uint64_t value) const {
  if (i >= outputs_.size() || value < outputs_[i]) return std::nullopt;
  const std::uint64_t share = value - outputs_[i];
  if (share < base_ || share - base_ > 1) return std::nullopt;
  const auto extra = static_cast<unsigned>(share - base_);
  if (!may_take(i, extra)) return std::nullopt;
  return extra;
}

void FeeSplitReading::fix(std::size_t i, unsigned extra) {
  if (i < fixed_.size()) fixed_[i] = extra;
}

void FeeSplitReading::fix_forced() {
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    if (fixed_[i]) continue;
    const bool none = may_take(i, 0);
    const bool one = may_take(i, 1);
    if (none != one) fixed_[i] = one ? 1U : 0U;
  }
}

namespace {

using database::PegoutRequest;

std::optional<std::uint64_t> plus(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// The open requests by script and amount, oldest first among alike ones.
class OpenRequests {
 public:
  explicit OpenRequests(std::span<const PegoutRequest> open) : open_(open) {
    for (std::size_t i = 0; i < open.size(); ++i) {
      alike_[{open[i].spk, open[i].value}].push_back(i);
      by_id_.emplace(open[i].id, i);
    }
    for (auto& [key, indices] : alike_)
      std::sort(indices.begin(), indices.end(),
                [&](std::size_t a, std::size_t b) { return database::is_older(open_[a], open_[b]); });
  }

  std::span<const std::size_t> alike(const bitcoin::Script& spk, std::optional<std::uint64_t> amount) const {
    if (!amount) return {};
    const auto found = alike_.find({spk.bytes(), *amount});
    if (found == alike_.end()) return {};
    return found->second;
  }

  std::optional<std::size_t> find(const util::PegoutId& id) const {
    const auto found = by_id_.find(id);
    if (found == by_id_.end()) return std::nullopt;
    return found->second;
  }

  const PegoutRequest& operator[](std::size_t i) const { return open_[i]; }
  std::size_t size() const { return open_.size(); }

 private:
  std::span<const PegoutRequest> open_;
  std::map<std::pair<bitcoin::Bytes, std::uint64_t>, std::vector<std::size_t>> alike_;
  std::map<util::PegoutId, std::size_t> by_id_;
};

PaymentReading read_equal_share(std::span<const bitcoin::TxOut> paying, std::uint64_t share,
                                const OpenRequests& open,
                                std::span<const std::pair<std::uint32_t, util::PegoutId>> named) {
  const std::size_t n = paying.size();
  PaymentReading reading{std::vector<std::optional<std::size_t>>(n), std::vector<std::uint64_t>(n, share),
                         std::vector<bool>(n, false)};
  std::vector<bool> used(open.size(), false);
  auto requested = [&](std::size_t vout) { return plus(paying[vout].value.to_sat(), share); };
  // The package's names first, so that the oldest-first pass below never
  // takes a request the package gives to a later output.
  for (const auto& [vout, id] : named) {
    if (vout >= n || reading.paid[vout]) continue;
    const auto index = open.find(id);
    if (!index || used[*index]) continue;
    const auto alike = open.alike(paying[vout].script_pubkey, requested(vout));
    if (std::find(alike.begin(), alike.end(), *index) == alike.end()) continue;
    reading.paid[vout] = *index;
    used[*index] = true;
  }
  for (std::size_t vout = 0; vout < n; ++vout) {
    if (reading.paid[vout]) continue;
    for (std::size_t index : open.alike(paying[vout].script_pubkey, requested(vout))) {
      if (used[index]) continue;
      reading.paid[vout] = index;
      used[index] = true;
      break;
    }
  }
  return reading;
}

// How a reading of an uneven split picks among the requests an output may
// have paid.
enum class Prefer { Oldest, BaseShare, ExtraSatoshi };

struct UnevenTrial {
  std::vector<std::optional<std::size_t>> paid;
  FeeSplitReading split;
  std::size_t count = 0;
};

UnevenTrial read_uneven_trial(std::span<const bitcoin::TxOut> paying, std::uint64_t fee, const OpenRequests& open,
                              std::span<const std::pair<std::uint32_t, util::PegoutId>> named, Prefer prefer) {
  const std::size_t n = paying.size();
  std::vector<std::uint64_t> values;
  for (const auto& out : paying) values.push_back(out.value.to_sat());
  UnevenTrial trial{std::vector<std::optional<std::size_t>>(n), FeeSplitReading(std::move(values), fee), 0};
  trial.split.fix_forced();
  std::vector<bool> used(open.size(), false);
  auto take = [&](std::size_t vout, std::size_t index) {
    if (used[index] || open[index].spk != paying[vout].script_pubkey.bytes()) return false;
    const auto extra = trial.split.extra_for(vout, open[index].value);
    if (!extra) return false;
    trial.split.fix(vout, *extra);
    trial.paid[vout] = index;
    used[index] = true;
    ++trial.count;
    return true;
  };
  for (const auto& [vout, id] : named) {
    if (vout >= n || trial.paid[vout]) continue;
    if (const auto index = open.find(id)) take(vout, *index);
  }
  const std::uint64_t base = trial.split.base_share();
  for (std::size_t vout = 0; vout < n; ++vout) {
    if (trial.paid[vout]) continue;
    const std::uint64_t value = paying[vout].value.to_sat();
    const auto at_base = open.alike(paying[vout].script_pubkey, plus(value, base));
    const auto with_extra = open.alike(paying[vout].script_pubkey, plus(value, base + 1));
    std::vector<std::size_t> candidates;
    const auto first = prefer == Prefer::ExtraSatoshi ? with_extra : at_base;
    const auto second = prefer == Prefer::ExtraSatoshi ? at_base : with_extra;
    candidates.insert(candidates.end(), first.begin(), first.end());
    candidates.insert(candidates.end(), second.begin(), second.end());
    if (prefer == Prefer::Oldest)
      std::stable_sort(candidates.begin(), candidates.end(),
                       [&](std::size_t a, std::size_t b) { return database::is_older(open[a], open[b]); });
    for (std::size_t index : candidates)
      if (take(vout, index)) break;
  }
  return trial;
}

// The uneven split leaves room for several readings; each trial below is one
// the split allows, and the one paying the most outputs stands, the
// package's first among equals. A package naming outputs wrongly thus never
// leaves outputs unclaimed that another reading pays.
PaymentReading read_uneven_split(std::span<const bitcoin::TxOut> paying, std::uint64_t fee, const OpenRequests& open,
                                 std::span<const std::pair<std::uint32_t, util::PegoutId>> named) {
  constexpr std::array kPrefer{Prefer::Oldest, Prefer::BaseShare, Prefer::ExtraSatoshi};
  std::optional<UnevenTrial> best;
  for (const bool with_package : {true, false}) {
    if (with_package && named.empty()) continue;
    for (const Prefer prefer : kPrefer) {
      UnevenTrial trial = read_uneven_trial(paying, fee, open, with_package ? named : decltype(named){}, prefer);
      if (!best || trial.count > best->count) best = std::move(trial);
    }
  }
  const std::size_t n = paying.size();
  PaymentReading reading{std::move(best->paid), std::vector<std::uint64_t>(n), std::vector<bool>(n, false)};
  for (std::size_t vout = 0; vout < n; ++vout) {
    const std::uint64_t value = paying[vout].value.to_sat();
    if (reading.paid[vout]) {
      reading.share[vout] = open[*reading.paid[vout]].value - value;
      continue;
    }
    // What an unclaimed output may have taken follows from every match.
    const bool none = best->split.may_take(vout, 0);
    const bool one = best->split.may_take(vout, 1);
    reading.share[vout] = best->split.base_share() + (one && !none ? 1 : 0);
    reading.one_more[vout] = one && none;
  }
  return reading;
}

}  // namespace

PaymentReading read_payment(std::span<const bitcoin::TxOut> paying, std::uint64_t fee,
                            std::span<const database::PegoutRequest> open,
                            std::span<const std::pair<std::uint32_t, util::PegoutId>> named) {
  const OpenRequests requests(open);
  if (paying.empty()) return {};
  if (fee % paying.size() == 0) return read_equal_share(paying, fee / paying.size(), requests, named);
  return read_uneven_split(paying, fee, requests, named);
}

}  // namespace selvane::pegout_scheduler::detail
