#include <gtest/gtest.h>

#include <deque>

#include "frost/dkg.h"
#include "test_support.h"

namespace selvane::frost {
namespace {

using namespace testing;

// A random source that hands out the given 32-byte strings in order.
RandomSource scripted(std::deque<std::vector<std::uint8_t>> values) {
  auto queue = std::make_shared<std::deque<std::vector<std::uint8_t>>>(std::move(values));
  return [queue](std::span<std::uint8_t> out) {
    ASSERT_FALSE(queue->empty());
    ASSERT_EQ(queue->front().size(), out.size());
    std::copy(queue->front().begin(), queue->front().end(), out.begin());
    queue->pop_front();
  };
}

// The published DKG run of three members with threshold 2. The polynomial
// coefficients are given ("signing_key" is the constant term), the nonces of
// the proofs of knowledge are not: our own proofs are checked for validity,
// the published ones are verified by our verifier.
//
// The published key material went through one more step than ours: after
// part3 its group key, shares and verifying shares were moved by the plain
// BIP 341 taproot tweak (even-y key plus TapTweak, no script tree). Our DKG
// leaves the group key untweaked; the tweak is applied only when signing and
// deriving addresses. So the published "verifying_key", "signing_share" and
// "verifying_share" are compared with our packages after tweak() without an
// EVM address, and the untweaked values are checked for consistency.
TEST(DkgVectors, ReproducePublishedRun) {
  auto doc = load_vectors("frost-secp256k1-tr-vectors_dkg.json");
  const auto& in = doc["inputs"];
  const std::uint16_t max_signers = doc["config"]["MAX_PARTICIPANTS"];
  const std::uint16_t min_signers = doc["config"]["MIN_PARTICIPANTS"];

  std::map<Identifier, dkg::Round1SecretPackage> round1_secrets;
  std::map<Identifier, dkg::Round1Package> published_round1;
  for (std::uint16_t i = 1; i <= max_signers; ++i) {
    const auto& m = in[std::to_string(i)];
    Identifier me = id(m["identifier"]);
    std::vector<std::uint8_t> nonce(32, 0x11);
    auto part1 = dkg::part1(me, max_signers, min_signers,
                            scripted({unhex(m["signing_key"]), unhex(m["coefficient"]), nonce}));
    ASSERT_TRUE(part1.has_value()) << part1.error().display();
    auto& [secret, package] = *part1;
    ASSERT_EQ(package.commitment.size(), m["vss_commitments"].size());
    for (std::size_t k = 0; k < package.commitment.size(); ++k) {
      EXPECT_EQ(hex(package.commitment[k]), m["vss_commitments"][k]);
    }
    EXPECT_TRUE(dkg::verify_proof_of_knowledge(me, package).has_value());

    auto proof = dkg::ProofOfKnowledge::deserialize(unhex(m["proof_of_knowledge"]));
    ASSERT_TRUE(proof.has_value());
    dkg::Round1Package published{package.commitment, *proof};
    EXPECT_TRUE(dkg::verify_proof_of_knowledge(me, published).has_value()) << "member " << i;
    EXPECT_EQ(util::to_hex(*published.proof_of_knowledge.serialize()), m["proof_of_knowledge"]);
    // The proof is bound to its member: under another identifier it fails and names that one.
    auto other = dkg::verify_proof_of_knowledge(id(i % max_signers + 1), published);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(*culprit(other.error()), id(i % max_signers + 1));

    round1_secrets.emplace(me, secret);
    published_round1.emplace(me, published);
  }

  // Members are keyed by their number in the published file.
  auto member = [&](const Identifier& who) -> const nlohmann::json& {
    return in[std::to_string(who.serialize()[31])];
  };
  auto others = [&](const Identifier& me) {
    auto copy = published_round1;
    copy.erase(me);
    return copy;
  };

  std::map<Identifier, dkg::Round2SecretPackage> round2_secrets;
  std::map<Identifier, std::map<Identifier, dkg::Round2Package>> inbox;  // recipient -> sender -> package
  for (const auto& [me, secret] : round1_secrets) {
    auto part2 = dkg::part2(secret, others(me));
    ASSERT_TRUE(part2.has_value()) << part2.error().display();
    for (const auto& [to, package] : part2->second) {
      // The published "signing_shares" of a member are the shares it received.
      const auto& expected = member(to)["signing_shares"][std::to_string(me.serialize()[31])];
      EXPECT_EQ(util::to_hex(package.serialize()).substr(10), expected);
      inbox[to].emplace(me, package);
    }
    round2_secrets.emplace(me, part2->first);
  }

  std::optional<PublicKeyPackage> first_public;
  for (const auto& [me, secret] : round2_secrets) {
    auto part3 = dkg::part3(secret, others(me), inbox[me]);
    ASSERT_TRUE(part3.has_value()) << part3.error().display();
    const auto& [key, pub] = *part3;
    const auto& m = member(me);
    EXPECT_EQ(key.verifying_share, crypto::Point::base_mul(key.signing_share));
    EXPECT_EQ(pub.verifying_shares.at(me), key.verifying_share);
    EXPECT_EQ(key.min_signers, min_signers);

    auto tweaked_key = tweak(key, std::nullopt);
    ASSERT_TRUE(tweaked_key.has_value());
    EXPECT_EQ(hex(tweaked_key->signing_share), m["signing_share"]);
    EXPECT_EQ(hex(tweaked_key->verifying_share), m["verifying_share"]);
    EXPECT_EQ(hex(tweaked_key->verifying_key), in["verifying_key"]);
    auto tweaked_pub = tweak(pub, std::nullopt);
    ASSERT_TRUE(tweaked_pub.has_value());
    EXPECT_EQ(hex(tweaked_pub->verifying_key), in["verifying_key"]);
    EXPECT_EQ(hex(tweaked_pub->verifying_shares.at(me)), m["verifying_share"]);

    if (first_public) {
      EXPECT_EQ(pub.verifying_key, first_public->verifying_key);
      EXPECT_EQ(pub.verifying_shares, first_public->verifying_shares);
    } else {
      first_public = pub;
    }
  }
}

}  // namespace
}  // namespace selvane::frost
