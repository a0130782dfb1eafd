#pragma once
// Hexadecimal text of byte strings.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace selvane::util {

// Lower-case hex, first byte first.
std::string to_hex(std::span<const std::uint8_t> bytes);
// Lower-case hex, last byte first (the display order of txids and block hashes).
std::string to_hex_reversed(std::span<const std::uint8_t> bytes);
// Decodes hex of either case; nullopt on odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace selvane::util
