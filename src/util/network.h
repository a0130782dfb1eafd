#pragma once
// The Bitcoin network a member serves.
#include <cstdint>
#include <optional>
#include <string_view>

namespace selvane::util {

enum class Network { Bitcoin, Testnet, Testnet4, Signet, Regtest };

// "bitcoin", "testnet", "testnet4", "signet", "regtest" (matched exactly).
std::string_view network_name(Network network);
std::optional<Network> parse_network(std::string_view name);
// The variant name shown in debug texts: "Bitcoin", "Regtest", ...
std::string_view network_variant_name(Network network);

}  // namespace selvane::util
