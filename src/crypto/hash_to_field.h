#pragma once
// Hashing to the scalar field (RFC 9380): expand_message_xmd with SHA-256,
// and hash_to_field for the secp256k1 group order with L = 48 bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/scalar.h"

namespace selvane::crypto {

// RFC 9380 section 5.3.1 with SHA-256. A domain separation tag longer than
// 255 bytes is first hashed as the RFC prescribes. nullopt when `length`
// exceeds 255 blocks of 32 bytes or 65535 bytes.
std::optional<std::vector<std::uint8_t>> expand_message_xmd(std::span<const std::uint8_t> message,
                                                            std::span<const std::uint8_t> dst,
                                                            std::size_t length);

// One field element: 48 expanded bytes read big-endian, reduced modulo n.
// The expanded bytes may derive from secrets (nonces) and are wiped.
Scalar hash_to_scalar(std::span<const std::uint8_t> message, std::string_view dst);

}  // namespace selvane::crypto
