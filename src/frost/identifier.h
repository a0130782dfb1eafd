#pragma once
// FROST participant identifiers: non-zero scalars, 32 bytes big-endian.
#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

#include "crypto/scalar.h"
#include "util/result.h"

namespace selvane::frost {

struct FrostError;

class Identifier {
 public:
  // Exactly 32 bytes, canonical (below n) and non-zero. A value at or above n
  // fails with MalformedScalar, zero with FieldError, another length with
  // MalformedIdentifier.
  static util::Result<Identifier, FrostError> parse(std::span<const std::uint8_t> bytes);
  // A non-zero scalar; zero fails with FieldError.
  static util::Result<Identifier, FrostError> from_scalar(const crypto::Scalar& value);
  // The identifier whose scalar is the number itself (1, 2, 3, ...).
  static util::Result<Identifier, FrostError> from_u16(std::uint16_t value);
  // Hash-to-field of arbitrary bytes under the ciphersuite's "id" tag.
  static util::Result<Identifier, FrostError> derive(std::span<const std::uint8_t> bytes);
  // The identifier of a federation member: derive() over the member's
  // 0-based number as two little-endian bytes.
  static util::Result<Identifier, FrostError> from_member_number(std::uint16_t number);

  // A temporary identifier hands out copies, so that a reference taken from
  // it (`const auto& b = make_identifier().serialize();`) cannot dangle.
  const crypto::Scalar& scalar() const& { return scalar_; }
  crypto::Scalar scalar() const&& { return scalar_; }
  const std::array<std::uint8_t, 32>& serialize() const& { return bytes_; }
  std::array<std::uint8_t, 32> serialize() const&& { return bytes_; }

  // Big-endian byte order is numeric order.
  friend bool operator==(const Identifier& a, const Identifier& b) { return a.bytes_ == b.bytes_; }
  friend std::strong_ordering operator<=>(const Identifier& a, const Identifier& b) {
    return a.bytes_ <=> b.bytes_;
  }

  // Lower-case hex of the 32 bytes.
  std::string display() const;
  // Identifier("<hex>")
  std::string debug(bool alternate = false) const;

 private:
  explicit Identifier(const crypto::Scalar& value);
  crypto::Scalar scalar_;
  std::array<std::uint8_t, 32> bytes_{};
};

}  // namespace selvane::frost
