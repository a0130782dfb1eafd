/*
 * Implements arithmetic modulo the secp256k1 group order n on four little-endian 64-bit limbs,
 * which are kept below n. Values enter through parse (rejecting values at or above n), reduce (one
 * conditional subtraction) or reduce_wide (full 512-bit reduction). Sums use reduce_once; products
 * use reduce512, which folds high limbs back using 2^256 ≡ kC (mod n). Comparison, negation and
 * selection use masks rather than branches on the values, and temporaries and moved-from scalars
 * are wiped.
 */
#include "crypto/scalar.h"

#include <openssl/crypto.h>

namespace selvane::crypto {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
using Limbs = std::array<u64, 4>;

// n = 2^256 - kC, with kC below 2^129.
constexpr Limbs kN = {0xBFD25E8CD0364141ULL, 0xBAAEDCE6AF48A03BULL, 0xFFFFFFFFFFFFFFFEULL,
                      0xFFFFFFFFFFFFFFFFULL};
// kC = 2^256 - n, so hi·2^256 + lo is congruent to lo + hi·kC modulo n.
constexpr std::array<u64, 3> kC = {0x402DA1732FC9BEBFULL, 0x4551231950B75FC4ULL, 1};

// r = a - b, returns the borrow (0 or 1).
u64 sub_borrow(Limbs& r, const Limbs& a, const Limbs& b) {
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    // The 128-bit difference wraps on a borrow, so its bit 64 is the borrow out; for example, 0 -
    // 1 sets every high bit.
    u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 64) & 1;
  }
  return borrow;
}

// Selects b when mask is all ones, a when it is zero.
Limbs select(u64 mask, const Limbs& a, const Limbs& b) {
  Limbs r;
  for (int i = 0; i < 4; ++i) r[i] = (a[i] & ~mask) | (b[i] & mask);
  return r;
}

// Reduces carry·2^256 + v, which callers keep below 2n, to below n with one
// conditional subtraction.
Limbs reduce_once(const Limbs& v, u64 carry) {
  Limbs diff;
  u64 borrow = sub_borrow(diff, v, kN);
  // Keep the difference unless the subtraction borrowed with no carry to absorb it.
  u64 keep_v = borrow & (carry ^ 1);
  // For v = n + 5 and carry 0, the subtraction gives 5 without a borrow, so diff is kept; for v =
  // 3 it borrows and v is kept; with carry 1, the carry absorbs the borrow and diff, taken mod
  // 2^256, is the reduced value.
  return select(0 - (keep_v ^ 1), v, diff);
}

// out = lo (4 limbs) + hi (H limbs) * kC, as O limbs.
template <std::size_t H, std::size_t O>
std::array<u64, O> fold(const u64* lo, const std::array<u64, H>& hi) {
  std::array<u64, O> out{};
  // Starts from the low four limbs; kC has three limbs, so each hi limb adds into out[i..i+2] and
  // its carry runs up to the top limb.
  for (int i = 0; i < 4 && i < static_cast<int>(O); ++i) out[i] = lo[i];
  for (std::size_t i = 0; i < H; ++i) {
    u64 carry = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      // Positions at or beyond O are skipped; callers choose O so that the bounds noted in
      // reduce512 leave nothing there.
      if (i + j >= O) break;
      u128 t = static_cast<u128>(hi[i]) * kC[j] + out[i + j] + carry;
      out[i + j] = static_cast<u64>(t);
      carry = static_cast<u64>(t >> 64);
    }
    for (std::size_t k = i + 3; k < O; ++k) {
      u128 t = static_cast<u128>(out[k]) + carry;
      out[k] = static_cast<u64>(t);
      carry = static_cast<u64>(t >> 64);
    }
  }
  return out;
}

// Reduces a 512-bit value (8 little-endian limbs) modulo n.
Limbs reduce512(const std::array<u64, 8>& x) {
  // x < 2^512 -> below 2^386 (7 limbs) -> below 2^260 (5 limbs) -> below 2^256 + 2^133.
  std::array<u64, 4> hi1 = {x[4], x[5], x[6], x[7]};
  std::array<u64, 7> a = fold<4, 7>(x.data(), hi1);
  std::array<u64, 3> hi2 = {a[4], a[5], a[6]};
  std::array<u64, 5> b = fold<3, 5>(a.data(), hi2);
  std::array<u64, 1> hi3 = {b[4]};
  std::array<u64, 5> c = fold<1, 5>(b.data(), hi3);
  // c < 2^256 + 2^133: when c[4] is set the low part is small, so folding once
  // more cannot carry out of 256 bits.
  std::array<u64, 1> hi4 = {c[4]};
  std::array<u64, 5> d = fold<1, 5>(c.data(), hi4);
  return reduce_once({d[0], d[1], d[2], d[3]}, d[4]);
}

Limbs from_be(const std::uint8_t* p) {
  Limbs r{};
  for (int i = 0; i < 4; ++i) {
    u64 v = 0;
    // Limb 0 comes from the last eight bytes, turning the big-endian input into little-endian
    // limbs.
    for (int j = 0; j < 8; ++j) v = (v << 8) | p[(3 - i) * 8 + j];
    r[i] = v;
  }
  return r;
}

}  // namespace

// Wipes the limbs, which may hold a secret key or nonce.
Scalar::~Scalar() { OPENSSL_cleanse(limbs_.data(), sizeof(limbs_)); }

// The moved-from scalar is wiped, which leaves it equal to zero.
Scalar::Scalar(Scalar&& other) noexcept : limbs_(other.limbs_) {
  OPENSSL_cleanse(other.limbs_.data(), sizeof(other.limbs_));
}

Scalar& Scalar::operator=(Scalar&& other) noexcept {
  if (this != &other) {
    limbs_ = other.limbs_;
    OPENSSL_cleanse(other.limbs_.data(), sizeof(other.limbs_));
  }
  return *this;
}

Scalar Scalar::from_u64(std::uint64_t value) {
  Scalar s;
  s.limbs_[0] = value;
  return s;
}

std::optional<Scalar> Scalar::parse(std::span<const std::uint8_t, 32> bytes) {
  Scalar s;
  s.limbs_ = from_be(bytes.data());
  Limbs diff;
  u64 borrow = sub_borrow(diff, s.limbs_, kN);
  OPENSSL_cleanse(diff.data(), sizeof(diff));
  // No borrow means the value is at least n, which parse rejects; zero is accepted.
  if (borrow == 0) return std::nullopt;
  return s;
}

Scalar Scalar::reduce(std::span<const std::uint8_t, 32> bytes) {
  Scalar s;
  Limbs v = from_be(bytes.data());
  // A 32-byte value is below 2^256, which is below 2n, so one conditional subtraction is enough.
  s.limbs_ = reduce_once(v, 0);
  OPENSSL_cleanse(v.data(), sizeof(v));
  return s;
}

Scalar Scalar::reduce_wide(std::span<const std::uint8_t, 48> bytes) {
  std::array<std::uint8_t, 64> padded{};
  // The 48 bytes fill the low end of a 64-byte big-endian buffer, so hi has only 128 significant
  // bits and the value is below 2^384.
  for (int i = 0; i < 48; ++i) padded[16 + i] = bytes[i];
  Limbs lo = from_be(padded.data() + 32);
  Limbs hi = from_be(padded.data());
  std::array<u64, 8> wide = {lo[0], lo[1], lo[2], lo[3], hi[0], hi[1], hi[2], hi[3]};
  Scalar s;
  s.limbs_ = reduce512(wide);
  OPENSSL_cleanse(padded.data(), padded.size());
  OPENSSL_cleanse(wide.data(), sizeof(wide));
  return s;
}

std::array<std::uint8_t, 32> Scalar::to_bytes() const {
  std::array<std::uint8_t, 32> out;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j)
      out[(3 - i) * 8 + j] = static_cast<std::uint8_t>(limbs_[i] >> (56 - 8 * j));
  return out;
}

Scalar Scalar::operator+(const Scalar& other) const {
  Limbs sum;
  u64 carry = 0;
  for (int i = 0; i < 4; ++i) {
    // Two values below n sum to below 2n, so the carry and one reduce_once are enough.
    u128 t = static_cast<u128>(limbs_[i]) + other.limbs_[i] + carry;
    sum[i] = static_cast<u64>(t);
    carry = static_cast<u64>(t >> 64);
  }
  Scalar s;
  s.limbs_ = reduce_once(sum, carry);
  return s;
}

Scalar Scalar::operator-() const {
  // n - x, mapped to zero when x is zero.
  Limbs r;
  sub_borrow(r, kN, limbs_);
  u64 nonzero = limbs_[0] | limbs_[1] | limbs_[2] | limbs_[3];
  // nonzero | -nonzero has its top bit set exactly when nonzero is not zero, giving an all-ones
  // mask; for x = 0 the mask clears n - 0 = n, which is not below n.
  u64 mask = 0 - ((nonzero | (0 - nonzero)) >> 63);
  Scalar s;
  for (int i = 0; i < 4; ++i) s.limbs_[i] = r[i] & mask;
  return s;
}

Scalar Scalar::operator-(const Scalar& other) const { return *this + (-other); }

Scalar Scalar::operator*(const Scalar& other) const {
  std::array<u64, 8> wide{};
  // Schoolbook product into eight limbs; wide[i + 4] is still zero when row i stores its carry
  // there, since earlier rows reached only i + 3.
  for (int i = 0; i < 4; ++i) {
    u64 carry = 0;
    for (int j = 0; j < 4; ++j) {
      u128 t = static_cast<u128>(limbs_[i]) * other.limbs_[j] + wide[i + j] + carry;
      wide[i + j] = static_cast<u64>(t);
      carry = static_cast<u64>(t >> 64);
    }
    wide[i + 4] = carry;
  }
  Scalar s;
  s.limbs_ = reduce512(wide);
  OPENSSL_cleanse(wide.data(), sizeof(wide));
  return s;
}

Scalar Scalar::inverse() const {
  // Fermat: x^(n-2), square-and-multiply over the fixed exponent.
  Limbs e = kN;
  // The low limb of n ends in 0x41, so subtracting 2 cannot borrow into the next limb.
  e[0] -= 2;
  Scalar result = one();
  // Walks all 256 exponent bits from the top, squaring at each step; the branch depends only on
  // the fixed exponent, not on x. Zero maps to zero.
  for (int i = 3; i >= 0; --i) {
    for (int bit = 63; bit >= 0; --bit) {
      result = result * result;
      if ((e[i] >> bit) & 1) result = result * *this;
    }
  }
  return result;
}

Scalar Scalar::conditional_negate(bool negate) const {
  Scalar negated = -*this;
  // A true negate gives an all-ones mask that selects -x; both values are computed either way.
  u64 mask = 0 - static_cast<u64>(negate);
  Scalar s;
  s.limbs_ = select(mask, limbs_, negated.limbs_);
  return s;
}

bool Scalar::is_zero() const { return *this == Scalar(); }

bool operator==(const Scalar& a, const Scalar& b) {
  u64 diff = 0;
  for (int i = 0; i < 4; ++i) diff |= a.limbs_[i] ^ b.limbs_[i];
  // diff | -diff has its top bit set exactly when diff is nonzero, so the result needs no branch
  // on the limbs.
  return ((diff | (0 - diff)) >> 63) == 0;
}

}  // namespace selvane::crypto
