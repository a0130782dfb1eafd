/*
 * Encodes pegout ids to and from a fixed 36-byte form and to text, and checks raw bytes or hex
 * text before they become FROST identifiers, session ids or EVM addresses. The parsers copy bytes
 * only after every check passes, and return an IdParseError variant otherwise. parse_frost_id
 * relies on is_below_group_order together with a zero test to keep identifiers in the range 0 < v
 * < n.
 */
#include "util/ids.h"

#include <algorithm>

#include "util/hex.h"

namespace selvane::util {
namespace {
// secp256k1 group order n, big-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
}  // namespace

// The hash is copied unchanged and the index follows most significant byte first. For example,
// index 0x01020304 fills bytes 32..35 with 01 02 03 04.
std::array<std::uint8_t, PegoutId::kSize> PegoutId::to_bytes() const {
  std::array<std::uint8_t, kSize> out{};
  std::copy(tx_hash.begin(), tx_hash.end(), out.begin());
  out[32] = static_cast<std::uint8_t>(index >> 24);
  out[33] = static_cast<std::uint8_t>(index >> 16);
  out[34] = static_cast<std::uint8_t>(index >> 8);
  out[35] = static_cast<std::uint8_t>(index);
  return out;
}

// This is the inverse of to_bytes, so from_bytes(to_bytes()) gives back the same id. Any other
// length, including an empty span, yields nullopt.
std::optional<PegoutId> PegoutId::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  PegoutId id;
  std::copy(bytes.begin(), bytes.begin() + 32, id.tx_hash.begin());
  id.index = std::uint32_t{bytes[32]} << 24 | std::uint32_t{bytes[33]} << 16 |
             std::uint32_t{bytes[34]} << 8 | std::uint32_t{bytes[35]};
  return id;
}

// Each byte goes through the integer overload of std::to_string, so it prints as a decimal number
// rather than a character. For example, a zero hash with index 7 gives "[0, 0, ..., 0]:7".
std::string PegoutId::display() const {
  std::string out = "[";
  for (std::size_t i = 0; i < tx_hash.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(tx_hash[i]);
  }
  out += "]:";
  out += std::to_string(index);
  return out;
}

// An empty span gives "[]".
std::string pegout_ids_text(std::span<const PegoutId> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += ids[i].display();
  }
  out += "]";
  return out;
}

std::string SessionId::hex() const { return to_hex(bytes); }
std::string EvmAddress::hex() const { return to_hex(bytes); }

bool is_below_group_order(std::span<const std::uint8_t, 32> be) {
  // Subtract n byte by byte from the least significant end; a final borrow
  // means the value is below n. No branch depends on the bytes.
  unsigned borrow = 0;
  // Walks i from 31 down to 0, so the lowest byte is handled first.
  for (std::size_t i = 32; i-- > 0;) {
    // A negative difference wraps in unsigned arithmetic, which sets bit 8. For example, 0x00 -
    // 0x41 sets that bit and so raises the borrow. A value equal to n leaves every difference at 0
    // and no borrow, so n itself is rejected.
    unsigned diff = static_cast<unsigned>(be[i]) - kGroupOrder[i] - borrow;
    borrow = (diff >> 8) & 1;
  }
  return borrow == 1;
}

Result<FrostIdentifier, IdParseError> parse_frost_id(std::span<const std::uint8_t> bytes) {
  // The length is checked first because the fixed-extent span built next needs exactly 32 bytes.
  if (bytes.size() != 32) return IdParseError{id_parse_error::FrostPeerId{}};
  std::span<const std::uint8_t, 32> fixed(bytes.data(), 32);
  // All bytes are ORed together with no early exit; the result is zero only when every byte is
  // zero.
  unsigned any = 0;
  for (std::uint8_t b : bytes) any |= b;
  // A zero value and a value at or above n fail with the same error.
  if (!is_below_group_order(fixed) || any == 0) return IdParseError{id_parse_error::FrostPeerId{}};
  FrostIdentifier id;
  std::copy(bytes.begin(), bytes.end(), id.bytes.begin());
  return id;
}

// There is no range check here, so any 32 bytes are accepted.
Result<SessionId, IdParseError> parse_session_id(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return IdParseError{id_parse_error::SigningSessionId{}};
  SessionId id;
  std::copy(bytes.begin(), bytes.end(), id.bytes.begin());
  return id;
}

Result<EvmAddress, IdParseError> parse_eth_address(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  auto decoded = from_hex(text);
  // The message tells a hex decoding failure apart from a wrong length.
  if (!decoded) return IdParseError{id_parse_error::EthAddress{Message(kHexDecodeFailed)}};
  if (decoded->size() != 20) return IdParseError{id_parse_error::EthAddress{Message(kEthAddressLength)}};
  EvmAddress address;
  std::copy(decoded->begin(), decoded->end(), address.bytes.begin());
  return address;
}

}  // namespace selvane::util
