#pragma once
// 32-byte double-SHA-256 identifiers, each its own type so that a txid is
// never taken for a block hash. Bytes are held in internal (hashing) order;
// the usual hex text shows them reversed.
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/hex.h"

namespace selvane::bitcoin {

template <class Tag>
class HashId {
 public:
  using Array = std::array<std::uint8_t, 32>;

  constexpr HashId() = default;
  // From the 32 bytes in internal order.
  static constexpr HashId from_bytes(const Array& bytes) { return HashId(bytes); }
  static std::optional<HashId> from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32) return std::nullopt;
    Array a;
    std::memcpy(a.data(), bytes.data(), 32);
    return HashId(a);
  }
  // From 64 hex digits in display order (reversed), as nodes and explorers show them.
  static std::optional<HashId> from_display_hex(std::string_view hex) {
    auto raw = util::from_hex(hex);
    if (!raw || raw->size() != 32) return std::nullopt;
    Array a;
    for (std::size_t i = 0; i < 32; ++i) a[i] = (*raw)[31 - i];
    return HashId(a);
  }

  const Array& bytes() const { return bytes_; }
  // 64 lower-case hex digits in display order.
  std::string to_display_hex() const { return util::to_hex_reversed(bytes_); }
  std::string display() const { return to_display_hex(); }
  std::string debug(bool = false) const { return to_display_hex(); }

  friend constexpr auto operator<=>(const HashId&, const HashId&) = default;
  friend constexpr bool operator==(const HashId&, const HashId&) = default;

 private:
  constexpr explicit HashId(const Array& b) : bytes_(b) {}
  Array bytes_{};
};

using Txid = HashId<struct TxidTag>;
using Wtxid = HashId<struct WtxidTag>;
using BlockHash = HashId<struct BlockHashTag>;

}  // namespace selvane::bitcoin

template <class Tag>
struct std::hash<selvane::bitcoin::HashId<Tag>> {
  std::size_t operator()(const selvane::bitcoin::HashId<Tag>& h) const noexcept {
    std::size_t v;
    std::memcpy(&v, h.bytes().data(), sizeof v);
    return v;
  }
};
