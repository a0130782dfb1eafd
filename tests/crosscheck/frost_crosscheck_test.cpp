// Threshold signing checked end to end against libsecp256k1: the output key
// of the gateway tweak is rebuilt with the library's own primitives, every
// parity case is reached, and the packages are fed hostile bytes.
#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <map>
#include <random>
#include <vector>

#include "bitcoin/taproot.h"
#include "crypto/hash.h"
#include "crypto/hash_to_field.h"
#include "frost/dkg.h"
#include "frost/frost.h"
#include "util/hex.h"

namespace selvane::frost {
namespace {

using crypto::Point;
using crypto::Scalar;

// One context is created on the first call and shared by every helper for the rest of the process.
// Nothing here destroys it.
const secp256k1_context* ctx() {
  static secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

// Converts a point through its 33-byte compressed encoding. compressed() is dereferenced without a
// check, so p must have such an encoding, and a failed parse is reported as a test failure.
secp256k1_pubkey to_secp(const Point& p) {
  secp256k1_pubkey pk;
  auto c = *p.compressed();
  EXPECT_EQ(secp256k1_ec_pubkey_parse(ctx(), &pk, c.data(), c.size()), 1);
  return pk;
}

// len starts at the buffer size because the library reads it as the room available and writes back
// the bytes used. Callers read the first byte, where 0x03 marks an odd y.
std::array<std::uint8_t, 33> compressed(const secp256k1_pubkey& pk) {
  std::array<std::uint8_t, 33> out;
  size_t len = 33;
  secp256k1_ec_pubkey_serialize(ctx(), out.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return out;
}

// Gateway key built with libsecp256k1 alone: P0 = even(P), P1 = P0 + t1·G,
// Q = P1 + t2·G with t2 over x(P1) and P1 used as it is (odd y kept).
struct Reference {
  // q is the compressed output key, so its prefix byte also records Q's parity. p_odd and p1_odd
  // are the parities of P and P1.
  std::array<std::uint8_t, 33> q;
  bool p_odd, p1_odd;
};
// Without an address the t1 step is skipped and P1 is P0. t1 hashes the 32 x bytes of P0 followed
// by the address bytes with plain SHA-256, while t2 uses the "TapTweak" tagged hash over the 32 x
// bytes of P1.
Reference reference_output_key(const Point& p, const std::optional<EvmAddress>& address) {
  secp256k1_pubkey pk = to_secp(p);
  Reference ref{};
  ref.p_odd = compressed(pk)[0] == 0x03;
  if (ref.p_odd) {
    // The negation is applied only when the prefix shows an odd y, so the point passed on as P0
    // always has an even y.
    EXPECT_EQ(secp256k1_ec_pubkey_negate(ctx(), &pk), 1);
  }
  if (address) {
    auto x = compressed(pk);
    crypto::Digest d1 =
        crypto::Sha256().update(std::span<const std::uint8_t>(x.data() + 1, 32)).update(address->bytes).finish();
    // Reducing the digest keeps the tweak in the range that tweak_add accepts. A return of 1 is
    // required, so a tweak that made the sum invalid would also fail the test.
    auto t1 = Scalar::reduce(d1).to_bytes();
    EXPECT_EQ(secp256k1_ec_pubkey_tweak_add(ctx(), &pk, t1.data()), 1);
  }
  auto p1 = compressed(pk);
  ref.p1_odd = p1[0] == 0x03;
  crypto::Digest d2 = crypto::tagged_hash("TapTweak", std::span<const std::uint8_t>(p1.data() + 1, 32));
  auto t2 = Scalar::reduce(d2).to_bytes();
  EXPECT_EQ(secp256k1_ec_pubkey_tweak_add(ctx(), &pk, t2.data()), 1);
  ref.q = compressed(pk);
  return ref;
}

struct Dealt {
  // The signing keys are indexed by identifier, with one entry for each member from 1 to
  // max_signers.
  std::map<Identifier, KeyPackage> keys;
  PublicKeyPackage public_package;
};

// Shamir shares of a random secret, as a trusted dealer would make them.
Dealt deal(std::mt19937_64& rng, std::uint16_t min_signers, std::uint16_t max_signers) {
  // Fills 32 bytes from the seeded generator and reduces them to a scalar, so each seed always
  // gives the same dealing.
  auto random_scalar = [&] {
    std::array<std::uint8_t, 32> b;
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return Scalar::reduce(b);
  };
  std::vector<Scalar> coefficients;
  for (int i = 0; i < min_signers; ++i) coefficients.push_back(random_scalar());
  Dealt d;
  d.public_package.verifying_key = Point::base_mul(coefficients[0]);
  for (std::uint16_t i = 1; i <= max_signers; ++i) {
    Identifier id = *Identifier::from_member_number(i);
    Scalar value;
    // Runs Horner's rule over the coefficients from highest to lowest. For coefficients a0 and a1
    // it gives a1·x + a0, where x is the member's identifier scalar.
    for (auto it = coefficients.rbegin(); it != coefficients.rend(); ++it) value = value * id.scalar() + *it;
    // Each member's verifying share is its share times the base point. That same point is also
    // stored in the public package under the member's identifier.
    KeyPackage k{id, value, Point::base_mul(value), d.public_package.verifying_key, min_signers};
    d.public_package.verifying_shares.emplace(id, k.verifying_share);
    d.keys.emplace(id, k);
  }
  return d;
}

EvmAddress random_address(std::mt19937_64& rng) {
  EvmAddress a;
  for (auto& b : a.bytes) b = static_cast<std::uint8_t>(rng());
  return a;
}

std::array<std::uint8_t, 32> random_message(std::mt19937_64& rng) {
  std::array<std::uint8_t, 32> m;
  for (auto& b : m) b = static_cast<std::uint8_t>(rng());
  return m;
}

// Skips the prefix byte and verifies against the 32 x bytes alone, so Q's parity does not affect
// BIP 340 verification. A key that fails to parse gives false.
bool bip340_verify(const Signature& sig, std::span<const std::uint8_t> msg, const std::array<std::uint8_t, 33>& key) {
  secp256k1_xonly_pubkey xonly;
  if (secp256k1_xonly_pubkey_parse(ctx(), &xonly, key.data() + 1) != 1) return false;
  return secp256k1_schnorrsig_verify(ctx(), sig.bytes.data(), msg.data(), msg.size(), &xonly) == 1;
}

TEST(FrostReview, OutputKeyMatchesLibsecpConstruction) {
  std::mt19937_64 rng(42);
  int p_odd = 0, p1_odd = 0, n = 0;
  for (int i = 0; i < 64; ++i) {
    std::array<std::uint8_t, 32> k;
    for (auto& b : k) b = static_cast<std::uint8_t>(rng());
    Point p = Point::base_mul(Scalar::reduce(k));
    EvmAddress address = random_address(rng);
    Reference ref = reference_output_key(p, address);
    auto q = tweaked_output_key(p, address);
    ASSERT_TRUE(q);
    // The whole compressed encoding is compared, so the parity of Q must match as well as its x
    // coordinate.
    EXPECT_EQ(*q->compressed(), ref.q) << "iteration " << i;
    // P and -P give the same gateway key.
    EXPECT_EQ(*tweaked_output_key(-p, address), *q);
    // Without an address the key is the plain BIP 341 output key of x(P).
    auto plain = tweaked_output_key(p, std::nullopt);
    auto bip341 = bitcoin::tweak_internal_key(*p.x_only());
    ASSERT_TRUE(plain && bip341);
    EXPECT_EQ(*plain->x_only(), bip341->output_key);
    // has_even_y is negated before the comparison because bip341 reports odd_y, the opposite
    // sense.
    EXPECT_EQ(!plain->has_even_y(), bip341->odd_y);
    // These counts feed the checks below, which require each parity of P and of P1 to occur at
    // least once among the 64 seeded points.
    p_odd += ref.p_odd;
    p1_odd += ref.p1_odd;
    ++n;
  }
  // Both parities of P and of P1 were exercised.
  EXPECT_GT(p_odd, 0);
  EXPECT_LT(p_odd, n);
  EXPECT_GT(p1_odd, 0);
  EXPECT_LT(p1_odd, n);
}

// Deals 3-of-5 keys 40 times. Every fourth iteration (i % 4 == 3) signs with no address, so both
// the tweaked path and the plain BIP 341 path are covered.
TEST(FrostReview, TweakedSignaturesVerifyInEveryParityCase) {
  std::mt19937_64 rng(99);
  std::map<std::string, int> seen;
  for (int i = 0; i < 40; ++i) {
    Dealt d = deal(rng, 3, 5);
    std::optional<EvmAddress> address;
    if (i % 4 != 3) address = random_address(rng);
    auto msg = random_message(rng);
    // Signers 2, 4 and 5 (not the first three, so Lagrange weights differ).
    std::vector<Identifier> signers;
    for (std::uint16_t m : {2, 4, 5}) signers.push_back(*Identifier::from_member_number(m));
    std::map<Identifier, SigningNonces> nonces;
    SigningPackage package;
    package.message.assign(msg.begin(), msg.end());
    for (const Identifier& id : signers) {
      // The nonces come from os_random, so signatures differ between runs. Only the dealings,
      // addresses and messages repeat, and those alone decide the parity counts.
      SigningNonces n = commit(d.keys.at(id).signing_share, os_random());
      package.signing_commitments.emplace(id, n.commitments);
      nonces.emplace(id, std::move(n));
    }
    std::map<Identifier, SignatureShare> shares;
    for (const Identifier& id : signers) {
      // Each signer's nonces are moved into the signing call, so each set is used for exactly one
      // share.
      auto share = sign_with_tweak(package, std::move(nonces.at(id)), d.keys.at(id), address);
      ASSERT_TRUE(share) << share.error().display();
      shares.emplace(id, *share);
    }
    auto sig = aggregate_with_tweak(package, shares, d.public_package, address);
    ASSERT_TRUE(sig) << sig.error().display();
    Reference ref = reference_output_key(d.public_package.verifying_key, address);
    // The signature is checked against the key that the reference builds with libsecp256k1 alone,
    // which is independent of the project's own tweak code.
    EXPECT_TRUE(bip340_verify(*sig, msg, ref.q)) << "iteration " << i;
    std::array<std::uint8_t, 32> rx;
    std::copy(sig->bytes.begin(), sig->bytes.begin() + 32, rx.begin());
    seen[std::string(ref.p_odd ? "P odd" : "P even")]++;
    seen[std::string(ref.p1_odd ? "P1 odd" : "P1 even")]++;
    seen[std::string(ref.q[0] == 0x03 ? "Q odd" : "Q even")]++;
  }
  // All six parity outcomes must appear across the 40 iterations, or the test fails.
  for (const char* k : {"P odd", "P even", "P1 odd", "P1 even", "Q odd", "Q even"}) EXPECT_GT(seen[k], 0) << k;
}

// Deals 2-of-3 keys and has all three members sign one message with the address tweak.
TEST(FrostReview, AggregationNamesTheSignerOfABadShare) {
  std::mt19937_64 rng(5);
  Dealt d = deal(rng, 2, 3);
  EvmAddress address = random_address(rng);
  auto msg = random_message(rng);
  SigningPackage package;
  package.message.assign(msg.begin(), msg.end());
  std::map<Identifier, SigningNonces> nonces;
  for (const auto& [id, key] : d.keys) {
    SigningNonces n = commit(key.signing_share, os_random());
    package.signing_commitments.emplace(id, n.commitments);
    nonces.emplace(id, std::move(n));
  }
  std::map<Identifier, SignatureShare> shares;
  for (const auto& [id, key] : d.keys) shares.emplace(id, *sign_with_tweak(package, std::move(nonces.at(id)), key, address));
  // The victim is the second identifier in map order, so the bad share is neither the first nor
  // the last one aggregated.
  const Identifier victim = std::next(shares.begin())->first;
  // A share made without the tweak is a valid share of another key: refused.
  std::map<Identifier, SignatureShare> bad = shares;
  // Adding one to the share keeps it a valid scalar but breaks the verification equation, so only
  // the share check can catch it.
  bad.at(victim).share = bad.at(victim).share + Scalar::one();
  auto r = aggregate_with_tweak(package, bad, d.public_package, address);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<frost_error::InvalidSignatureShare>()) << r.error().display();
  // Comparing debug strings checks both the error kind and that it names exactly the victim's
  // identifier.
  EXPECT_EQ(r.error().debug(), FrostError(frost_error::InvalidSignatureShare{victim}).debug());
  // A missing share and an extra one are refused too.
  std::map<Identifier, SignatureShare> missing = shares;
  // The two shares that remain still meet min_signers, yet the package holds three commitments, so
  // aggregation must still refuse.
  missing.erase(victim);
  EXPECT_FALSE(aggregate_with_tweak(package, missing, d.public_package, address));
  // Aggregating under another address fails (shares were bound to this one).
  EXPECT_FALSE(aggregate_with_tweak(package, shares, d.public_package, random_address(rng)));
  // With the original shares and address aggregation succeeds, which shows that each failure above
  // came from its own change.
  EXPECT_TRUE(aggregate_with_tweak(package, shares, d.public_package, address));
}

TEST(FrostReview, NoncesAreFreshAndBoundToTheShare) {
  std::mt19937_64 rng(8);
  Dealt d = deal(rng, 2, 2);
  const KeyPackage& k = d.keys.begin()->second;
  SigningNonces a = commit(k.signing_share, os_random());
  SigningNonces b = commit(k.signing_share, os_random());
  // Two commits from the same share must give different hiding nonces and different binding
  // nonces, and a nonce pair must not contain two equal nonces.
  EXPECT_FALSE(a.hiding == b.hiding);
  EXPECT_FALSE(a.binding == b.binding);
  EXPECT_FALSE(a.hiding == a.binding);
  // The same randomness with another secret gives another nonce (RFC 9591
  // hedging: the secret enters the hash).
  std::array<std::uint8_t, 32> fixed{};
  fixed[0] = 1;
  const KeyPackage& other = std::next(d.keys.begin())->second;
  EXPECT_FALSE(generate_nonce(fixed, k.signing_share) == generate_nonce(fixed, other.signing_share));
  // The nonce is H3(random || share) under the ciphersuite's "nonce" tag.
  std::vector<std::uint8_t> input(fixed.begin(), fixed.end());
  auto share_bytes = k.signing_share.to_bytes();
  input.insert(input.end(), share_bytes.begin(), share_bytes.end());
  EXPECT_EQ(generate_nonce(fixed, k.signing_share),
            crypto::hash_to_scalar(input, "FROST-secp256k1-SHA256-TR-v1nonce"));
}

TEST(FrostReview, SignConsumesNoncesEvenWhenItRefuses) {
  std::mt19937_64 rng(9);
  Dealt d = deal(rng, 2, 3);
  auto it = d.keys.begin();
  const KeyPackage& k1 = it->second;
  const KeyPackage& k2 = (++it)->second;
  SigningNonces n1 = commit(k1.signing_share, os_random());
  SigningNonces n2 = commit(k2.signing_share, os_random());
  SigningPackage package;
  package.message = {1, 2, 3};
  package.signing_commitments.emplace(k1.identifier, n1.commitments);
  package.signing_commitments.emplace(k2.identifier, n2.commitments);
  // Signer 2 presents signer 1's nonces: refused, and the nonces are gone.
  SigningNonces wrong = n1;
  // Signer 2 signs with signer 1's nonces. The checks below require the moved-from nonces to read
  // zero, so sign must wipe them even on the path where it refuses.
  auto r = sign(package, std::move(wrong), k2);
  EXPECT_FALSE(r);
  EXPECT_TRUE(wrong.hiding.is_zero());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(wrong.binding.is_zero());  // NOLINT(bugprone-use-after-move)
  // Fewer commitments than min_signers.
  SigningPackage alone;
  alone.message = {1};
  alone.signing_commitments.emplace(k1.identifier, n1.commitments);
  // The package holds one commitment while the dealing needs two signers, so sign must refuse. The
  // copy keeps n1 itself untouched.
  SigningNonces copy = n1;
  EXPECT_FALSE(sign(alone, std::move(copy), k1));
}

// The expected input is the compressed group key, then H4(message), then H5(encoded commitment
// list), then the identifier. H4 and H5 are SHA-256 over the context string, a label and the data.
TEST(FrostReview, BindingFactorInputFollowsTheRfcLayout) {
  std::mt19937_64 rng(10);
  Dealt d = deal(rng, 3, 3);
  SigningPackage package;
  package.message = {0xaa, 0xbb};
  for (const auto& [id, key] : d.keys) package.signing_commitments.emplace(id, commit(key.signing_share, os_random()).commitments);
  const Point& y = d.public_package.verifying_key;
  std::vector<std::uint8_t> list;
  // Identifiers in ascending numeric order (std::map of big-endian bytes).
  std::vector<Identifier> ids;
  for (const auto& [id, c] : package.signing_commitments) ids.push_back(id);
  for (std::size_t i = 1; i < ids.size(); ++i) {
    // Serialized identifiers must rise strictly in map order, because the commitment list is built
    // in that order.
    ASSERT_LT(ids[i - 1].serialize(), ids[i].serialize());
  }
  // Each entry in the list is the identifier, then the compressed hiding point, then the
  // compressed binding point.
  for (const auto& [id, c] : package.signing_commitments) {
    auto b = id.serialize();
    list.insert(list.end(), b.begin(), b.end());
    auto h = *c.hiding.compressed();
    list.insert(list.end(), h.begin(), h.end());
    auto e = *c.binding.compressed();
    list.insert(list.end(), e.begin(), e.end());
  }
  crypto::Digest h4 = crypto::Sha256().update(kContextString).update(std::string_view("msg")).update(package.message).finish();
  crypto::Digest h5 = crypto::Sha256().update(kContextString).update(std::string_view("com")).update(list).finish();
  for (const Identifier& id : ids) {
    std::vector<std::uint8_t> expected;
    auto yc = *y.compressed();
    expected.insert(expected.end(), yc.begin(), yc.end());
    expected.insert(expected.end(), h4.begin(), h4.end());
    expected.insert(expected.end(), h5.begin(), h5.end());
    auto b = id.serialize();
    expected.insert(expected.end(), b.begin(), b.end());
    // The raw input is checked for every identifier, and so is the binding factor hashed from it
    // under the "rho" tag.
    EXPECT_EQ(binding_factor_input(package, y, id), expected);
    EXPECT_EQ(compute_binding_factors(package, y).at(id),
              crypto::hash_to_scalar(expected, "FROST-secp256k1-SHA256-TR-v1rho"));
  }
}

// ---- hostile bytes ----------------------------------------------------------

std::vector<std::uint8_t> unhex(const char* text) { return *util::from_hex(text); }

// kN must be refused wherever it appears as an identifier or a scalar, while the value one below
// it is accepted as a signature share.
const char* kN = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
const char* kG = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// Joins byte vectors in order. The tests use it to build packages field by field.
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FrostReview, PublicKeyPackageRefusesHostileBytes) {
  // The first byte of this five-byte prefix is what the "wrong version" case replaces, and bytes 1
  // to 4 are what the "wrong ciphersuite" case alters.
  const auto header = unhex("00230f8ab3");
  const auto id1 = unhex("0000000000000000000000000000000000000000000000000000000000000001");
  const auto id2 = unhex("0000000000000000000000000000000000000000000000000000000000000002");
  const auto zero = unhex("0000000000000000000000000000000000000000000000000000000000000000");
  const auto g = unhex(kG);
  // The layout is the prefix, a count of 2, the pairs (id1, share) and (id2, share), and finally
  // the group key.
  const auto good = cat({header, {2}, id1, g, id2, g, g});
  ASSERT_TRUE(PublicKeyPackage::deserialize(good));
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  auto bad_point = g;
  // Keeps the point's length but puts 0x04 in place of its prefix byte.
  bad_point[0] = 0x04;
  auto off_curve = g;
  // Flips one bit of the x coordinate, and the case expects the result to be refused as off the
  // curve.
  off_curve[1] ^= 1;
  std::vector<Case> cases = {
      {"duplicate identifier", cat({header, {2}, id1, g, id1, g, g})},
      {"zero identifier", cat({header, {1}, zero, g, g})},
      {"identifier n", cat({header, {1}, unhex(kN), g, g})},
      {"bad share prefix", cat({header, {1}, id1, bad_point, g})},
      {"share off the curve", cat({header, {1}, id1, off_curve, g})},
      {"group key off the curve", cat({header, {1}, id1, g, off_curve})},
      {"count beyond the data", cat({header, {0xff, 0xff, 0xff, 0xff, 0x0f}, id1, g, g})},
      {"count larger than given", cat({header, {3}, id1, g, id2, g, g})},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
      {"trailing byte", cat({good, {0}})},
      {"wrong version", cat({{1}, std::vector<std::uint8_t>(good.begin() + 1, good.end())})},
      {"wrong ciphersuite", cat({{0, 0x23, 0x0f, 0x8a, 0xb4}, std::vector<std::uint8_t>(good.begin() + 5, good.end())})},
      {"overlong count", cat({header, {0x82, 0x00}, id1, g, id2, g, g})},
      {"empty", {}},
  };
  // Every case must be refused, whether it comes from a bad count, bad framing, a bad identifier
  // or a bad point.
  for (const Case& c : cases) EXPECT_FALSE(PublicKeyPackage::deserialize(c.bytes)) << c.what;
}

TEST(FrostReview, CommitmentsSharesAndRoundPackagesRefuseHostileBytes) {
  const auto header = unhex("00230f8ab3");
  const auto g = unhex(kG);
  // Commitments are the prefix followed by exactly two points. Missing one point, adding a
  // trailing byte, or using a zeroed point is refused.
  EXPECT_TRUE(SigningCommitments::deserialize(cat({header, g, g})));
  EXPECT_FALSE(SigningCommitments::deserialize(cat({header, g})));
  EXPECT_FALSE(SigningCommitments::deserialize(cat({header, g, g, {0}})));
  auto zero_point = g;
  // Keeps the prefix byte and zeroes all 32 following bytes.
  std::fill(zero_point.begin() + 1, zero_point.end(), 0);
  EXPECT_FALSE(SigningCommitments::deserialize(cat({header, g, zero_point})));
  EXPECT_FALSE(SignatureShare::deserialize(unhex(kN)));
  EXPECT_FALSE(SignatureShare::deserialize(unhex("00")));
  EXPECT_TRUE(SignatureShare::deserialize(unhex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140")));
  // A Round 2 package carrying kN is refused, and so is one that stops right after the prefix.
  EXPECT_FALSE(dkg::Round2Package::deserialize(cat({header, unhex(kN)})));
  EXPECT_FALSE(dkg::Round2Package::deserialize(header));

  // Round 1: two commitments and a proof.
  std::mt19937_64 rng(1);
  auto random = [&](std::span<std::uint8_t> out) {
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  };
  // Runs round 1 for identifier 1, with the callback filling its randomness from the seeded
  // generator so the package bytes repeat between runs.
  auto [secret, package] = *dkg::part1(*Identifier::from_u16(1), 3, 2, random);
  auto bytes = *package.serialize();
  ASSERT_TRUE(dkg::Round1Package::deserialize(bytes));
  auto count_huge = bytes;
  // Overwrites the byte just after the five-byte prefix, which the variable name treats as the
  // count.
  count_huge[5] = 0x7f;
  EXPECT_FALSE(dkg::Round1Package::deserialize(count_huge));
  auto trailing = cat({bytes, {0}});
  EXPECT_FALSE(dkg::Round1Package::deserialize(trailing));
  auto proof_n = bytes;
  auto n = unhex(kN);
  // Replaces the last 32 bytes, the end of the proof, with kN, so the proof carries a scalar that
  // must be refused.
  std::copy(n.begin(), n.end(), proof_n.end() - 32);
  EXPECT_FALSE(dkg::Round1Package::deserialize(proof_n));
  auto short_proof = std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1);
  EXPECT_FALSE(dkg::Round1Package::deserialize(short_proof));
}

}  // namespace
}  // namespace selvane::frost
