#pragma once
// HTTP/2 frames and HPACK representations written and read by hand, for
// tests that play a peer of the relay byte by byte.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace selvane::rpc::testing::h2 {

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

inline constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kPriority = 0x2, kRstStream = 0x3, kSettings = 0x4,
                              kPing = 0x6, kGoaway = 0x7, kWindowUpdate = 0x8, kContinuation = 0x9;
inline constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The largest frame a peer may send before the other says more.
inline constexpr std::size_t kDefaultFrameSize = 16384;

inline std::uint32_t u32(std::string_view s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint8_t(s[at + 3]);
}

inline std::string be32(std::uint32_t v) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((v >> shift) & 0xff);
  return out;
}

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const auto size = static_cast<std::uint32_t>(payload.size());
  for (int shift : {16, 8, 0}) out += static_cast<char>((size >> shift) & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += be32(stream);
  out.append(payload);
  return out;
}

inline std::string setting(std::uint16_t id, std::uint32_t value) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id & 0xff)} + be32(value);
}

// The whole frames at the front of `bytes`; what is left stays there.
inline std::vector<Frame> take_frames(std::string& bytes) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= 9) {
    const std::size_t size = (std::size_t(std::uint8_t(bytes[at])) << 16) |
                             (std::size_t(std::uint8_t(bytes[at + 1])) << 8) | std::uint8_t(bytes[at + 2]);
    if (bytes.size() - at < 9 + size) break;
    frames.push_back(Frame{std::uint8_t(bytes[at + 3]), std::uint8_t(bytes[at + 4]), u32(bytes, at + 5) & 0x7fffffffu,
                           bytes.substr(at + 9, size)});
    at += 9 + size;
  }
  bytes.erase(0, at);
  return frames;
}

// An HPACK integer with an N-bit prefix (RFC 7541, section 5.1).
inline std::string integer(std::uint8_t high_bits, int prefix, std::size_t value) {
  const std::size_t most = (std::size_t{1} << prefix) - 1;
  if (value < most) return std::string(1, static_cast<char>(high_bits | value));
  std::string out(1, static_cast<char>(high_bits | most));
  value -= most;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

inline std::string string_literal(std::string_view text) { return integer(0, 7, text.size()) + std::string(text); }
// Literal without indexing, new name.
inline std::string literal(std::string_view name, std::string_view value) {
  return std::string(1, '\0') + string_literal(name) + string_literal(value);
}
// Literal with incremental indexing, new name: the field enters the table.
inline std::string indexed_literal(std::string_view name, std::string_view value) {
  return std::string(1, '\x40') + string_literal(name) + string_literal(value);
}
// A reference to entry `index` (62 is the newest entry of the table).
inline std::string indexed(std::size_t index) { return integer(0x80, 7, index); }

inline std::string request_block(std::string_view path) {
  return literal(":method", "POST") + literal(":scheme", "http") + literal(":path", path) +
         literal(":authority", "127.0.0.1") + literal("content-type", "application/grpc") + literal("te", "trailers");
}

}  // namespace selvane::rpc::testing::h2
