/*
 * Wraps libsecp256k1 public-key calls into a group type in which a cleared valid_ flag stands for
 * the identity. Each operation first handles identity operands itself, then copies raw_ into a
 * secp256k1_pubkey and calls the library through one shared context. A library failure, which at
 * these calls means a zero scalar or a sum at infinity, is mapped back to the identity. Scalar
 * bytes are wiped after each multiplication.
 */
#include "crypto/point.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1.h>

#include <cstring>

namespace selvane::crypto {
namespace {

const secp256k1_context* context() {
  // Created once on first use under C++'s function-local static rule and never destroyed; if
  // RAND_bytes fails the context stays unrandomised, and the result of secp256k1_context_randomize
  // is discarded.
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    // Blinding of the base multiplication; without randomness it is still correct.
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof(seed)) == 1) {
      [[maybe_unused]] int randomized = secp256k1_context_randomize(c, seed);
    }
    OPENSSL_cleanse(seed, sizeof(seed));
    return c;
  }();
  return ctx;
}

// Callers pass only the raw_ of a valid point, so these 64 bytes came from the library.
secp256k1_pubkey to_pubkey(const std::array<std::uint8_t, 64>& raw) {
  secp256k1_pubkey pk;
  static_assert(sizeof(pk.data) == 64);
  std::memcpy(pk.data, raw.data(), 64);
  return pk;
}

}  // namespace

// Marks the bytes valid without checking them, so they must be libsecp256k1's own representation
// of a point.
Point Point::from_raw(const std::array<std::uint8_t, 64>& raw) {
  Point p;
  p.raw_ = raw;
  p.valid_ = true;
  return p;
}

namespace {
Point from_pubkey(const secp256k1_pubkey& pk) {
  std::array<std::uint8_t, 64> raw;
  std::memcpy(raw.data(), pk.data, 64);
  return Point::from_raw(raw);
}
}  // namespace

Point Point::generator() { return base_mul(Scalar::one()); }

Point Point::base_mul(const Scalar& s) {
  std::array<std::uint8_t, 32> bytes = s.to_bytes();
  secp256k1_pubkey pk;
  // Fails only for zero (s is always below n).
  int ok = secp256k1_ec_pubkey_create(context(), &pk, bytes.data());
  // Wiped because s may be a secret key or nonce.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (ok != 1) return Point();
  return from_pubkey(pk);
}

std::optional<Point> Point::parse(std::span<const std::uint8_t, 33> bytes) {
  // Only the two compressed prefixes are accepted, so every parsed point has a 33-byte encoding.
  if (bytes[0] != 0x02 && bytes[0] != 0x03) return std::nullopt;
  secp256k1_pubkey pk;
  if (secp256k1_ec_pubkey_parse(context(), &pk, bytes.data(), bytes.size()) != 1) return std::nullopt;
  return from_pubkey(pk);
}

std::optional<Point> Point::lift_x(std::span<const std::uint8_t, 32> x) {
  std::array<std::uint8_t, 33> encoded;
  // Prefix 0x02 selects the even-y root; parse then rejects an x at or above p or off the curve.
  encoded[0] = 0x02;
  std::memcpy(encoded.data() + 1, x.data(), 32);
  return parse(encoded);
}

std::optional<std::array<std::uint8_t, 33>> Point::compressed() const {
  if (!valid_) return std::nullopt;
  secp256k1_pubkey pk = to_pubkey(raw_);
  std::array<std::uint8_t, 33> out;
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(context(), out.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return out;
}

std::optional<std::array<std::uint8_t, 32>> Point::x_only() const {
  auto c = compressed();
  if (!c) return std::nullopt;
  std::array<std::uint8_t, 32> out;
  // Drops the parity prefix, leaving x as 32 big-endian bytes.
  std::memcpy(out.data(), c->data() + 1, 32);
  return out;
}

bool Point::has_even_y() const {
  auto c = compressed();
  return !c || (*c)[0] == 0x02;
}

Point Point::operator+(const Point& other) const {
  // Identity operands return the other side, so the library combine only sees two valid points; P
  // + (-P) comes back as the identity.
  if (!valid_) return other;
  if (!other.valid_) return *this;
  secp256k1_pubkey a = to_pubkey(raw_);
  secp256k1_pubkey b = to_pubkey(other.raw_);
  const secp256k1_pubkey* ins[2] = {&a, &b};
  secp256k1_pubkey sum;
  // With two valid inputs the only failure is a sum at infinity.
  if (secp256k1_ec_pubkey_combine(context(), &sum, ins, 2) != 1) return Point();
  return from_pubkey(sum);
}

Point Point::operator-() const {
  // Negating the identity returns it unchanged.
  if (!valid_) return *this;
  secp256k1_pubkey pk = to_pubkey(raw_);
  if (secp256k1_ec_pubkey_negate(context(), &pk) != 1) return Point();
  return from_pubkey(pk);
}

Point Point::operator*(const Scalar& s) const {
  if (!valid_) return *this;
  std::array<std::uint8_t, 32> bytes = s.to_bytes();
  secp256k1_pubkey pk = to_pubkey(raw_);
  // Fails only for a zero factor.
  int ok = secp256k1_ec_pubkey_tweak_mul(context(), &pk, bytes.data());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (ok != 1) return Point();
  return from_pubkey(pk);
}

bool operator==(const Point& a, const Point& b) {
  // Two identities are equal; otherwise the compressed encodings are compared rather than the
  // opaque raw bytes.
  if (a.valid_ != b.valid_) return false;
  if (!a.valid_) return true;
  return a.compressed() == b.compressed();
}

}  // namespace selvane::crypto
