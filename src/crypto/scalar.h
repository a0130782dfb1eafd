#pragma once
// Integers modulo the secp256k1 group order n.
//
// Every operation runs in constant time on fixed-width limbs: no branch and
// no memory access depends on a value, so the type can hold secrets (shares,
// nonces, polynomial coefficients). The one exception is `inverse`, meant for
// public values only (Lagrange denominators). The limbs are wiped when a
// Scalar goes out of scope.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace selvane::crypto {

class Scalar {
 public:
  // Zero.
  Scalar() = default;
  ~Scalar();
  Scalar(const Scalar&) = default;
  Scalar& operator=(const Scalar&) = default;
  // Moving leaves zero behind, so a moved-from secret does not linger.
  Scalar(Scalar&& other) noexcept;
  Scalar& operator=(Scalar&& other) noexcept;

  static Scalar zero() { return Scalar(); }
  static Scalar one() { return from_u64(1); }
  static Scalar from_u64(std::uint64_t value);

  // A 32-byte big-endian value that must be below n (the canonical form);
  // nullopt otherwise. The comparison with n runs in constant time.
  static std::optional<Scalar> parse(std::span<const std::uint8_t, 32> bytes);
  // A 32-byte big-endian value reduced modulo n (a value at or above n loses n once).
  static Scalar reduce(std::span<const std::uint8_t, 32> bytes);
  // A 48-byte big-endian value reduced modulo n (hash-to-field output).
  static Scalar reduce_wide(std::span<const std::uint8_t, 48> bytes);

  // 32 bytes big-endian.
  std::array<std::uint8_t, 32> to_bytes() const;

  Scalar operator+(const Scalar& other) const;
  Scalar operator-(const Scalar& other) const;
  Scalar operator-() const;
  Scalar operator*(const Scalar& other) const;
  Scalar& operator+=(const Scalar& other) { return *this = *this + other; }
  Scalar& operator-=(const Scalar& other) { return *this = *this - other; }
  Scalar& operator*=(const Scalar& other) { return *this = *this * other; }

  // The multiplicative inverse (zero for zero). Public values only: the
  // running time does not depend on the value, but nothing else is promised.
  Scalar inverse() const;

  // -x when `negate` is true, else x, without a branch on `negate`.
  Scalar conditional_negate(bool negate) const;

  bool is_zero() const;
  // Constant-time equality.
  friend bool operator==(const Scalar& a, const Scalar& b);

 private:
  std::array<std::uint64_t, 4> limbs_{};  // little-endian limbs, value < n
};

}  // namespace selvane::crypto
