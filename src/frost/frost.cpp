/*
 * Implements FROST signing over secp256k1 in its BIP 340 form: byte forms for scalars, points and
 * packages, nonce generation, signing, share verification, aggregation and the taproot tweak.
 * Nonces come from commit and reach the coordinator's SigningPackage as commitments. Each signer
 * runs sign with that package and its KeyPackage, and aggregate checks every share against the
 * PublicKeyPackage before summing. sign and share_check both recompute the binding factors, group
 * commitment and challenge from the package, so signers and aggregator must hold the same
 * commitments, message and group key. The _with_tweak functions first move the packages through
 * tweak_steps and then reuse the plain paths unchanged.
 */
#include "frost/frost.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "crypto/hash.h"
#include "frost/detail/ciphersuite.h"
#include "frost/detail/leb128.h"
#include "util/panic.h"

namespace selvane::frost {

using crypto::Point;
using crypto::Scalar;
using detail::append;

// The returned callable fills any span through RAND_bytes; a failure of the source panics instead
// of being reported as a Result.
RandomSource os_random() {
  return [](std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
      util::panic("operating system random source failed");
    }
  };
}

// ---- byte forms ------------------------------------------------------------

std::array<std::uint8_t, 32> serialize_scalar(const Scalar& s) { return s.to_bytes(); }

// Any length other than 32, and any value that Scalar::parse refuses, such as one at or above the
// group order, both become MalformedScalar.
Result<Scalar> deserialize_scalar(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return FrostError{frost_error::MalformedScalar{}};
  auto s = Scalar::parse(std::span<const std::uint8_t, 32>(bytes.data(), 32));
  if (!s) return FrostError{frost_error::MalformedScalar{}};
  return *s;
}

// compressed() yields nothing for the identity, which has no 33-byte form, so that case becomes
// GroupError.
Result<std::array<std::uint8_t, 33>> serialize_element(const Point& p) {
  auto c = p.compressed();
  if (!c) return FrostError{frost_error::GroupError{}};
  return *c;
}

// The length is checked first, so the fixed-size span built below never reads past the input.
Result<Point> deserialize_element(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 33) return FrostError{frost_error::MalformedElement{}};
  auto p = Point::parse(std::span<const std::uint8_t, 33>(bytes.data(), 33));
  if (!p) return FrostError{frost_error::MalformedElement{}};
  return *p;
}

// The version byte followed by the four tag bytes; the package byte forms here start with these
// five bytes.
std::array<std::uint8_t, 5> header_bytes() {
  return {kSerializationVersion, kCiphersuiteTag[0], kCiphersuiteTag[1], kCiphersuiteTag[2],
          kCiphersuiteTag[3]};
}

// The version is checked before the tag, so bytes that are wrong in both report
// SerializationVersion; a tag span that is not exactly 4 bytes long counts as a wrong ciphersuite.
Result<void> check_header(std::uint8_t version, std::span<const std::uint8_t> ciphersuite) {
  if (version != kSerializationVersion) return FrostError{frost_error::SerializationVersion{}};
  if (ciphersuite.size() != 4 || !std::equal(ciphersuite.begin(), ciphersuite.end(), kCiphersuiteTag.begin())) {
    return FrostError{frost_error::Ciphersuite{}};
  }
  return {};
}

// Layout: the header at offsets 0 to 4, hiding at 5 to 37 and binding at 38 to 70, so 5 + 33 + 33
// = 71 bytes. If either point is the identity, the result is Serialization.
Result<std::array<std::uint8_t, 71>> SigningCommitments::serialize() const {
  std::array<std::uint8_t, 71> out;
  auto header = header_bytes();
  auto h = hiding.compressed();
  auto b = binding.compressed();
  if (!h || !b) return FrostError{frost_error::Serialization{}};
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(h->begin(), h->end(), out.begin() + 5);
  std::copy(b->begin(), b->end(), out.begin() + 38);
  return out;
}

// An exact length of 71 is required, so trailing bytes are refused; the header is checked before
// either point is parsed from its fixed offset.
Result<SigningCommitments> SigningCommitments::deserialize(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 71) return FrostError{frost_error::Deserialization{}};
  SELVANE_TRY(check_header(bytes[0], bytes.subspan(1, 4)));
  Point h = SELVANE_TRY(deserialize_element(bytes.subspan(5, 33)));
  Point b = SELVANE_TRY(deserialize_element(bytes.subspan(38, 33)));
  return SigningCommitments{h, b};
}

// Same rules as deserialize_scalar: exactly 32 bytes and a value that Scalar::parse accepts.
Result<SignatureShare> SignatureShare::deserialize(std::span<const std::uint8_t> bytes) {
  return SignatureShare{SELVANE_TRY(deserialize_scalar(bytes))};
}

// Shares are written in map order, which is identifier order, so equal packages give equal bytes.
// For example, two shares give 5 + 1 + 2·65 + 33 = 169 bytes.
Result<std::vector<std::uint8_t>> PublicKeyPackage::serialize() const {
  std::vector<std::uint8_t> out;
  append(out, header_bytes());
  detail::write_leb128(out, verifying_shares.size());
  for (const auto& [id, share] : verifying_shares) {
    auto point = share.compressed();
    if (!point) return FrostError{frost_error::Serialization{}};
    append(out, id.serialize());
    append(out, *point);
  }
  auto key = verifying_key.compressed();
  if (!key) return FrostError{frost_error::Serialization{}};
  append(out, *key);
  return out;
}

// Reads in the same order that serialize writes; an empty result from the Reader, meaning too few
// bytes, is reported as Deserialization.
Result<PublicKeyPackage> PublicKeyPackage::deserialize(std::span<const std::uint8_t> bytes) {
  detail::Reader in(bytes);
  auto header = in.take(5);
  if (!header) return FrostError{frost_error::Deserialization{}};
  SELVANE_TRY(check_header((*header)[0], header->subspan(1)));
  auto count = in.leb128();
  if (!count) return FrostError{frost_error::Deserialization{}};
  PublicKeyPackage package;
  // The count comes from the input, but each pass consumes 65 bytes, so a count too large for the
  // input stops at the first short read.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto id_bytes = in.take(32);
    auto share_bytes = in.take(33);
    if (!id_bytes || !share_bytes) return FrostError{frost_error::Deserialization{}};
    Identifier id = SELVANE_TRY(Identifier::parse(*id_bytes));
    Point share = SELVANE_TRY(deserialize_element(*share_bytes));
    // emplace reports false for an identifier that is already present, so a repeated identifier is
    // refused instead of overwriting the earlier share.
    if (!package.verifying_shares.emplace(id, share).second) {
      return FrostError{frost_error::DuplicatedIdentifier{}};
    }
  }
  auto key_bytes = in.take(33);
  // Exactly one 33-byte group key must remain, and any byte after it is refused.
  if (!key_bytes || !in.empty()) return FrostError{frost_error::Deserialization{}};
  package.verifying_key = SELVANE_TRY(deserialize_element(*key_bytes));
  return package;
}

// ---- round 1 --------------------------------------------------------------

Scalar generate_nonce(std::span<const std::uint8_t, 32> random_bytes, const Scalar& signing_share) {
  // The input is random_bytes followed by the signing share, 64 bytes in all, which h3_nonce
  // hashes into a scalar.
  std::array<std::uint8_t, 64> input;
  std::copy(random_bytes.begin(), random_bytes.end(), input.begin());
  auto secret = signing_share.to_bytes();
  std::copy(secret.begin(), secret.end(), input.begin() + 32);
  Scalar nonce = detail::h3_nonce(input);
  // Both buffers hold bytes of the secret share, so they are wiped once the nonce is derived.
  OPENSSL_cleanse(input.data(), input.size());
  OPENSSL_cleanse(secret.data(), secret.size());
  return nonce;
}

SigningNonces nonces_from_randomness(const Scalar& signing_share,
                                     std::span<const std::uint8_t, 32> hiding_randomness,
                                     std::span<const std::uint8_t, 32> binding_randomness) {
  SigningNonces nonces;
  // The hiding and binding nonces come from separate random strings but the same share; each
  // commitment is its nonce times the base point.
  nonces.hiding = generate_nonce(hiding_randomness, signing_share);
  nonces.binding = generate_nonce(binding_randomness, signing_share);
  nonces.commitments = {Point::base_mul(nonces.hiding), Point::base_mul(nonces.binding)};
  return nonces;
}

SigningNonces commit(const Scalar& signing_share, const RandomSource& random) {
  std::array<std::uint8_t, 32> hiding_randomness, binding_randomness;
  // Draws 32 bytes for each nonce, hiding first and then binding, so a deterministic source gives
  // reproducible nonces.
  random(hiding_randomness);
  random(binding_randomness);
  SigningNonces nonces = nonces_from_randomness(signing_share, hiding_randomness, binding_randomness);
  OPENSSL_cleanse(hiding_randomness.data(), hiding_randomness.size());
  OPENSSL_cleanse(binding_randomness.data(), binding_randomness.size());
  return nonces;
}

// ---- binding factors and group commitment ------------------------------------

namespace {

// Callers check for the identity first; reaching it here is a broken invariant.
std::array<std::uint8_t, 33> compressed_or_panic(const Point& p) {
  auto bytes = p.compressed();
  if (!bytes) util::panic("binding factors need commitments and a key that are not the identity");
  return *bytes;
}

// RFC 9591 encode_group_commitment_list, in identifier order. Commitments in
// a signing package are never the identity (checked before use).
std::vector<std::uint8_t> encode_commitment_list(const SigningPackage& package) {
  // Reserves 98 bytes per signer: 32 for the identifier and 33 for each of the two commitments.
  std::vector<std::uint8_t> out;
  out.reserve(package.signing_commitments.size() * (32 + 33 + 33));
  for (const auto& [id, c] : package.signing_commitments) {
    append(out, id.serialize());
    append(out, compressed_or_panic(c.hiding));
    append(out, compressed_or_panic(c.binding));
  }
  return out;
}

// This prefix is shared by every signer's binding factor: the group key, then H4 of the message,
// then H5 of the commitment list. Only the identifier appended after it differs between signers.
std::vector<std::uint8_t> binding_factor_prefix(const SigningPackage& package, const Point& verifying_key) {
  std::vector<std::uint8_t> prefix;
  append(prefix, compressed_or_panic(verifying_key));
  append(prefix, detail::h4_msg(package.message));
  append(prefix, detail::h5_com(encode_commitment_list(package)));
  return prefix;
}

// An identity commitment has no compressed form, and the commitment encoding would panic on it, so
// this check turns it into an error first.
Result<void> check_commitments(const SigningPackage& package) {
  for (const auto& [id, c] : package.signing_commitments) {
    if (c.hiding.is_identity() || c.binding.is_identity()) return FrostError{frost_error::IdentityCommitment{}};
  }
  return {};
}

// Each signer's commitment share D_i + rho_i·E_i.
std::map<Identifier, Point> commitment_shares(const SigningPackage& package,
                                              const std::map<Identifier, Scalar>& rho) {
  std::map<Identifier, Point> shares;
  // rho.at throws if a signer has no binding factor; compute_binding_factors makes one per
  // commitment, so the keys match.
  for (const auto& [id, c] : package.signing_commitments) shares.emplace(id, c.hiding + c.binding * rho.at(id));
  return shares;
}

// R = sum of the commitment shares.
Point group_commitment(const std::map<Identifier, Point>& shares) {
  // The sum can be the identity, and callers check for that after summing.
  Point r;
  for (const auto& [id, share] : shares) r += share;
  return r;
}

// Lagrange coefficient of `id` over the signers of the package (public values).
Result<Scalar> lagrange(const Identifier& id, const SigningPackage& package) {
  // lambda_i is the product, over the other signers j, of x_j / (x_j - x_i). For example, signers
  // 1, 2 and 3 with id 1 give (2·3)/((2-1)(3-1)) = 6/2 = 3.
  Scalar num = Scalar::one(), den = Scalar::one();
  bool found = false;
  for (const auto& [other, c] : package.signing_commitments) {
    if (other == id) {
      found = true;
      continue;
    }
    num *= other.scalar();
    den *= other.scalar() - id.scalar();
  }
  // An id absent from the package would otherwise get a coefficient over all the signers, so it is
  // refused.
  if (!found) return FrostError{frost_error::UnknownIdentifier{}};
  return num * den.inverse();
}

}  // namespace

// Produces the same bytes that compute_binding_factors hashes for this identifier.
std::vector<std::uint8_t> binding_factor_input(const SigningPackage& package, const Point& verifying_key,
                                               const Identifier& identifier) {
  std::vector<std::uint8_t> input = binding_factor_prefix(package, verifying_key);
  append(input, identifier.serialize());
  return input;
}

// The prefix is built once and copied for each signer; the signer's identifier is appended, and H1
// hashes the result into rho_i.
std::map<Identifier, Scalar> compute_binding_factors(const SigningPackage& package, const Point& verifying_key) {
  std::vector<std::uint8_t> prefix = binding_factor_prefix(package, verifying_key);
  std::map<Identifier, Scalar> factors;
  for (const auto& [id, c] : package.signing_commitments) {
    std::vector<std::uint8_t> input = prefix;
    append(input, id.serialize());
    factors.emplace(id, detail::h1_rho(input));
  }
  return factors;
}

// ---- round 2 ------------------------------------------------------------------

Result<SignatureShare> sign(const SigningPackage& package, SigningNonces&& nonces_in,
                            const KeyPackage& key_package) {
  // Taken over here so that the caller's copy is zero whatever happens next.
  SigningNonces nonces = std::move(nonces_in);
  // All of these checks come before the secret share or nonces are used: too few signers, no
  // commitment of our own, or a commitment that differs from the nonces held.
  if (package.signing_commitments.size() < key_package.min_signers) {
    return FrostError{frost_error::IncorrectNumberOfCommitments{}};
  }
  auto own = package.signing_commitments.find(key_package.identifier);
  if (own == package.signing_commitments.end()) return FrostError{frost_error::MissingCommitment{}};
  // The package must carry exactly the commitments of these nonces, since verifiers check the
  // share against the commitments in the package.
  if (!(own->second == nonces.commitments)) return FrostError{frost_error::IncorrectCommitment{}};
  SELVANE_TRY(check_commitments(package));
  // The group key feeds the binding factor encoding, which panics on the identity, so the identity
  // is refused here.
  if (key_package.verifying_key.is_identity()) return FrostError{frost_error::GroupError{}};

  std::map<Identifier, Scalar> rho = compute_binding_factors(package, key_package.verifying_key);
  Point r = group_commitment(commitment_shares(package, rho));
  // An identity R has no x coordinate to feed the BIP 340 challenge, so it is refused.
  if (r.is_identity()) return FrostError{frost_error::GroupError{}};
  Scalar lambda = SELVANE_TRY(lagrange(key_package.identifier, package));
  Scalar c = detail::challenge(r, key_package.verifying_key, package.message);

  // BIP 340 signs with the even-y versions of R and the key: negate the nonce
  // and the share instead (both parities are public).
  Scalar k = (nonces.hiding + nonces.binding * rho.at(key_package.identifier))
                 .conditional_negate(!r.has_even_y());
  // The key's parity is handled the same way: with an odd-y group key, the share is negated so
  // that the shares combine under the even-y key that BIP 340 verifies against.
  Scalar s = key_package.signing_share.conditional_negate(!key_package.verifying_key.has_even_y());
  // z_i = k_i + lambda_i·c·s_i; summed over the signers this gives k + c·x, the BIP 340 scalar for
  // the even-y R and key.
  return SignatureShare{k + lambda * c * s};
}

namespace {

// What every share of one signing package is checked against.
struct ShareCheck {
  std::map<Identifier, Point> r_shares;  // D_i + rho_i·E_i
  Point r;                               // the group commitment
  Scalar c;                              // the challenge
  // True when R has odd y; each commitment share is then negated, matching the nonce negation in
  // sign.
  bool negate_r = false;
  // True when the group key has odd y; each verifying share is then negated, matching the share
  // negation in sign.
  bool negate_y = false;
};

// Computes once per package what every share check needs, with the same identity checks that sign
// makes, so aggregate can check many shares without redoing the hashes.
Result<ShareCheck> share_check(const SigningPackage& package, const PublicKeyPackage& public_key_package) {
  SELVANE_TRY(check_commitments(package));
  const Point& y = public_key_package.verifying_key;
  if (y.is_identity()) return FrostError{frost_error::GroupError{}};
  ShareCheck check;
  check.r_shares = commitment_shares(package, compute_binding_factors(package, y));
  check.r = group_commitment(check.r_shares);
  if (check.r.is_identity()) return FrostError{frost_error::GroupError{}};
  check.c = detail::challenge(check.r, y, package.message);
  check.negate_r = !check.r.has_even_y();
  check.negate_y = !y.has_even_y();
  return check;
}

// z_i·G == ±(D_i + rho_i·E_i) + c·lambda_i·(±Y_i), so a bad share is pinned
// on its signer.
Result<void> verify_share(const ShareCheck& check, const SigningPackage& package, const Identifier& id,
                          const SignatureShare& share, const PublicKeyPackage& public_key_package) {
  auto verifying_share = public_key_package.verifying_shares.find(id);
  // A signer needs both a verifying share and a commitment in this package, and lacking either
  // gives UnknownIdentifier.
  if (verifying_share == public_key_package.verifying_shares.end() || !check.r_shares.contains(id)) {
    return FrostError{frost_error::UnknownIdentifier{}};
  }
  Scalar lambda = SELVANE_TRY(lagrange(id, package));
  Point r_i = check.r_shares.at(id).conditional_negate(check.negate_r);
  // expected = ±R_i + (c·lambda_i)·(±Y_i), the public image of sign's k_i + lambda_i·c·s_i.
  Point expected = r_i + verifying_share->second.conditional_negate(check.negate_y) * (check.c * lambda);
  // The failure carries id, so the caller can tell which signer gave the bad share.
  if (!(Point::base_mul(share.share) == expected)) return FrostError{frost_error::InvalidSignatureShare{id}};
  return {};
}

}  // namespace

Result<void> verify_signature_share(const SigningPackage& package, const Identifier& signer,
                                    const SignatureShare& share, const PublicKeyPackage& public_key_package) {
  // Rebuilds the package-wide values on each call, whereas aggregate builds them once for all its
  // shares.
  const ShareCheck check = SELVANE_TRY(share_check(package, public_key_package));
  return verify_share(check, package, signer, share, public_key_package);
}

Result<Signature> aggregate(const SigningPackage& package, const std::map<Identifier, SignatureShare>& shares,
                            const PublicKeyPackage& public_key_package) {
  // Equal counts plus the membership check below mean the share keys and commitment keys are the
  // same set, so each signer in the package gives exactly one share.
  if (shares.size() != package.signing_commitments.size()) {
    return FrostError{frost_error::IncorrectNumberOfShares{}};
  }
  for (const auto& [id, share] : shares) {
    if (!package.signing_commitments.contains(id)) return FrostError{frost_error::UnknownIdentifier{}};
  }
  const ShareCheck check = SELVANE_TRY(share_check(package, public_key_package));
  const Point& y = public_key_package.verifying_key;
  const Point& r = check.r;

  // Every share is checked, so a bad one is pinned on its signer.
  Scalar z;
  // Stops at the first share that fails, so only one culprit is reported even when several shares
  // are bad.
  for (const auto& [id, share] : shares) {
    SELVANE_TRY(verify_share(check, package, id, share, public_key_package));
    z += share.share;
  }

  Signature signature;
  // share_check has already refused an identity R before this dereference.
  auto rx = *r.x_only();
  auto zb = z.to_bytes();
  std::copy(rx.begin(), rx.end(), signature.bytes.begin());
  std::copy(zb.begin(), zb.end(), signature.bytes.begin() + 32);

  // The sum of valid shares is a valid signature; checking it anyway costs
  // little next to the share checks and guards the byte form.
  static const secp256k1_context* verify_ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  // The context above is created on the first call and reused by later calls.
  secp256k1_xonly_pubkey xonly;
  auto yx = *y.x_only();
  // The x-only group key is parsed, and the 64-byte signature is verified over the raw message
  // bytes, whatever their length; either step failing gives InvalidSignature.
  if (secp256k1_xonly_pubkey_parse(verify_ctx, &xonly, yx.data()) != 1 ||
      secp256k1_schnorrsig_verify(verify_ctx, signature.bytes.data(), package.message.data(),
                                  package.message.size(), &xonly) != 1) {
    return FrostError{frost_error::InvalidSignature{}};
  }
  return signature;
}

// ---- taproot tweak ----------------------------------------------------------

namespace {

// Holds the tweak results shared by the output key and both package tweaks, so all three move by
// the same t and parity.
struct TweakSteps {
  bool negate = false;  // P has odd y
  Scalar t;             // t1 + t2
  Point q;
};

// Order of steps: P0 is P, or -P when P has odd y; x = x(P0). With an address, t1 = SHA-256(x ||
// address) reduced mod n and P1 = P0 + t1·G; without one, t1 = 0 and P1 = P0. Then t2 =
// TapTweak(x(P1)) and Q = P0 + (t1 + t2)·G.
Result<TweakSteps> tweak_steps(const Point& p, const std::optional<EvmAddress>& evm_address) {
  if (p.is_identity()) return FrostError{frost_error::GroupError{}};
  TweakSteps steps;
  steps.negate = !p.has_even_y();
  Point p0 = p.conditional_negate(steps.negate);
  auto x = *p0.x_only();
  Scalar t1;
  Point p1 = p0;
  if (evm_address) {
    crypto::Digest d1 = crypto::Sha256().update(x).update(evm_address->bytes).finish();
    t1 = Scalar::reduce(d1);
    p1 = p0 + Point::base_mul(t1);
    if (p1.is_identity()) return FrostError{frost_error::GroupError{}};
  }
  // P1 is hashed as it is, whether its y is odd or even.
  crypto::Digest d2 = crypto::tagged_hash("TapTweak", *p1.x_only());
  Scalar t2 = Scalar::reduce(d2);
  steps.t = t1 + t2;
  // Built from P0 directly, Q equals P1 + t2·G; keeping the single sum t lets the packages shift
  // by one scalar.
  steps.q = p0 + Point::base_mul(steps.t);
  if (steps.q.is_identity()) return FrostError{frost_error::GroupError{}};
  return steps;
}

}  // namespace

Result<Point> tweaked_output_key(const Point& verifying_key, const std::optional<EvmAddress>& evm_address) {
  return SELVANE_TRY(tweak_steps(verifying_key, evm_address)).q;
}

Result<KeyPackage> tweak(const KeyPackage& key_package, const std::optional<EvmAddress>& evm_address) {
  TweakSteps steps = SELVANE_TRY(tweak_steps(key_package.verifying_key, evm_address));
  KeyPackage tweaked = key_package;
  // The share moves the way the key does: negated along with P, then increased by t. Because
  // Lagrange coefficients sum to one, the shares still interpolate to Q's secret.
  tweaked.signing_share = key_package.signing_share.conditional_negate(steps.negate) + steps.t;
  tweaked.verifying_share =
      key_package.verifying_share.conditional_negate(steps.negate) + Point::base_mul(steps.t);
  tweaked.verifying_key = steps.q;
  return tweaked;
}

Result<PublicKeyPackage> tweak(const PublicKeyPackage& public_key_package,
                               const std::optional<EvmAddress>& evm_address) {
  TweakSteps steps = SELVANE_TRY(tweak_steps(public_key_package.verifying_key, evm_address));
  // t·G is computed once and added to every verifying share, matching the shift of the signing
  // share in the KeyPackage tweak.
  Point t_g = Point::base_mul(steps.t);
  PublicKeyPackage tweaked;
  for (const auto& [id, share] : public_key_package.verifying_shares) {
    tweaked.verifying_shares.emplace(id, share.conditional_negate(steps.negate) + t_g);
  }
  tweaked.verifying_key = steps.q;
  return tweaked;
}

Result<SignatureShare> sign_with_tweak(const SigningPackage& package, SigningNonces&& nonces,
                                       const KeyPackage& key_package,
                                       const std::optional<EvmAddress>& evm_address) {
  // The nonces are taken before tweak can fail, so the caller's nonces are consumed on every path.
  SigningNonces taken = std::move(nonces);
  KeyPackage tweaked = SELVANE_TRY(tweak(key_package, evm_address));
  return sign(package, std::move(taken), tweaked);
}

Result<void> verify_signature_share_with_tweak(const SigningPackage& package, const Identifier& signer,
                                               const SignatureShare& share,
                                               const PublicKeyPackage& public_key_package,
                                               const std::optional<EvmAddress>& evm_address) {
  // Tweaking the public package shifts every verifying share and the group key, so the plain
  // checks then run against Q.
  PublicKeyPackage tweaked = SELVANE_TRY(tweak(public_key_package, evm_address));
  return verify_signature_share(package, signer, share, tweaked);
}

Result<Signature> aggregate_with_tweak(const SigningPackage& package,
                                       const std::map<Identifier, SignatureShare>& shares,
                                       const PublicKeyPackage& public_key_package,
                                       const std::optional<EvmAddress>& evm_address) {
  PublicKeyPackage tweaked = SELVANE_TRY(tweak(public_key_package, evm_address));
  return aggregate(package, shares, tweaked);
}

}  // namespace selvane::frost
