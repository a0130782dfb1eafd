#pragma once
// Points of the secp256k1 group, the identity included.
//
// libsecp256k1 has no identity point; this layer adds it, so sums such as
// P + (-P) and products by zero are ordinary values. Scalar multiplications go
// through libsecp256k1's constant-time routines and may take secret scalars.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/scalar.h"

namespace selvane::crypto {

class Point {
 public:
  // The identity.
  Point() = default;

  static Point identity() { return Point(); }
  static Point generator();
  // s·G (the identity for s = 0).
  static Point base_mul(const Scalar& s);

  // A 33-byte compressed SEC1 encoding of a point on the curve; nullopt for
  // anything else (the identity has no encoding).
  static std::optional<Point> parse(std::span<const std::uint8_t, 33> bytes);
  // The point with x coordinate `x` and even y (BIP 340 lift_x); nullopt when
  // x is not below p or not on the curve.
  static std::optional<Point> lift_x(std::span<const std::uint8_t, 32> x);

  bool is_identity() const { return !valid_; }
  // y is even. The identity has no y; it counts as even.
  bool has_even_y() const;

  // 33-byte compressed form; nullopt for the identity.
  std::optional<std::array<std::uint8_t, 33>> compressed() const;
  // The 32-byte x coordinate (BIP 340 x-only form); nullopt for the identity.
  std::optional<std::array<std::uint8_t, 32>> x_only() const;

  Point operator+(const Point& other) const;
  Point operator-(const Point& other) const { return *this + (-other); }
  Point operator-() const;
  Point& operator+=(const Point& other) { return *this = *this + other; }
  // s·P, constant time in s.
  Point operator*(const Scalar& s) const;

  // -P when `negate`, else P.
  Point conditional_negate(bool negate) const { return negate ? -*this : *this; }

  friend bool operator==(const Point& a, const Point& b);

  // libsecp256k1's opaque 64-byte public key (valid only when not the identity).
  const std::array<std::uint8_t, 64>& raw() const { return raw_; }
  static Point from_raw(const std::array<std::uint8_t, 64>& raw);

 private:
  std::array<std::uint8_t, 64> raw_{};
  bool valid_ = false;
};

}  // namespace selvane::crypto
