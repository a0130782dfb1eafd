#pragma once
// Identifiers that arrive from outside and the parsers that check them.
#include <array>
#include <compare>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace selvane::util {

// A pegout: the Korvane transaction hash (32 bytes, as received) and an
// index. In store keys and PSBT fields the index is written big-endian.
struct PegoutId {
  std::array<std::uint8_t, 32> tx_hash{};
  std::uint32_t index = 0;

  static constexpr std::size_t kSize = 36;
  // tx_hash then index big-endian.
  std::array<std::uint8_t, kSize> to_bytes() const;
  // Exactly 36 bytes, index big-endian.
  static std::optional<PegoutId> from_bytes(std::span<const std::uint8_t> bytes);

  // "[1, 2, ..., 32]:7": hash bytes in decimal, stored order, then the index.
  std::string display() const;
  std::string debug(bool) const { return display(); }

  friend auto operator<=>(const PegoutId&, const PegoutId&) = default;
  friend bool operator==(const PegoutId&, const PegoutId&) = default;
};

// Text of a list of pegout ids: "[" ids in their text form, ", " between, "]".
std::string pegout_ids_text(std::span<const PegoutId> ids);

// A list of pegout ids as an error payload.
struct PegoutIdList {
  std::vector<PegoutId> ids;
  std::string display() const { return pegout_ids_text(ids); }
  std::string debug(bool) const { return display(); }
  friend bool operator==(const PegoutIdList&, const PegoutIdList&) = default;
};

// Signing session id: exactly 32 bytes chosen by the caller, any value.
struct SessionId {
  std::array<std::uint8_t, 32> bytes{};
  std::string hex() const;
  friend auto operator<=>(const SessionId&, const SessionId&) = default;
  friend bool operator==(const SessionId&, const SessionId&) = default;
};

// EVM address: 20 bytes.
struct EvmAddress {
  std::array<std::uint8_t, 20> bytes{};
  // 40 lower-case hex digits, no prefix.
  std::string hex() const;
  friend auto operator<=>(const EvmAddress&, const EvmAddress&) = default;
  friend bool operator==(const EvmAddress&, const EvmAddress&) = default;
};

// FROST participant identifier on the wire: a scalar v with 0 < v < n,
// 32 bytes big-endian.
struct FrostIdentifier {
  std::array<std::uint8_t, 32> bytes{};
  friend auto operator<=>(const FrostIdentifier&, const FrostIdentifier&) = default;
  friend bool operator==(const FrostIdentifier&, const FrostIdentifier&) = default;
};

// True when the 32 big-endian bytes are below the secp256k1 group order.
// Constant time in the value.
bool is_below_group_order(std::span<const std::uint8_t, 32> be);

namespace id_parse_error {
using FrostPeerId = Unit<"FrostPeerId", "invalid frost id">;
using SigningSessionId = Unit<"SigningSessionId", "invalid signing session id">;
using EthAddress = Wrap<"EthAddress", "invalid eth address: ", Message, NoCause>;
}  // namespace id_parse_error
struct IdParseError : ErrorEnum<IdParseError, id_parse_error::FrostPeerId,
                                id_parse_error::SigningSessionId, id_parse_error::EthAddress> {
  using ErrorEnum::ErrorEnum;
};

// The same failures under the names the signing-package conversion uses.
namespace request_id_error {
using InvalidFrostPeerId = Unit<"InvalidFrostPeerId", "invalid frost id">;
using InvalidSigningSessionId = Unit<"InvalidSigningSessionId", "invalid signing session id">;
using InvalidEthAddress = Wrap<"InvalidEthAddress", "invalid eth address: ", Message, NoCause>;
}  // namespace request_id_error
struct RequestIdError
    : ErrorEnum<RequestIdError, request_id_error::InvalidFrostPeerId,
                request_id_error::InvalidSigningSessionId, request_id_error::InvalidEthAddress> {
  using ErrorEnum::ErrorEnum;
};

inline constexpr std::string_view kHexDecodeFailed = "Failed to decode hex";
inline constexpr std::string_view kEthAddressLength = "Eth address must be 20 bytes";

Result<FrostIdentifier, IdParseError> parse_frost_id(std::span<const std::uint8_t> bytes);
Result<SessionId, IdParseError> parse_session_id(std::span<const std::uint8_t> bytes);
// Hex of either case after any number of leading "0x"; no checksum.
Result<EvmAddress, IdParseError> parse_eth_address(std::string_view text);

}  // namespace selvane::util
