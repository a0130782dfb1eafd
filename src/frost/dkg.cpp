/*
 * Implements the three parts of FROST distributed key generation and the byte forms of their
 * packages. part1 draws min_signers non-zero random coefficients, commits to each as a point and
 * proves knowledge of the constant term. part2 checks the other members' round-one packages and
 * proofs, then evaluates the own polynomial at each other member's identifier. part3 checks every
 * received share against its sender's commitment, sums the shares into the signing share, and
 * derives the group verifying key and each member's verifying share. Each part takes the secret
 * package of the part before it, so the calls must come in order.
 */
#include "frost/dkg.h"

#include <openssl/crypto.h>

#include "frost/detail/ciphersuite.h"
#include "frost/detail/leb128.h"

namespace selvane::frost::dkg {

using crypto::Point;
using crypto::Scalar;
using detail::append;

namespace {

// A uniformly random non-zero scalar by rejection sampling.
Scalar random_nonzero_scalar(const RandomSource& random) {
  std::array<std::uint8_t, 32> bytes;
  for (;;) {
    random(bytes);
    auto s = Scalar::parse(bytes);
    if (s && !s->is_zero()) {
      // The buffer holds the secret scalar's bytes, so it is wiped before returning.
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return *s;
    }
  }
}

Result<void> check_signers(std::uint16_t max_signers, std::uint16_t min_signers) {
  // Example: max 3 with min 2 passes; min 1 or min 4 fails.
  if (max_signers < 2) return FrostError{frost_error::InvalidMaxSigners{}};
  if (min_signers < 2 || min_signers > max_signers) return FrostError{frost_error::InvalidMinSigners{}};
  return {};
}

// HDKG(identifier || C0 || R).
Result<Scalar> pok_challenge(const Identifier& id, const Point& c0, const Point& r) {
  // The challenge binds the prover's identifier, so a proof cannot be replayed under another
  // member's identifier.
  std::vector<std::uint8_t> input;
  append(input, id.serialize());
  append(input, SELVANE_TRY(serialize_element(c0)));
  append(input, SELVANE_TRY(serialize_element(r)));
  return detail::hdkg(input);
}

// f(x) by Horner's rule; constant time in the coefficients.
Scalar evaluate(const std::vector<Scalar>& coefficients, const Scalar& x) {
  Scalar value;
  // Runs from the highest coefficient down. Example: [3, 5, 2] at x = 4 gives 2, then 2·4+5 = 13,
  // then 13·4+3 = 55 = 3 + 5·4 + 2·16.
  for (auto it = coefficients.rbegin(); it != coefficients.rend(); ++it) value = value * x + *it;
  return value;
}

// sum of C_k · x^k (public values).
Point evaluate_commitment(const std::vector<Point>& commitment, const Scalar& x) {
  // power runs 1, x, x², ..., so the result is f(x)·G for the polynomial whose coefficients were
  // committed.
  Point value;
  Scalar power = Scalar::one();
  for (const Point& c : commitment) {
    value += c * power;
    power *= x;
  }
  return value;
}

}  // namespace

// ---- byte forms ------------------------------------------------------------

Result<std::array<std::uint8_t, 64>> ProofOfKnowledge::serialize() const {
  // 64 bytes: x(R) then z. R's y is dropped, which only works because part1 made it even. An
  // identity R has no x and gives a Serialization error.
  auto x = r.x_only();
  if (!x) return FrostError{frost_error::Serialization{}};
  std::array<std::uint8_t, 64> out;
  auto zb = z.to_bytes();
  std::copy(x->begin(), x->end(), out.begin());
  std::copy(zb.begin(), zb.end(), out.begin() + 32);
  return out;
}

Result<ProofOfKnowledge> ProofOfKnowledge::deserialize(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 64) return FrostError{frost_error::MalformedSignature{}};
  // Rebuilds R from its x coordinate alone, relying on the even y that part1 chose.
  auto r = Point::lift_x(std::span<const std::uint8_t, 32>(bytes.data(), 32));
  if (!r) return FrostError{frost_error::MalformedSignature{}};
  auto z = Scalar::parse(std::span<const std::uint8_t, 32>(bytes.data() + 32, 32));
  if (!z) return FrostError{frost_error::MalformedSignature{}};
  return ProofOfKnowledge{*r, *z};
}

// Layout: the 5-byte header, a LEB128 count, one 33-byte compressed point per coefficient, LEB128
// 64, then the proof. Example: 2 coefficients make 5+1+66+1+64 = 137 bytes.
Result<std::vector<std::uint8_t>> Round1Package::serialize() const {
  std::vector<std::uint8_t> out;
  append(out, header_bytes());
  detail::write_leb128(out, commitment.size());
  for (const Point& c : commitment) {
    auto point = c.compressed();
    if (!point) return FrostError{frost_error::Serialization{}};
    append(out, *point);
  }
  detail::write_leb128(out, 64);
  append(out, SELVANE_TRY(proof_of_knowledge.serialize()));
  return out;
}

Result<Round1Package> Round1Package::deserialize(std::span<const std::uint8_t> bytes) {
  detail::Reader in(bytes);
  auto header = in.take(5);
  if (!header) return FrostError{frost_error::Deserialization{}};
  SELVANE_TRY(check_header((*header)[0], header->subspan(1)));
  auto count = in.leb128();
  // Bounding the count by the remaining bytes / 33 means every take(33) in the loop finds its
  // bytes, so its result is dereferenced unchecked. Example: 70 bytes left allow at most 2 points.
  if (!count || *count > in.rest().size() / 33) return FrostError{frost_error::Deserialization{}};
  Round1Package package;
  for (std::uint64_t i = 0; i < *count; ++i) {
    package.commitment.push_back(SELVANE_TRY(deserialize_element(*in.take(33))));
  }
  auto proof_length = in.leb128();
  if (!proof_length || *proof_length != 64) return FrostError{frost_error::Deserialization{}};
  auto proof = in.take(64);
  // The proof must be the last thing in the input; trailing bytes are rejected.
  if (!proof || !in.empty()) return FrostError{frost_error::Deserialization{}};
  package.proof_of_knowledge = SELVANE_TRY(ProofOfKnowledge::deserialize(*proof));
  return package;
}

// The 5-byte header is followed by the 32-byte share. The temporary copy of the secret share is
// wiped.
std::array<std::uint8_t, 37> Round2Package::serialize() const {
  std::array<std::uint8_t, 37> out;
  auto header = header_bytes();
  auto share = signing_share.to_bytes();
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(share.begin(), share.end(), out.begin() + 5);
  OPENSSL_cleanse(share.data(), share.size());
  return out;
}

Result<Round2Package> Round2Package::deserialize(std::span<const std::uint8_t> bytes) {
  // The header comes from bytes 0..4 and the share from bytes 5..36.
  if (bytes.size() < 37) return FrostError{frost_error::Deserialization{}};
  SELVANE_TRY(check_header(bytes[0], bytes.subspan(1, 4)));
  return Round2Package{SELVANE_TRY(deserialize_scalar(bytes.subspan(5, 32)))};
}

// ---- the three parts --------------------------------------------------------

Result<std::pair<Round1SecretPackage, Round1Package>> part1(const Identifier& identifier,
                                                          std::uint16_t max_signers,
                                                          std::uint16_t min_signers,
                                                          const RandomSource& random) {
  SELVANE_TRY(check_signers(max_signers, min_signers));
  Round1SecretPackage secret{identifier, {}, {}, min_signers, max_signers};
  // min_signers coefficients give a polynomial of degree min_signers - 1, committed as C_k =
  // a_k·G.
  for (std::uint16_t i = 0; i < min_signers; ++i) {
    secret.coefficients.push_back(random_nonzero_scalar(random));
    secret.commitment.push_back(Point::base_mul(secret.coefficients.back()));
  }
  // Proof of knowledge of the constant term; R is made even so that its
  // x-only byte form determines it.
  Scalar k = random_nonzero_scalar(random);
  Point r = Point::base_mul(k);
  const bool odd = !r.has_even_y();
  // Negating k and R together keeps R = k·G while giving R an even y.
  k = k.conditional_negate(odd);
  r = r.conditional_negate(odd);
  Scalar c = SELVANE_TRY(pok_challenge(identifier, secret.commitment[0], r));
  // z = k + a0·c, so a verifier gets z·G - c·C0 = k·G = R.
  Round1Package package{secret.commitment, ProofOfKnowledge{r, k + secret.coefficients[0] * c}};
  return std::make_pair(std::move(secret), std::move(package));
}

Result<void> verify_proof_of_knowledge(const Identifier& identifier, const Round1Package& package) {
  const ProofOfKnowledge& proof = package.proof_of_knowledge;
  // Checked first because C0 is read next and an identity R has no x-only form to hash.
  if (package.commitment.empty() || proof.r.is_identity()) {
    return FrostError{frost_error::InvalidProofOfKnowledge{identifier}};
  }
  auto c = pok_challenge(identifier, package.commitment[0], proof.r);
  // z·G - c·C0 == R
  if (!c || !(Point::base_mul(proof.z) - package.commitment[0] * *c == proof.r)) {
    return FrostError{frost_error::InvalidProofOfKnowledge{identifier}};
  }
  return {};
}

namespace {

Result<void> check_round1_packages(const Round2SecretPackage& secret,
                                   const std::map<Identifier, Round1Package>& round1_packages) {
  // Exactly the other members must be present. Example: with max_signers 5, four packages are
  // needed, and the own identifier must not be among them.
  if (round1_packages.size() != static_cast<std::size_t>(secret.max_signers - 1)) {
    return FrostError{frost_error::IncorrectNumberOfPackages{}};
  }
  if (round1_packages.contains(secret.identifier)) return FrostError{frost_error::IncorrectPackage{}};
  for (const auto& [id, package] : round1_packages) {
    // Every commitment must have min_signers points, which part3's coefficient-wise sum relies on.
    if (package.commitment.size() != secret.min_signers) {
      return FrostError{frost_error::IncorrectNumberOfCommitments{}};
    }
    for (const Point& c : package.commitment) {
      if (c.is_identity()) return FrostError{frost_error::IdentityCommitment{}};
    }
  }
  return {};
}

}  // namespace

Result<std::pair<Round2SecretPackage, std::map<Identifier, Round2Package>>> part2(
    const Round1SecretPackage& secret, const std::map<Identifier, Round1Package>& round1_packages) {
  SELVANE_TRY(check_signers(secret.max_signers, secret.min_signers));
  if (secret.coefficients.size() != secret.min_signers || secret.commitment.size() != secret.min_signers) {
    return FrostError{frost_error::InvalidCoefficients{}};
  }
  // The own polynomial at the own identifier is the share this member keeps for itself; part3 adds
  // the others' shares to it.
  Round2SecretPackage next{secret.identifier, secret.commitment, evaluate(secret.coefficients, secret.identifier.scalar()),
                           secret.min_signers, secret.max_signers};
  SELVANE_TRY(check_round1_packages(next, round1_packages));
  std::map<Identifier, Round2Package> outgoing;
  for (const auto& [id, package] : round1_packages) {
    SELVANE_TRY(verify_proof_of_knowledge(id, package));
    // Each member's share is the own polynomial evaluated at that member's identifier.
    outgoing.emplace(id, Round2Package{evaluate(secret.coefficients, id.scalar())});
  }
  return std::make_pair(std::move(next), std::move(outgoing));
}

Result<std::pair<KeyPackage, PublicKeyPackage>> part3(
    const Round2SecretPackage& secret, const std::map<Identifier, Round1Package>& round1_packages,
    const std::map<Identifier, Round2Package>& round2_packages) {
  SELVANE_TRY(check_signers(secret.max_signers, secret.min_signers));
  SELVANE_TRY(check_round1_packages(secret, round1_packages));
  // One share per round-one sender; together with the lookup below, every share must come from a
  // known member.
  if (round2_packages.size() != round1_packages.size()) {
    return FrostError{frost_error::IncorrectNumberOfPackages{}};
  }

  Scalar signing_share = secret.secret_share;
  for (const auto& [sender, package] : round2_packages) {
    auto round1 = round1_packages.find(sender);
    if (round1 == round1_packages.end()) return FrostError{frost_error::PackageNotFound{}};
    // f_sender(own)·G must lie on the sender's committed polynomial.
    if (!(Point::base_mul(package.signing_share) ==
          evaluate_commitment(round1->second.commitment, secret.identifier.scalar()))) {
      return FrostError{frost_error::InvalidSecretShare{sender}};
    }
    // The signing share ends up as the sum of all members' polynomials at the own identifier, the
    // own one included.
    signing_share += package.signing_share;
  }

  // The group's commitment: the coefficient-wise sum of all members' commitments.
  std::vector<Point> group_commitment = secret.commitment;
  for (const auto& [id, package] : round1_packages) {
    // Index k is valid for every package because each commitment was checked to have exactly
    // min_signers points.
    for (std::size_t k = 0; k < group_commitment.size(); ++k) group_commitment[k] += package.commitment[k];
  }
  // The sum of all constant-term commitments is the group secret times G, the group's public key.
  Point verifying_key = group_commitment[0];
  if (verifying_key.is_identity()) return FrostError{frost_error::GroupError{}};

  PublicKeyPackage public_package;
  public_package.verifying_key = verifying_key;
  // Each member's verifying share is the group polynomial's commitment evaluated at that member's
  // identifier.
  public_package.verifying_shares.emplace(secret.identifier,
                                          evaluate_commitment(group_commitment, secret.identifier.scalar()));
  for (const auto& [id, package] : round1_packages) {
    public_package.verifying_shares.emplace(id, evaluate_commitment(group_commitment, id.scalar()));
  }

  Point verifying_share = Point::base_mul(signing_share);
  // Catches a signing share that does not match the public data derived from the same packages.
  if (!(verifying_share == public_package.verifying_shares.at(secret.identifier))) {
    return FrostError{frost_error::InvalidSecretShare{secret.identifier}};
  }
  KeyPackage key_package{secret.identifier, signing_share, verifying_share, verifying_key, secret.min_signers};
  return std::make_pair(std::move(key_package), std::move(public_package));
}

}  // namespace selvane::frost::dkg
