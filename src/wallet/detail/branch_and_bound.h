#pragma once
// Input selection over plain values: a depth-first branch-and-bound search
// for a low-waste set (the kind of search Bitcoin Core runs), with a random
// draw as fallback. Values are satoshis, fee rates satoshis per 1000 weight
// units.
#include <cstddef>
#include <cstdint>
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
  bool from_search = false;  // false: the random-draw fallback chose them
};

// How the selection prices inputs: each UTXO's effective value is its value
// less the fee of spending it. The search looks for a set whose effective
// value lands in [target, target + cost of change] with the least excess.
// Without one, a random draw adds UTXOs until the effective value covers the
// target plus the cost of change; when even all of them don't, UTXOs are
// added (largest first) until the plain value covers the target, since the
// pegouts, not the federation, pay the input fees. Fails only when the plain
// value of every UTXO is below the target: needed is the target, available
// the plain total (saturating).
util::Result<SelectionResult, SelectionShortfall> select_inputs(const SelectionRequest& request,
                                                                std::mt19937_64& rng);

}  // namespace selvane::wallet::detail
