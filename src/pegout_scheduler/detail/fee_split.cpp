#include "pegout_scheduler/detail/fee_split.h"

#include <algorithm>
#include <limits>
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
  auto shares = wallet::fee_shares(requested, fee_);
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

}  // namespace selvane::pegout_scheduler::detail
