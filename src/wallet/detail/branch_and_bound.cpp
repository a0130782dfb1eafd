#include "wallet/detail/branch_and_bound.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace selvane::wallet::detail {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

std::uint64_t compact_size_len(std::uint64_t n) {
  if (n < 0xfd) return 1;
  if (n <= 0xffff) return 3;
  if (n <= 0xffffffff) return 5;
  return 9;
}

struct Candidate {
  std::size_t index;         // into the optional list
  std::uint64_t effective;   // value less the fee of spending it, > 0
};

// Depth-first search over the candidates (sorted by effective value, largest
// first) for a subset whose effective sum lies in [target, target + slack],
// keeping the one with the least excess, then the fewest inputs. A branch is
// cut when even every remaining candidate cannot reach the target, or when
// the sum already overshoots the window. Omitting a candidate also omits its
// equal-valued successor on that branch, since both branches would be the
// same sets.
std::optional<std::vector<std::size_t>> search(const std::vector<Candidate>& pool,
                                               std::uint64_t target, std::uint64_t slack) {
  const std::size_t n = pool.size();
  std::uint64_t available = 0;
  for (const auto& c : pool) available = saturating_add(available, c.effective);
  if (available < target) return std::nullopt;
  const std::uint64_t upper = saturating_add(target, slack);

  std::vector<bool> included(n, false);
  std::size_t depth = 0;
  std::size_t count = 0;
  std::uint64_t value = 0;
  std::optional<std::vector<std::size_t>> best;
  std::uint64_t best_excess = 0;
  std::size_t best_count = 0;

  for (std::size_t tries = 0; tries < kBnbMaxTries; ++tries) {
    bool backtrack = false;
    if (saturating_add(value, available) < target || value > upper) {
      backtrack = true;
    } else if (value >= target) {
      const std::uint64_t excess = value - target;
      if (!best || excess < best_excess || (excess == best_excess && count < best_count)) {
        best.emplace();
        for (std::size_t j = 0; j < depth; ++j)
          if (included[j]) best->push_back(pool[j].index);
        best_excess = excess;
        best_count = count;
        if (excess == 0) break;  // nothing beats an exact match
      }
      backtrack = true;
    }

    if (!backtrack) {
      const Candidate& next = pool[depth];
      available -= next.effective;
      if (depth > 0 && !included[depth - 1] && pool[depth - 1].effective == next.effective) {
        included[depth] = false;
      } else {
        included[depth] = true;
        value += next.effective;
        ++count;
      }
      ++depth;
      continue;
    }

    // Step back to the last included candidate and take its omission branch.
    while (depth > 0 && !included[depth - 1]) {
      --depth;
      available += pool[depth].effective;
    }
    if (depth == 0) break;  // every branch explored
    included[depth - 1] = false;
    value -= pool[depth - 1].effective;
    --count;
  }
  return best;
}

}  // namespace

std::uint64_t fee_for_weight(std::uint64_t fee_rate, std::uint64_t weight) {
  const std::uint64_t product = saturating_mul(fee_rate, weight);
  if (product == kMax) return kMax;
  return product / 1000 + (product % 1000 != 0 ? 1 : 0);
}

util::Result<SelectionResult, SelectionShortfall> select_inputs(const SelectionRequest& request,
                                                                std::mt19937_64& rng) {
  const std::uint64_t input_fee = fee_for_weight(request.fee_rate, kSelectionInputWeight);
  const std::uint64_t change_weight =
      4 * (8 + compact_size_len(request.change_script_len) + request.change_script_len);
  const std::uint64_t cost_of_change =
      saturating_add(fee_for_weight(request.fee_rate, change_weight), input_fee);

  std::uint64_t required_value = 0;
  for (std::uint64_t v : request.required) required_value = saturating_add(required_value, v);
  const std::uint64_t required_fee = saturating_mul(input_fee, request.required.size());
  // What the optional UTXOs must add, in effective value.
  const std::uint64_t gross = saturating_add(request.target, required_fee);
  const std::uint64_t target = gross > required_value ? gross - required_value : 0;

  std::vector<Candidate> pool;
  pool.reserve(request.optional.size());
  for (std::size_t i = 0; i < request.optional.size(); ++i)
    if (request.optional[i] > input_fee) pool.push_back({i, request.optional[i] - input_fee});
  // Random order first, so that equal values are not always taken the same way.
  std::shuffle(pool.begin(), pool.end(), rng);
  std::vector<Candidate> sorted = pool;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Candidate& a, const Candidate& b) { return a.effective > b.effective; });

  if (auto found = search(sorted, target, cost_of_change))
    return SelectionResult{std::move(*found), true};

  // Fallback: draw at random until the target and a change output are paid for.
  SelectionResult result;
  std::vector<bool> taken(request.optional.size(), false);
  std::uint64_t effective = 0;
  const std::uint64_t wanted = saturating_add(target, cost_of_change);
  for (const auto& c : pool) {
    if (effective >= wanted) break;
    effective = saturating_add(effective, c.effective);
    result.optional_indices.push_back(c.index);
    taken[c.index] = true;
  }
  if (effective >= target) return result;

  // Not even every UTXO pays its own input fee and the target: cover the
  // target in plain value, largest first.
  std::uint64_t value = required_value;
  for (std::size_t i : result.optional_indices) value = saturating_add(value, request.optional[i]);
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < request.optional.size(); ++i)
    if (!taken[i]) rest.push_back(i);
  std::stable_sort(rest.begin(), rest.end(), [&](std::size_t a, std::size_t b) {
    return request.optional[a] > request.optional[b];
  });
  for (std::size_t i : rest) {
    if (value >= request.target) break;
    value = saturating_add(value, request.optional[i]);
    result.optional_indices.push_back(i);
  }
  if (value >= request.target) return result;
  return SelectionShortfall{request.target, value};
}

}  // namespace selvane::wallet::detail
