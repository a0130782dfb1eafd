/*
 * Tests Scalar, arithmetic modulo the group order n, and Point, the curve group, using fixed
 * encodings, algebraic identities over random values and a cross-check against libsecp256k1.
 * Scalars come from reducing random bytes. Points come from base_mul, so every group law is
 * checked against scalar arithmetic that has already been tested.
 */
#include <openssl/rand.h>
#include <secp256k1.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "crypto/point.h"
#include "crypto/scalar.h"
#include "util/hex.h"

namespace selvane::crypto {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

// Copies the bytes from the start of out. Callers pass exactly 64 hex digits, so all 32 bytes are
// filled; from_hex must succeed because its result is dereferenced without a check.
Bytes32 bytes32(const std::string& hex) {
  auto v = *util::from_hex(hex);
  Bytes32 out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// n and n - 1 as big-endian hex; the tests use them to probe the edge where parse starts to reject
// values.
const std::string kNHex = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
const std::string kNMinus1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";

// Reduces mod n, so the result is always a valid scalar even when the random bytes are n or
// larger.
Scalar random_scalar() {
  Bytes32 b;
  RAND_bytes(b.data(), 32);
  return Scalar::reduce(b);
}

std::string hex(const Scalar& s) { return util::to_hex(s.to_bytes()); }

TEST(Scalar, ParseIsCanonical) {
  struct Case {
    std::string hex;
    bool ok;
  } cases[] = {
      {std::string(64, '0'), true},
      {std::string(63, '0') + "1", true},
      {kNMinus1, true},
      {kNHex, false},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142", false},
      {std::string(64, 'f'), false},
  };
  // Only values below n parse. n, n + 1 and 2^256 - 1 are refused, and each accepted value encodes
  // back to the same hex.
  for (const auto& c : cases) {
    auto s = Scalar::parse(bytes32(c.hex));
    EXPECT_EQ(s.has_value(), c.ok) << c.hex;
    if (s) {
      EXPECT_EQ(hex(*s), c.hex);
    }
  }
}

TEST(Scalar, ReductionOfWideValues) {
  // n reduces to zero, 2^256 - 1 to 2^256 - 1 - n.
  EXPECT_TRUE(Scalar::reduce(bytes32(kNHex)).is_zero());
  EXPECT_EQ(hex(Scalar::reduce(bytes32(std::string(64, 'f')))),
            "000000000000000000000000000000014551231950b75fc4402da1732fc9bebe");
  // 48 bytes: 2^384 - 1 mod n, and a value below n is kept.
  std::array<std::uint8_t, 48> all_ones;
  all_ones.fill(0xff);
  EXPECT_EQ(hex(Scalar::reduce_wide(all_ones)),
            "4551231950b75fc4402da1732fc9bec04551231950b75fc4402da1732fc9bebe");
  // Input is big-endian: setting only the last byte to 7 yields the scalar 7.
  std::array<std::uint8_t, 48> small{};
  small[47] = 7;
  EXPECT_EQ(Scalar::reduce_wide(small), Scalar::from_u64(7));
}

TEST(Scalar, ArithmeticIdentitiesAndEdges) {
  // n - 1 acts as -1: adding one wraps to zero, and squaring it gives one.
  Scalar n_minus_1 = *Scalar::parse(bytes32(kNMinus1));
  EXPECT_TRUE((n_minus_1 + Scalar::one()).is_zero());
  EXPECT_EQ(-Scalar::one(), n_minus_1);
  EXPECT_TRUE((-Scalar::zero()).is_zero());
  EXPECT_EQ(n_minus_1 * n_minus_1, Scalar::one());
  EXPECT_EQ(Scalar::zero() - Scalar::one(), n_minus_1);
  // Here the inverse of zero is zero rather than a failure, so the inverse check inside the loop
  // skips zero.
  EXPECT_TRUE(Scalar::zero().inverse().is_zero());
  EXPECT_EQ(Scalar::from_u64(2).inverse() * Scalar::from_u64(2), Scalar::one());
  EXPECT_EQ(Scalar::from_u64(5).conditional_negate(true), -Scalar::from_u64(5));
  EXPECT_EQ(Scalar::from_u64(5).conditional_negate(false), Scalar::from_u64(5));
  EXPECT_FALSE(Scalar::one() == Scalar::zero());
  // 200 random triples check distributivity, subtraction undoing addition, negation and inverse.
  for (int i = 0; i < 200; ++i) {
    Scalar a = random_scalar(), b = random_scalar(), c = random_scalar();
    EXPECT_EQ(a * (b + c), a * b + a * c);
    EXPECT_EQ((a - b) + b, a);
    EXPECT_TRUE((a + (-a)).is_zero());
    if (!a.is_zero()) {
      EXPECT_EQ(a * a.inverse(), Scalar::one());
    }
  }
}

// libsecp256k1's own scalar code is an independent check of ours.
TEST(Scalar, AgreesWithLibsecp256k1) {
  // secp256k1_ec_seckey_tweak_mul and tweak_add overwrite their first buffer in place, so product
  // and sum start as copies of a.
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  for (int i = 0; i < 500; ++i) {
    Scalar a = random_scalar(), b = random_scalar();
    // libsecp256k1 refuses zero secret keys and zero tweaks, so zero draws are skipped.
    if (a.is_zero() || b.is_zero()) continue;
    Bytes32 sum = a.to_bytes(), product = a.to_bytes(), bb = b.to_bytes();
    ASSERT_EQ(secp256k1_ec_seckey_tweak_mul(ctx, product.data(), bb.data()), 1);
    EXPECT_EQ(product, (a * b).to_bytes());
    // tweak_add returns 0 when the sum is zero, so the comparison is made only when it succeeds.
    if (secp256k1_ec_seckey_tweak_add(ctx, sum.data(), bb.data()) == 1) {
      EXPECT_EQ(sum, (a + b).to_bytes());
    }
  }
  // Values next to n stress the final reductions.
  Scalar big = *Scalar::parse(bytes32(kNMinus1)) - Scalar::from_u64(12345);
  // big is n - 12346; squaring a value this close to n forces the largest intermediate product.
  Bytes32 product = big.to_bytes(), factor = big.to_bytes();
  ASSERT_EQ(secp256k1_ec_seckey_tweak_mul(ctx, product.data(), factor.data()), 1);
  EXPECT_EQ(product, (big * big).to_bytes());
  secp256k1_context_destroy(ctx);
}

TEST(Point, IdentityHandling) {
  Point g = Point::generator();
  Point id = Point::identity();
  EXPECT_TRUE(id.is_identity());
  // The identity has no compressed or x-only encoding, so both accessors return an empty optional.
  EXPECT_FALSE(id.compressed().has_value());
  EXPECT_FALSE(id.x_only().has_value());
  EXPECT_EQ(g + id, g);
  EXPECT_EQ(id + g, g);
  EXPECT_TRUE((g + (-g)).is_identity());
  EXPECT_TRUE((g - g).is_identity());
  EXPECT_TRUE((g * Scalar::zero()).is_identity());
  EXPECT_TRUE(Point::base_mul(Scalar::zero()).is_identity());
  EXPECT_TRUE((id * Scalar::from_u64(3)).is_identity());
  EXPECT_TRUE((-id).is_identity());
  EXPECT_FALSE(id == g);
}

TEST(Point, GroupLaws) {
  // Fixed encodings of G and 2G pin down the byte layout: a parity prefix followed by the
  // big-endian x.
  EXPECT_EQ(util::to_hex(*Point::generator().compressed()),
            "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  EXPECT_EQ(util::to_hex(*Point::base_mul(Scalar::from_u64(2)).compressed()),
            "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5");
  for (int i = 0; i < 20; ++i) {
    Scalar a = random_scalar(), b = random_scalar();
    Point pa = Point::base_mul(a), pb = Point::base_mul(b);
    EXPECT_EQ(pa + pb, Point::base_mul(a + b));
    EXPECT_EQ(pa * b, Point::base_mul(a * b));
    EXPECT_EQ(-pa, Point::base_mul(-a));
    // P and -P share x and differ in the parity of y, so exactly one of them has an even y.
    EXPECT_NE(pa.has_even_y(), (-pa).has_even_y());
    auto round_trip = Point::parse(*pa.compressed());
    ASSERT_TRUE(round_trip.has_value());
    EXPECT_EQ(*round_trip, pa);
    // lift_x always picks the even-y point for a given x, so it returns pa itself or -pa.
    auto lifted = Point::lift_x(*pa.x_only());
    ASSERT_TRUE(lifted.has_value());
    EXPECT_TRUE(lifted->has_even_y());
    EXPECT_EQ(*lifted, pa.has_even_y() ? pa : -pa);
  }
}

TEST(Point, ParseRejectsBadEncodings) {
  std::array<std::uint8_t, 33> g = *Point::generator().compressed();
  auto with_prefix = [&](std::uint8_t p) {
    auto b = g;
    b[0] = p;
    return b;
  };
  // Only the compressed prefixes 0x02 and 0x03 are accepted. 0x03 with G's x names the point with
  // the same x and an odd y.
  EXPECT_FALSE(Point::parse(with_prefix(0x04)).has_value());
  EXPECT_FALSE(Point::parse(with_prefix(0x00)).has_value());
  EXPECT_TRUE(Point::parse(with_prefix(0x03)).has_value());
  std::array<std::uint8_t, 33> zeros{};
  // All zeros fails on its 0x00 prefix before x is looked at.
  EXPECT_FALSE(Point::parse(zeros).has_value());
  // x = p is not a field element; x = 5 has no point (5^3 + 7 is a non-residue).
  EXPECT_FALSE(Point::lift_x(bytes32("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f")).has_value());
  EXPECT_FALSE(Point::lift_x(bytes32(std::string(63, '0') + "5")).has_value());
}

}  // namespace
}  // namespace selvane::crypto
