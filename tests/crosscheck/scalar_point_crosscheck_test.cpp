// Scalar arithmetic checked against OpenSSL's big integers, and Point
// operations checked against libsecp256k1 called directly.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <secp256k1.h>

#include <array>
#include <memory>
#include <random>
#include <vector>

#include "crypto/point.h"
#include "crypto/scalar.h"
#include "util/hex.h"

namespace selvane::crypto {
namespace {

// Deleter so that Bn releases its BIGNUM through BN_free when the unique_ptr goes out of scope.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
// Deleter for the BN_CTX scratch contexts that the reference helpers create once per call.
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Reads big-endian bytes of any length as a non-negative BIGNUM, so the same helper serves 32- and
// 48-byte inputs.
Bn bn_from(std::span<const std::uint8_t> be) { return Bn(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr)); }

// Builds the group order n on the first call and keeps it for the life of the process; every
// reference reduction uses this modulus.
const BIGNUM* order() {
  static Bn n = [] {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
    return Bn(b);
  }();
  return n.get();
}

// Writes b as exactly 32 big-endian bytes, left-padded with zeros; the check fails if b needs more
// than 32 bytes.
std::array<std::uint8_t, 32> bn_bytes(const BIGNUM* b) {
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(BN_bn2binpad(b, out.data(), 32), 32);
  return out;
}

// value mod n through OpenSSL.
std::array<std::uint8_t, 32> reference_mod(std::span<const std::uint8_t> be) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn v = bn_from(be);
  Bn r(BN_new());
  // BN_nnmod leaves r in [0, n), so the result can be compared byte for byte with
  // Scalar::to_bytes.
  BN_nnmod(r.get(), v.get(), order(), ctx.get());
  return bn_bytes(r.get());
}

enum class Op { Add, Sub, Mul };
// Computes a op b mod n with OpenSSL; Sub wraps below zero, so 0 - 1 gives n-1.
std::array<std::uint8_t, 32> reference(Op op, const std::array<std::uint8_t, 32>& a,
                                       const std::array<std::uint8_t, 32>& b) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn x = bn_from(a), y = bn_from(b), r(BN_new());
  switch (op) {
    case Op::Add: BN_mod_add(r.get(), x.get(), y.get(), order(), ctx.get()); break;
    case Op::Sub: BN_mod_sub(r.get(), x.get(), y.get(), order(), ctx.get()); break;
    case Op::Mul: BN_mod_mul(r.get(), x.get(), y.get(), order(), ctx.get()); break;
  }
  return bn_bytes(r.get());
}

// Decodes hex into the leading bytes of a zeroed 32-byte array. A 64-digit string fills it, and
// "00" gives the all-zero array used as the scalar 0.
std::array<std::uint8_t, 32> hex32(const char* text) {
  auto v = util::from_hex(text);
  std::array<std::uint8_t, 32> out{};
  std::copy(v->begin(), v->end(), out.begin());
  return out;
}

// Values at the edges of the representation and of the reduction.
std::vector<std::array<std::uint8_t, 32>> boundary_values() {
  return {
      hex32("0000000000000000000000000000000000000000000000000000000000000000"),
      hex32("0000000000000000000000000000000000000000000000000000000000000001"),
      hex32("0000000000000000000000000000000000000000000000000000000000000002"),
      hex32("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364140"),  // n-1
      hex32("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD036413F"),  // n-2
      hex32("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF5D576E7357A4501DDFE92F46681B20A0"),  // (n-1)/2
      hex32("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF5D576E7357A4501DDFE92F46681B20A1"),
      hex32("00000000000000000000000000000001FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"),
      hex32("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE0000000000000000FFFFFFFFFFFFFFFF"),
      hex32("0000000000000000000000000000000000000000000000010000000000000000"),
  };
}

// Draws 32 random bytes. n's top 16 bytes are FF..FE, so a draw whose top 16 bytes are all 0xff
// always exceeds n, and about one draw in four needs reduction.
std::array<std::uint8_t, 32> random32(std::mt19937_64& rng) {
  std::array<std::uint8_t, 32> out;
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  // Bias some draws towards the top of the range, where reduction matters.
  if (rng() % 4 == 0) std::fill(out.begin(), out.begin() + 16, 0xff);
  return out;
}

// Pairs each of the 210 values (10 boundary values plus 200 random reduced ones) with each
// boundary value, giving 2100 pairs per operation, then checks 2000 random pairs. The fixed seed
// keeps failures reproducible.
TEST(ScalarReview, ArithmeticMatchesBigIntegerReference) {
  std::mt19937_64 rng(20261213);
  std::vector<std::array<std::uint8_t, 32>> values = boundary_values();
  // Random inputs are reduced first because Scalar::parse must accept them below, and the next
  // test shows it rejects n and above.
  for (int i = 0; i < 200; ++i) values.push_back(reference_mod(random32(rng)));
  for (const auto& a : values) {
    const Scalar sa = *Scalar::parse(a);
    EXPECT_EQ(sa.to_bytes(), a);
    // Negation is checked as 0 - a, so a = 0 must give 0 and a = 1 must give n-1.
    EXPECT_EQ((-sa).to_bytes(), reference(Op::Sub, hex32("00"), a)) << util::to_hex(a);
    for (const auto& b : boundary_values()) {
      const Scalar sb = *Scalar::parse(b);
      EXPECT_EQ((sa + sb).to_bytes(), reference(Op::Add, a, b)) << util::to_hex(a) << " + " << util::to_hex(b);
      EXPECT_EQ((sa - sb).to_bytes(), reference(Op::Sub, a, b)) << util::to_hex(a) << " - " << util::to_hex(b);
      EXPECT_EQ((sa * sb).to_bytes(), reference(Op::Mul, a, b)) << util::to_hex(a) << " * " << util::to_hex(b);
    }
  }
  // ASSERT stops at the first mismatch, so one faulty reduction does not flood the log with
  // thousands of failures.
  for (int i = 0; i < 2000; ++i) {
    auto a = reference_mod(random32(rng)), b = reference_mod(random32(rng));
    const Scalar sa = *Scalar::parse(a), sb = *Scalar::parse(b);
    ASSERT_EQ((sa + sb).to_bytes(), reference(Op::Add, a, b));
    ASSERT_EQ((sa - sb).to_bytes(), reference(Op::Sub, a, b));
    ASSERT_EQ((sa * sb).to_bytes(), reference(Op::Mul, a, b)) << util::to_hex(a) << " * " << util::to_hex(b);
  }
}

// parse accepts only values below n, while reduce takes any 32 bytes and maps them into [0, n).
TEST(ScalarReview, ParseAndReduceAtTheOrder) {
  const auto n = hex32("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
  const auto n_minus_1 = hex32("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364140");
  const auto all_ones = hex32("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
  EXPECT_TRUE(Scalar::parse(n_minus_1));
  EXPECT_FALSE(Scalar::parse(n));
  EXPECT_FALSE(Scalar::parse(all_ones));
  // reduce(n) must come out as zero, and n-1 must come back unchanged.
  EXPECT_TRUE(Scalar::reduce(n).is_zero());
  EXPECT_EQ(Scalar::reduce(n_minus_1).to_bytes(), n_minus_1);
  EXPECT_EQ(Scalar::reduce(all_ones).to_bytes(), reference_mod(all_ones));
  std::mt19937_64 rng(7);
  for (int i = 0; i < 500; ++i) {
    auto v = random32(rng);
    ASSERT_EQ(Scalar::reduce(v).to_bytes(), reference_mod(v));
  }
}

// Inputs are 48 bytes, read as a 384-bit big-endian number and reduced mod n.
TEST(ScalarReview, WideReductionMatchesReference) {
  std::vector<std::array<std::uint8_t, 48>> cases;
  std::array<std::uint8_t, 48> c{};
  cases.push_back(c);
  c.fill(0xff);
  cases.push_back(c);  // 2^384 - 1
  // n, n-1 and 2^256-1 placed in the low 32 bytes; n·2^128 in the high bytes.
  for (const char* h : {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141",
                        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364140",
                        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}) {
    auto v = hex32(h);
    c.fill(0);
    std::copy(v.begin(), v.end(), c.begin() + 16);
    cases.push_back(c);
    c.fill(0);
    std::copy(v.begin(), v.end(), c.begin());
    cases.push_back(c);
  }
  // Adds 2000 random cases, and every third has its top 20 bytes set to 0xff to reach the top of
  // the 384-bit range; with the 8 fixed cases that makes 2008 in all.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; ++i) {
    for (auto& b : c) b = static_cast<std::uint8_t>(rng());
    if (i % 3 == 0) std::fill(c.begin(), c.begin() + 20, 0xff);
    cases.push_back(c);
  }
  for (const auto& w : cases) {
    ASSERT_EQ(Scalar::reduce_wide(w).to_bytes(), reference_mod(w)) << util::to_hex(w);
  }
}

// Zero is skipped in the loop because it has no inverse; the lines after the loop pin what inverse
// and negation do on zero.
TEST(ScalarReview, InverseAndConditionalNegate) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 50; ++i) {
    Scalar s = Scalar::reduce(random32(rng));
    if (s.is_zero()) continue;
    EXPECT_EQ(s * s.inverse(), Scalar::one());
    EXPECT_EQ(s.conditional_negate(true), -s);
    EXPECT_EQ(s.conditional_negate(false), s);
  }
  EXPECT_TRUE(Scalar().inverse().is_zero());
  EXPECT_TRUE((-Scalar()).is_zero());
}

// Moving out of a Scalar must leave the source holding zero rather than a copy of the value.
TEST(ScalarReview, MoveLeavesZeroBehind) {
  Scalar s = Scalar::from_u64(12345);
  Scalar t = std::move(s);
  EXPECT_TRUE(s.is_zero());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(t, Scalar::from_u64(12345));
}

// ---- points -------------------------------------------------------------

const secp256k1_context* ctx() {
  // Created on first use and kept for the whole run, shared by every call to secp_mul_g.
  static secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

// Computes k·G with libsecp256k1 and returns its 33-byte compressed encoding. pubkey_create
// returns 0 for k = 0, so callers skip zero scalars.
std::array<std::uint8_t, 33> secp_mul_g(const std::array<std::uint8_t, 32>& k) {
  secp256k1_pubkey pk;
  EXPECT_EQ(secp256k1_ec_pubkey_create(ctx(), &pk, k.data()), 1);
  std::array<std::uint8_t, 33> out;
  size_t len = 33;
  secp256k1_ec_pubkey_serialize(ctx(), out.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return out;
}

// Each of 100 iterations draws two reduced scalars and compares base multiplication, addition,
// scalar multiplication and doubling with libsecp256k1 on the same scalars.
TEST(PointReview, GroupLawMatchesLibsecp) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 100; ++i) {
    auto a = reference_mod(random32(rng)), b = reference_mod(random32(rng));
    if (a == std::array<std::uint8_t, 32>{} || b == std::array<std::uint8_t, 32>{}) continue;
    Scalar sa = *Scalar::parse(a), sb = *Scalar::parse(b);
    Point pa = Point::base_mul(sa), pb = Point::base_mul(sb);
    EXPECT_EQ(*pa.compressed(), secp_mul_g(a));
    auto sum = reference(Op::Add, a, b);
    // a + b can be n, which is 0 mod n; its point is the identity, for which secp_mul_g has no key
    // to compare.
    if (sum != std::array<std::uint8_t, 32>{}) {
      EXPECT_EQ(*(pa + pb).compressed(), secp_mul_g(sum));
    }
    // a and b are nonzero and n is prime, so the product is never zero and needs no guard.
    auto prod = reference(Op::Mul, a, b);
    EXPECT_EQ(*(pa * sb).compressed(), secp_mul_g(prod));
    // Doubling through the addition path.
    EXPECT_EQ(*(pa + pa).compressed(), secp_mul_g(reference(Op::Add, a, a)));
    EXPECT_TRUE((pa + (-pa)).is_identity());
    EXPECT_TRUE((pa - pa).is_identity());
    // The default Point is the identity, so adding it from either side must return pa unchanged.
    EXPECT_EQ(pa + Point(), pa);
    EXPECT_EQ(Point() + pa, pa);
    EXPECT_TRUE((pa * Scalar()).is_identity());
  }
}

TEST(PointReview, IdentityAndOrderEdges) {
  // -1 mod n is n-1, so base_mul gives (n-1)·G, which is -G.
  Scalar n_minus_1 = -Scalar::one();
  EXPECT_EQ(Point::base_mul(n_minus_1), -Point::generator());
  EXPECT_TRUE(Point::base_mul(Scalar()).is_identity());
  EXPECT_TRUE((Point::generator() + Point::base_mul(n_minus_1)).is_identity());
  // The identity has no compressed or x-only encoding, so both return empty.
  EXPECT_FALSE(Point().compressed());
  EXPECT_FALSE(Point().x_only());
  EXPECT_TRUE(Point() == Point());
  EXPECT_FALSE(Point() == Point::generator());
  // Encodings that are no point: wrong prefix, x = p, x not on the curve.
  std::array<std::uint8_t, 33> bad{};
  // 0x04 marks an uncompressed key, which a 33-byte input cannot be.
  bad[0] = 0x04;
  EXPECT_FALSE(Point::parse(bad));
  bad[0] = 0x02;
  std::fill(bad.begin() + 1, bad.end(), 0xff);
  // An x made of all 0xff bytes lies above the field size.
  EXPECT_FALSE(Point::parse(bad));
  auto p = util::from_hex("02FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F");
  // from_hex yields 33 bytes including the 0x02 prefix, so all of bad is overwritten.
  std::copy(p->begin(), p->end(), bad.begin());
  EXPECT_FALSE(Point::parse(bad));
  bad.fill(0);
  bad[0] = 0x02;
  EXPECT_FALSE(Point::parse(bad));  // x = 0 is not on the curve
}

}  // namespace
}  // namespace selvane::crypto
