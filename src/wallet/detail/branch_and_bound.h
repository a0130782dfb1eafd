#pragma once
// Input selection over plain values: a depth-first branch-and-bound search
// for a low-waste set (the kind of search Bitcoin Core runs), with the
// largest UTXOs first as fallback, within a bound on the number of inputs.
// Values are satoshis, fee rates satoshis per 1000 weight units.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "util/result.h"

namespace selvane::wallet::detail {

// Weight of one key-path input as the selection prices it: the 41 bytes of
// outpoint, empty script and sequence, plus a 65-unit satisfaction.
inline constexpr std::uint64_t kInputBaseWeight = 41 * 4;
inline constexpr std::uint64_t kSatisfactionWeight = 65;
inline constexpr std::uint64_t kSelectionInputWeight = kInputBaseWeight + kSatisfactionWeight;

// Upper bound on search steps; past it the best set found so far stands.
inline constexpr std::size_t kBnbMaxTries = 100'000;

// Fee for `weight` weight units at `fee_rate`, rounded up; saturates.
std::uint64_t fee_for_weight(std::uint64_t fee_rate, std::uint64_t weight);

struct SelectionRequest {
  std::span<const std::uint64_t> required;  // always selected
  std::span<const std::uint64_t> optional;  // the search may add these
  std::uint64_t fee_rate = 0;
  std::uint64_t target = 0;
  std::size_t change_script_len = 34;
  // Most inputs the selection may give, the required ones included.
  std::size_t max_inputs = std::numeric_limits<std::size_t>::max();
};

struct SelectionShortfall {
  std::uint64_t needed = 0;
  std::uint64_t available = 0;
};

// Indices into `optional` of the UTXOs added to the required ones, in the
// order they become inputs. The required UTXOs plus these always hold at
// least `target` in value.
struct SelectionResult {
  std::vector<std::size_t> optional_indices;
  bool from_search = false;  // false: the largest-first fallback chose them
};

// How the selection prices inputs: each UTXO's effective value is its value
// less the fee of spending it. The search looks for a set whose effective
// value lands in [target, target + cost of change] with the least excess,
// within max_inputs. Without one, UTXOs are added largest first until the
// effective value covers the target plus the cost of change; when even that
// does not cover the target, more are added (largest first) until the plain
// value covers it, since the pegouts, not the federation, pay the input fees.
// Largest first spends the fewest inputs, so it also holds the most value a
// bounded selection can reach. Fails when the plain value of the required
// UTXOs and of the largest optional ones that fit the bound is below the
// target: needed is the target, available that value (saturating).
//
// UTXOs of equal value are taken in list order, so that the same lists give
// the same selection; the overload with a random source orders them by its
// draws instead (mt19937_64's raw outputs are the same on every platform).
util::Result<SelectionResult, SelectionShortfall> select_inputs(const SelectionRequest& request);
util::Result<SelectionResult, SelectionShortfall> select_inputs(const SelectionRequest& request,
                                                                std::mt19937_64& ties);

}  // namespace selvane::wallet::detail
