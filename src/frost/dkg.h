#pragma once
// The three-part distributed key generation of FROST (Pedersen DKG with
// proofs of knowledge) over the ciphersuite of frost/frost.h.
//
// Each member runs part1, broadcasts its Round1Package, runs part2 with the
// others' round-1 packages and sends each member its Round2Package over a
// confidential channel, then runs part3 with everything received. The result
// is the member's KeyPackage and the group's PublicKeyPackage; the group key
// is not tweaked here.
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "crypto/point.h"
#include "crypto/scalar.h"
#include "frost/frost.h"

namespace selvane::frost::dkg {

// A Schnorr proof of knowledge of the secret constant term: R (even y) and z.
struct ProofOfKnowledge {
  crypto::Point r;
  crypto::Scalar z;

  // x(R) then z, 32 bytes each.
  Result<std::array<std::uint8_t, 64>> serialize() const;
  static Result<ProofOfKnowledge> deserialize(std::span<const std::uint8_t> bytes);
};

// Broadcast by every member: commitments to its polynomial's coefficients
// (min_signers points, constant term first) and the proof of knowledge.
struct Round1Package {
  std::vector<crypto::Point> commitment;
  ProofOfKnowledge proof_of_knowledge;

  // header, LEB128 count, the points (33 bytes each), LEB128 64, the proof.
  Result<std::vector<std::uint8_t>> serialize() const;
  static Result<Round1Package> deserialize(std::span<const std::uint8_t> bytes);
};

// Kept by the member between parts 1 and 2. Secret: `coefficients`.
struct Round1SecretPackage {
  Identifier identifier;
  std::vector<crypto::Scalar> coefficients;
  std::vector<crypto::Point> commitment;
  std::uint16_t min_signers = 0;
  std::uint16_t max_signers = 0;
};

// Sent to one other member, confidentially: its share of the sender's
// polynomial. Secret.
struct Round2Package {
  crypto::Scalar signing_share;

  // header then the share: 37 bytes.
  std::array<std::uint8_t, 37> serialize() const;
  // Header, then a 32-byte scalar below n; bytes after the share are ignored.
  static Result<Round2Package> deserialize(std::span<const std::uint8_t> bytes);
};

// Kept by the member between parts 2 and 3. Secret: `secret_share`.
struct Round2SecretPackage {
  Identifier identifier;
  std::vector<crypto::Point> commitment;
  crypto::Scalar secret_share;  // the member's own polynomial at its own identifier
  std::uint16_t min_signers = 0;
  std::uint16_t max_signers = 0;
};

// part1: a random polynomial of degree min_signers - 1 and its round-1
// package. Coefficients come from `random` first, then the proof's nonce.
Result<std::pair<Round1SecretPackage, Round1Package>> part1(const Identifier& identifier,
                                                          std::uint16_t max_signers,
                                                          std::uint16_t min_signers,
                                                          const RandomSource& random);

// Checks the proof of knowledge of one member's round-1 package.
Result<void> verify_proof_of_knowledge(const Identifier& identifier, const Round1Package& package);

// part2: checks every other member's round-1 package (exactly
// max_signers - 1 of them, each with min_signers commitments and a valid
// proof) and gives one round-2 package per other member.
Result<std::pair<Round2SecretPackage, std::map<Identifier, Round2Package>>> part2(
    const Round1SecretPackage& secret, const std::map<Identifier, Round1Package>& round1_packages);

// part3: checks every received share against its sender's commitment and
// gives the key package and the public key package.
Result<std::pair<KeyPackage, PublicKeyPackage>> part3(
    const Round2SecretPackage& secret, const std::map<Identifier, Round1Package>& round1_packages,
    const std::map<Identifier, Round2Package>& round2_packages);

}  // namespace selvane::frost::dkg
