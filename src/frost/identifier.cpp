/*
 * Every factory ends in from_scalar, so each identifier holds a non-zero scalar together with its
 * 32-byte encoding, computed once in the constructor. Comparison and display work on those cached
 * bytes.
 */
#include "frost/identifier.h"

#include "frost/detail/ciphersuite.h"
#include "frost/error.h"
#include "util/hex.h"

namespace selvane::frost {

Identifier::Identifier(const crypto::Scalar& value) : scalar_(value), bytes_(value.to_bytes()) {}

util::Result<Identifier, FrostError> Identifier::parse(std::span<const std::uint8_t> bytes) {
  // The length is checked first because the fixed-extent span on the next line takes exactly 32
  // bytes. Input of 31 or 33 bytes fails here, before any scalar parsing.
  if (bytes.size() != 32) return FrostError{frost_error::MalformedIdentifier{}};
  auto value = crypto::Scalar::parse(std::span<const std::uint8_t, 32>(bytes.data(), 32));
  if (!value) return FrostError{frost_error::MalformedScalar{}};
  return from_scalar(*value);
}

util::Result<Identifier, FrostError> Identifier::from_scalar(const crypto::Scalar& value) {
  if (value.is_zero()) return FrostError{frost_error::FieldError{}};
  return Identifier(value);
}

util::Result<Identifier, FrostError> Identifier::from_u16(std::uint16_t value) {
  return from_scalar(crypto::Scalar::from_u64(value));
}

util::Result<Identifier, FrostError> Identifier::derive(std::span<const std::uint8_t> bytes) {
  return from_scalar(detail::hid(bytes));
}

util::Result<Identifier, FrostError> Identifier::from_member_number(std::uint16_t number) {
  // The low byte comes first: member 258 gives the bytes {2, 1}.
  const std::array<std::uint8_t, 2> le = {static_cast<std::uint8_t>(number),
                                          static_cast<std::uint8_t>(number >> 8)};
  return derive(le);
}

std::string Identifier::display() const { return util::to_hex(bytes_); }

std::string Identifier::debug(bool) const { return "Identifier(\"" + display() + "\")"; }

}  // namespace selvane::frost
