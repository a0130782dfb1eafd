/*
 * Writes counts as unsigned LEB128, seven bits per byte, least significant group first, with the
 * high bit marking that another byte follows. Reader reads them back from a byte span, consuming
 * it from the front. Each read returns none instead of running past the end, so callers check
 * every result.
 */
#pragma once
// Unsigned LEB128 counts and a bounds-checked reader for the package byte forms.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace selvane::frost::detail {

inline void write_leb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
  do {
    // Example: 300 gives low seven bits 0x2C, written as 0xAC with the continuation bit set, then
    // 300 >> 7 = 2, written as 0x02.
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (rest_.size() < n) return std::nullopt;
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  // At most 10 bytes, no overlong final zero byte beyond the first.
  std::optional<std::uint64_t> leb128() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      auto b = take(1);
      if (!b) return std::nullopt;
      std::uint8_t byte = (*b)[0];
      // At shift 63 only bit 0 still fits into 64 bits, so any other payload bit would overflow
      // and is rejected.
      if (shift == 63 && (byte & 0x7e) != 0) return std::nullopt;
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        // A final zero byte after the first adds nothing, so such overlong forms are refused and
        // every value has a single encoding.
        if (byte == 0 && shift != 0) return std::nullopt;
        return value;
      }
    }
    // Reached after ten bytes that all carried the continuation bit.
    return std::nullopt;
  }
  bool empty() const { return rest_.empty(); }
  std::span<const std::uint8_t> rest() const { return rest_; }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace selvane::frost::detail
