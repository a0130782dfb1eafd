/*
 * Replays published FROST secp256k1 taproot test vectors. From fixed shares and nonce randomness
 * it recomputes the nonces, commitments, binding factor inputs and factors, signature shares and
 * the aggregate signature, and compares each in hex with the JSON. The steps follow protocol
 * order: nonces and commitments fill the signing package, binding factors come from that package
 * and the group key, signing consumes the nonces, and aggregation checks the shares against
 * verifying shares derived from the participant shares. One instance runs per vector file.
 */
#include <gtest/gtest.h>

#include "frost/frost.h"
#include "test_support.h"

namespace selvane::frost {
namespace {

using namespace testing;

class SigningVectors : public ::testing::TestWithParam<std::string> {};

// From the given shares and nonce randomness, every intermediate value and the
// final signature must come out exactly as published.
TEST_P(SigningVectors, ReproduceEveryStep) {
  auto doc = load_vectors(GetParam());
  const auto& in = doc["inputs"];
  crypto::Point group_key = point(in["verifying_key_key"]);
  // The group secret must yield the stated group key, which confirms that the file and point
  // parsing agree before anything else runs.
  EXPECT_EQ(crypto::Point::base_mul(scalar(in["group_secret_key"])), group_key);

  std::map<Identifier, crypto::Scalar> shares;
  for (const auto& s : in["participant_shares"]) shares.emplace(id(s["identifier"]), scalar(s["participant_share"]));
  // The minimum is stored as a string in the config, hence stoi.
  const std::uint16_t min_signers = std::stoi(doc["config"]["MIN_PARTICIPANTS"].get<std::string>());

  SigningPackage package;
  package.message = unhex(in["message"]);
  std::map<Identifier, SigningNonces> nonces;
  for (const auto& o : doc["round_one_outputs"]["outputs"]) {
    Identifier signer = id(o["identifier"]);
    auto hiding_rand = unhex(o["hiding_nonce_randomness"]);
    auto binding_rand = unhex(o["binding_nonce_randomness"]);
    // Fixed-size spans over the decoded randomness assume each field decodes to exactly 32 bytes.
    SigningNonces n = nonces_from_randomness(shares.at(signer), std::span<const std::uint8_t, 32>(hiding_rand.data(), 32),
                                             std::span<const std::uint8_t, 32>(binding_rand.data(), 32));
    EXPECT_EQ(hex(n.hiding), o["hiding_nonce"]);
    EXPECT_EQ(hex(n.binding), o["binding_nonce"]);
    EXPECT_EQ(hex(n.commitments.hiding), o["hiding_nonce_commitment"]);
    EXPECT_EQ(hex(n.commitments.binding), o["binding_nonce_commitment"]);
    package.signing_commitments.emplace(signer, n.commitments);
    nonces.emplace(signer, n);
  }

  // Computed once, after the loop. Each factor depends on every commitment, so the package must be
  // complete first.
  auto factors = compute_binding_factors(package, group_key);
  for (const auto& o : doc["round_one_outputs"]["outputs"]) {
    Identifier signer = id(o["identifier"]);
    EXPECT_EQ(util::to_hex(binding_factor_input(package, group_key, signer)), o["binding_factor_input"]);
    EXPECT_EQ(hex(factors.at(signer)), o["binding_factor"]);
  }

  // The verifying shares are derived here as share·G rather than read from the file.
  PublicKeyPackage public_package;
  public_package.verifying_key = group_key;
  for (const auto& [signer, share] : shares) {
    public_package.verifying_shares.emplace(signer, crypto::Point::base_mul(share));
  }
  std::map<Identifier, SignatureShare> signature_shares;
  for (const auto& o : doc["round_two_outputs"]["outputs"]) {
    Identifier signer = id(o["identifier"]);
    KeyPackage key{signer, shares.at(signer), public_package.verifying_shares.at(signer), group_key, min_signers};
    auto share = sign(package, std::move(nonces.at(signer)), key);
    ASSERT_TRUE(share.has_value()) << share.error().display();
    EXPECT_EQ(util::to_hex(share->serialize()), o["sig_share"]);
    // sign takes the nonces as an rvalue and must zero them, so a kept SigningNonces cannot sign a
    // second time.
    EXPECT_TRUE(nonces.at(signer).hiding.is_zero()) << "nonces must be consumed";
    signature_shares.emplace(signer, *share);
  }

  auto signature = aggregate(package, signature_shares, public_package);
  ASSERT_TRUE(signature.has_value()) << signature.error().display();
  EXPECT_EQ(util::to_hex(signature->bytes), doc["final_output"]["sig"]);
}

// One vector set with small identifiers and one with big ones.
INSTANTIATE_TEST_SUITE_P(Published, SigningVectors,
                         ::testing::Values("frost-secp256k1-tr-vectors.json",
                                           "frost-secp256k1-tr-vectors-big-identifier.json"));

}  // namespace
}  // namespace selvane::frost
