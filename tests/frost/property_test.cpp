/*
 * Runs a complete distributed key generation in memory for several thresholds, then has random
 * signer subsets make taproot-tweaked signatures that must verify under an output key computed
 * separately with libsecp256k1. run_dkg drives the three DKG parts in order and routes the round-1
 * broadcasts and round-2 packages between members. It also checks that every member ends with the
 * same group key and verifying shares. reference_output_key rebuilds the tweaked output key from
 * libsecp256k1 calls alone, so it can be compared byte for byte with tweaked_output_key. Each
 * signing round also corrupts one share to check that aggregation names the signer whose share is
 * bad.
 */
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "crypto/hash.h"
#include "frost/dkg.h"
#include "test_support.h"

namespace selvane::frost {
namespace {

using namespace testing;

// The result of one DKG run: each member's key package by identifier, and the public package all
// members agreed on, taken from the first member in identifier order.
struct Group {
  std::map<Identifier, KeyPackage> keys;
  PublicKeyPackage public_package;
};

// The whole DKG in process, every member with the operating system's randomness.
Group run_dkg(std::uint16_t min_signers, std::uint16_t max_signers) {
  // Round-1 secrets stay with their own member. The broadcast map is what each member publishes
  // and later receives from all the others.
  std::map<Identifier, dkg::Round1SecretPackage> secrets1;
  std::map<Identifier, dkg::Round1Package> broadcast;
  for (std::uint16_t n = 0; n < max_signers; ++n) {
    // Member numbers run 0..max_signers-1. The result is dereferenced unchecked, so
    // from_member_number must succeed for each of them.
    Identifier me = *Identifier::from_member_number(n);
    // part1 takes max_signers before min_signers, the reverse of run_dkg's own parameter order.
    auto part1 = dkg::part1(me, max_signers, min_signers, os_random());
    EXPECT_TRUE(part1.has_value());
    secrets1.emplace(me, part1->first);
    broadcast.emplace(me, part1->second);
  }
  // A member's view of round 1 leaves out its own package. It works on a copy so that broadcast
  // stays whole for the next member.
  auto others = [&](const Identifier& me) {
    auto copy = broadcast;
    copy.erase(me);
    return copy;
  };
  std::map<Identifier, dkg::Round2SecretPackage> secrets2;
  // inbox[to][from] holds the round-2 packages addressed to each recipient, keyed by sender. It
  // fills up as each sender runs part2, and is complete before any part3 starts.
  std::map<Identifier, std::map<Identifier, dkg::Round2Package>> inbox;
  for (const auto& [me, secret] : secrets1) {
    // part2 yields this member's round-2 secret state and one package for each other member.
    auto part2 = dkg::part2(secret, others(me));
    EXPECT_TRUE(part2.has_value());
    for (const auto& [to, package] : part2->second) {
      // Round-2 packages travel in their byte form.
      auto decoded = dkg::Round2Package::deserialize(package.serialize());
      // Going through serialize and deserialize tests the wire encoding as well as the protocol.
      EXPECT_TRUE(decoded.has_value());
      inbox[to].emplace(me, *decoded);
    }
    secrets2.emplace(me, part2->first);
  }
  Group group;
  // Part 3 runs only after every member's part 2, because each member's inbox must hold a package
  // from every other member.
  for (const auto& [me, secret] : secrets2) {
    // part3 takes the same round-1 view that part2 had, plus the packages sent to this member.
    auto part3 = dkg::part3(secret, others(me), inbox[me]);
    EXPECT_TRUE(part3.has_value()) << part3.error().display();
    group.keys.emplace(me, part3->first);
    // The first member in map order supplies the reference public package, and every later member
    // must match its group key and verifying shares.
    if (group.keys.size() == 1) {
      group.public_package = part3->second;
    } else {
      EXPECT_EQ(part3->second.verifying_key, group.public_package.verifying_key);
      EXPECT_EQ(part3->second.verifying_shares, group.public_package.verifying_shares);
    }
  }
  return group;
}

// One context, created on first use and kept for the life of the process. SECP256K1_CONTEXT_NONE
// is enough for parsing, tweaking and verifying.
const secp256k1_context* ctx() {
  static secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

// The gateway output key computed with libsecp256k1 alone: even-y group key,
// plus t1·G for the address (SHA-256 of x and the address), plus the TapTweak
// of that point's x, its parity left as it is.
secp256k1_xonly_pubkey reference_output_key(const crypto::Point& group_key,
                                            const std::optional<EvmAddress>& address) {
  // Parsing the compressed key and making it x-only drops the y parity, so x_bytes is the x
  // coordinate whatever the group key's parity.
  auto compressed = *group_key.compressed();
  secp256k1_pubkey p;
  EXPECT_EQ(secp256k1_ec_pubkey_parse(ctx(), &p, compressed.data(), 33), 1);
  secp256k1_xonly_pubkey x;
  EXPECT_EQ(secp256k1_xonly_pubkey_from_pubkey(ctx(), &x, nullptr, &p), 1);
  std::array<std::uint8_t, 32> x_bytes;
  EXPECT_EQ(secp256k1_xonly_pubkey_serialize(ctx(), x_bytes.data(), &x), 1);
  secp256k1_pubkey p1;
  // The 0x02 prefix lifts x back to the point with even y, and both tweaks are applied to that
  // point.
  std::array<std::uint8_t, 33> lifted{0x02};
  std::copy(x_bytes.begin(), x_bytes.end(), lifted.begin() + 1);
  EXPECT_EQ(secp256k1_ec_pubkey_parse(ctx(), &p1, lifted.data(), 33), 1);
  if (address) {
    // t1 commits to the 32-byte x coordinate and the 20-byte address, and tweak_add adds t1·G to
    // the even-y point.
    crypto::Digest t1 = crypto::Sha256().update(x_bytes).update(address->bytes).finish();
    EXPECT_EQ(secp256k1_ec_pubkey_tweak_add(ctx(), &p1, t1.data()), 1);
  }
  secp256k1_xonly_pubkey x1;
  // Parity is dropped here only to get the x coordinate for hashing. p1 keeps its real y, so the
  // TapTweak is added to the point as it is.
  EXPECT_EQ(secp256k1_xonly_pubkey_from_pubkey(ctx(), &x1, nullptr, &p1), 1);
  std::array<std::uint8_t, 32> x1_bytes;
  EXPECT_EQ(secp256k1_xonly_pubkey_serialize(ctx(), x1_bytes.data(), &x1), 1);
  // The BIP-340 tagged hash with the "TapTweak" tag over the tweaked point's x coordinate.
  crypto::Digest t2 = crypto::tagged_hash("TapTweak", x1_bytes);
  EXPECT_EQ(secp256k1_ec_pubkey_tweak_add(ctx(), &p1, t2.data()), 1);
  secp256k1_xonly_pubkey q;
  // The final key is x-only, the form secp256k1_schnorrsig_verify takes.
  EXPECT_EQ(secp256k1_xonly_pubkey_from_pubkey(ctx(), &q, nullptr, &p1), 1);
  return q;
}

// Test parameter: with {3, 5}, any 3 of 5 members can sign.
struct Threshold {
  std::uint16_t min_signers, max_signers;
};

class SignAndVerify : public ::testing::TestWithParam<Threshold> {};

// Random signer subsets sign random messages, with and without an EVM address;
// every signature verifies under the taproot output key with libsecp256k1.
TEST_P(SignAndVerify, SignaturesVerifyUnderOutputKey) {
  const auto [min_signers, max_signers] = GetParam();
  Group group = run_dkg(min_signers, max_signers);
  // Seeded from random_device, so each run picks different subsets and a failure may not repeat
  // with the same choices.
  std::mt19937 rng(std::random_device{}());
  std::vector<Identifier> members;
  for (const auto& [id, key] : group.keys) members.push_back(id);

  // Ten rounds. Odd rounds carry a random 20-byte address, so the tweak paths with and without an
  // address run five times each.
  for (int round = 0; round < 10; ++round) {
    std::optional<EvmAddress> address;
    if (round % 2 == 1) {
      address = EvmAddress{};
      RAND_bytes(address->bytes.data(), 20);
    }
    std::array<std::uint8_t, 32> message;
    RAND_bytes(message.data(), 32);
    std::shuffle(members.begin(), members.end(), rng);
    // count lies in [min_signers, max_signers]. With 3 of 5 it is 3, 4 or 5, taken from the front
    // of the shuffled members.
    std::size_t count = std::uniform_int_distribution<std::size_t>(min_signers, max_signers)(rng);
    std::vector<Identifier> signers(members.begin(), members.begin() + count);

    SigningPackage package;
    package.message.assign(message.begin(), message.end());
    std::map<Identifier, SigningNonces> nonces;
    for (const auto& s : signers) {
      // The nonces stay with their signer. Only the commitments go into the shared package.
      SigningNonces n = commit(group.keys.at(s).signing_share, os_random());
      // Commitments travel in their 71-byte form.
      auto decoded = SigningCommitments::deserialize(*n.commitments.serialize());
      ASSERT_TRUE(decoded.has_value());
      package.signing_commitments.emplace(s, *decoded);
      nonces.emplace(s, n);
    }
    std::map<Identifier, SignatureShare> shares;
    for (const auto& s : signers) {
      // The nonces are moved into sign_with_tweak, so each nonce pair serves one signature only.
      auto share = sign_with_tweak(package, std::move(nonces.at(s)), group.keys.at(s), address);
      ASSERT_TRUE(share.has_value()) << share.error().display();
      // Shares also go through their byte form. The deserialized value is dereferenced unchecked.
      shares.emplace(s, *SignatureShare::deserialize(share->serialize()));
    }
    auto signature = aggregate_with_tweak(package, shares, group.public_package, address);
    ASSERT_TRUE(signature.has_value()) << signature.error().display();

    // Our tweaked key must equal the reference key byte for byte before the signature is checked.
    secp256k1_xonly_pubkey q = reference_output_key(group.public_package.verifying_key, address);
    std::array<std::uint8_t, 32> q_bytes, ours = *tweaked_output_key(group.public_package.verifying_key, address)->x_only();
    secp256k1_xonly_pubkey_serialize(ctx(), q_bytes.data(), &q);
    EXPECT_EQ(q_bytes, ours);
    // The signature is verified under the reference key, so it does not depend on
    // tweaked_output_key.
    EXPECT_EQ(secp256k1_schnorrsig_verify(ctx(), signature->bytes.data(), message.data(), 32, &q), 1);

    // A corrupted share is caught and pinned on its signer.
    const Identifier& victim = signers[std::uniform_int_distribution<std::size_t>(0, count - 1)(rng)];
    auto corrupted = shares;
    // Adding one moves the share off its correct value, so the per-signer check in aggregation
    // must fail for it and no other.
    corrupted.at(victim).share += crypto::Scalar::one();
    auto failed = aggregate_with_tweak(package, corrupted, group.public_package, address);
    ASSERT_FALSE(failed.has_value());
    ASSERT_TRUE(failed.error().is<frost_error::InvalidSignatureShare>()) << failed.error().debug();
    // culprit extracts the identifier from the error, and it must be the corrupted signer.
    EXPECT_EQ(*culprit(failed.error()), victim);
    EXPECT_EQ(failed.error().display(), "Invalid signature share.");
  }
}

// The name generator turns {2, 3} into the test name suffix "2of3".
INSTANTIATE_TEST_SUITE_P(Thresholds, SignAndVerify,
                         ::testing::Values(Threshold{2, 3}, Threshold{3, 5}, Threshold{7, 10}),
                         [](const auto& info) {
                           return std::to_string(info.param.min_signers) + "of" +
                                  std::to_string(info.param.max_signers);
                         });

}  // namespace
}  // namespace selvane::frost
