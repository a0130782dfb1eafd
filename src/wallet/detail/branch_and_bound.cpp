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
  std::size_t index;        // into the optional list
  std::uint64_t effective;  // value less the fee of spending it, > 0
  std::uint64_t tie = 0;    // order among equal values, then the index
};

bool before(const Candidate& a, const Candidate& b) {
  if (a.effective != b.effective) return a.effective > b.effective;
  if (a.tie != b.tie) return a.tie < b.tie;
  return a.index < b.index;
}

// Depth-first search over the candidates (sorted by effective value, largest
// first) for a subset of at most `room` of them whose effective sum lies in
// [target, target + slack], keeping the one with the least excess, then the
// fewest inputs. A branch is cut when even the largest candidates left that
// still fit the room cannot reach the target, or when the sum already
// overshoots the window. Omitting a candidate also omits its equal-valued
// successor on that branch, since both branches would be the same sets.
std::optional<std::vector<std::size_t>> search(const std::vector<Candidate>& pool, std::uint64_t target,
                                               std::uint64_t slack, std::size_t room) {
  const std::size_t n = pool.size();
  // reach[i]: the effective sum of pool[0, i).
  std::vector<std::uint64_t> reach(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) reach[i + 1] = saturating_add(reach[i], pool[i].effective);
  const auto best_reach = [&](std::size_t depth, std::size_t count) {
    const std::size_t left = count >= room ? 0 : std::min(n - depth, room - count);
    const std::size_t end = depth + left;
    return reach[end] - reach[depth];
  };
  if (best_reach(0, 0) < target) return std::nullopt;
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
    if (saturating_add(value, best_reach(depth, count)) < target || value > upper) {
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
    while (depth > 0 && !included[depth - 1]) --depth;
    if (depth == 0) break;  // every branch explored
    included[depth - 1] = false;
    value -= pool[depth - 1].effective;
    --count;
  }
  return best;
}

util::Result<SelectionResult, SelectionShortfall> select(const SelectionRequest& request, std::mt19937_64* ties) {
  const std::uint64_t input_fee = fee_for_weight(request.fee_rate, kSelectionInputWeight);
  const std::uint64_t change_weight =
      4 * (8 + compact_size_len(request.change_script_len) + request.change_script_len);
  const std::uint64_t cost_of_change =
      saturating_add(fee_for_weight(request.fee_rate, change_weight), input_fee);

  std::uint64_t required_value = 0;
  for (std::uint64_t v : request.required) required_value = saturating_add(required_value, v);
  if (request.required.size() > request.max_inputs) return SelectionShortfall{request.target, 0};
  const std::size_t room = request.max_inputs - request.required.size();
  const std::uint64_t required_fee = saturating_mul(input_fee, request.required.size());
  // What the optional UTXOs must add, in effective value.
  const std::uint64_t gross = saturating_add(request.target, required_fee);
  const std::uint64_t target = gross > required_value ? gross - required_value : 0;

  // Every optional UTXO, largest first; those worth more than their input
  // fee are the search's pool.
  std::vector<Candidate> by_value;
  by_value.reserve(request.optional.size());
  for (std::size_t i = 0; i < request.optional.size(); ++i)
    by_value.push_back({i, request.optional[i], ties ? (*ties)() : 0});
  std::sort(by_value.begin(), by_value.end(), before);
  std::vector<Candidate> pool;
  pool.reserve(by_value.size());
  for (const Candidate& c : by_value)
    if (c.effective > input_fee) pool.push_back({c.index, c.effective - input_fee, c.tie});

  if (auto found = search(pool, target, cost_of_change, room)) return SelectionResult{std::move(*found), true};

  // Fallback: largest first until the target and a change output are paid
  // for; then, when the effective value falls short, until the plain value
  // covers the target.
  SelectionResult result;
  std::uint64_t effective = 0;
  std::uint64_t value = required_value;
  const std::uint64_t wanted = saturating_add(target, cost_of_change);
  std::size_t next = 0;
  for (; next < by_value.size() && result.optional_indices.size() < room; ++next) {
    const std::uint64_t v = by_value[next].effective;  // the plain value here
    if (v <= input_fee || effective >= wanted) break;
    effective = saturating_add(effective, v - input_fee);
    value = saturating_add(value, v);
    result.optional_indices.push_back(by_value[next].index);
  }
  if (effective >= target) return result;
  for (; next < by_value.size() && result.optional_indices.size() < room && value < request.target; ++next) {
    value = saturating_add(value, by_value[next].effective);
    result.optional_indices.push_back(by_value[next].index);
  }
  if (value >= request.target) return result;
  return SelectionShortfall{request.target, value};
}

}  // namespace

std::uint64_t fee_for_weight(std::uint64_t fee_rate, std::uint64_t weight) {
  const std::uint64_t product = saturating_mul(fee_rate, weight);
  if (product == kMax) return kMax;
  return product / 1000 + (product % 1000 != 0 ? 1 : 0);
}

util::Result<SelectionResult, SelectionShortfall> select_inputs(const SelectionRequest& request) {
  return select(request, nullptr);
}

util::Result<SelectionResult, SelectionShortfall> select_inputs(const SelectionRequest& request,
                                                                std::mt19937_64& ties) {
  return select(request, &ties);
}

}  // namespace selvane::wallet::detail
