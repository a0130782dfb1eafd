/*
 * Maps each Network value to a lower-case name and a variant name by indexing two parallel tables
 * in enum order. parse_network reverses the lower-case mapping by a linear search of the same
 * table.
 */
#include "util/network.h"

#include <iterator>

namespace selvane::util {
namespace {
constexpr std::string_view kNames[] = {"bitcoin", "testnet", "testnet4", "signet", "regtest"};
constexpr std::string_view kVariants[] = {"Bitcoin", "Testnet", "Testnet4", "Signet", "Regtest"};
}  // namespace

std::string_view network_name(Network network) { return kNames[static_cast<std::size_t>(network)]; }
std::string_view network_variant_name(Network network) { return kVariants[static_cast<std::size_t>(network)]; }

// The match is exact and case-sensitive: "regtest" gives Regtest, while "Regtest" gives nullopt.
std::optional<Network> parse_network(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return static_cast<Network>(i);
  }
  return std::nullopt;
}

}  // namespace selvane::util
