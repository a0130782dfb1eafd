/*
 * Exercises the sealing layer around FROST DKG rounds one to three. In round one each member signs
 * its package together with an ephemeral key, bound to the session context and nonce. Once every
 * peer's package has opened, into_round_two gives per-peer directional keys and counters for
 * encrypting shares. When a member has both decrypted and sent to every peer, into_round_three
 * lets it sign its public key package and collect the peers' signatures into one Challenge. Each
 * step is refused with a named protocol error when a precondition is missing.
 */
#include <gtest/gtest.h>

#include "dkg/encryption.h"
#include "dkg_support.h"
#include "util/hex.h"

namespace selvane::dkg {
namespace {

using testing::Federation;

// The session context as bytes, shared by every sealing made in these tests.
const cbor::Bytes kContext(kSessionContext.begin(), kSessionContext.end());

std::string error_name(const DkgProtocolError& e) { return std::string(e.variant_name()); }

// Every member's round-one state with its sealed round-1 package.
struct RoundOne {
  // Index i of every vector belongs to member i. sealed holds the ephemeral public key and
  // signature that go with packages[i].
  Federation fed;
  std::vector<RoundOneSealing> sealings;
  std::vector<frost::dkg::Round1SecretPackage> secrets;
  std::vector<frost::dkg::Round1Package> packages;
  std::vector<std::pair<crypto::PublicKey, crypto::EcdsaSignature>> sealed;

  // Each member runs FROST part 1 with n signers and threshold 2, then seals its package. The
  // nonce lets a test build a second session that differs only in nonce.
  explicit RoundOne(std::uint16_t n, std::uint64_t nonce = 7) : fed(n) {
    for (std::uint16_t i = 0; i < n; ++i) {
      auto sealing = RoundOneSealing::create(kContext, nonce, fed.ids[i], fed.keys[i], fed.members);
      EXPECT_TRUE(sealing.has_value());
      sealings.push_back(std::move(*sealing));
      auto part1 = frost::dkg::part1(fed.ids[i], n, 2, frost::os_random());
      secrets.push_back(part1->first);
      packages.push_back(part1->second);
      sealed.push_back(*sealings.back().seal_package(packages.back()));
    }
  }

  SealResult<void> open(std::size_t at, std::size_t from) {
    return sealings[at].open_package(fed.ids[from], sealed[from].first, sealed[from].second, packages[from]);
  }

  // Every member opens every peer's package, which into_round_two requires.
  void open_all() {
    for (std::size_t at = 0; at < sealings.size(); ++at) {
      for (std::size_t from = 0; from < sealings.size(); ++from) {
        if (at == from) continue;
        ASSERT_TRUE(open(at, from).has_value());
      }
    }
  }
};

// Identifier 5 is not one of the two members, so set-up fails before anything is sealed.
TEST(Sealing, SetUpRefusesAStranger) {
  Federation fed(2);
  auto sealing = RoundOneSealing::create(kContext, 1, testing::member_id(5), fed.keys[0], fed.members);
  ASSERT_FALSE(sealing.has_value());
  EXPECT_EQ(error_name(sealing.error()), "SelfNotInFederation");
}

// The signature covers the ephemeral key, the package, the sender's identifier and the session
// context, so changing any of them fails verification. A sender outside the federation is refused
// as NotAFedMember.
TEST(Sealing, RoundOneOpensOnlyGenuinePackagesOfThisSession) {
  RoundOne r(3);
  RoundOne other_nonce(3, 8);
  const auto& [eph, sig] = r.sealed[1];
  const crypto::PublicKey stranger = crypto::SecretKey::random().public_key();
  frost::dkg::Round1Package altered = r.packages[1];
  altered.proof_of_knowledge.z += crypto::Scalar::one();

  // The same package signed in a session with another nonce, or another context.
  auto other_context = RoundOneSealing::create(cbor::Bytes{'x'}, 7, r.fed.ids[1], r.fed.keys[1], r.fed.members);
  auto signed_elsewhere = other_context->seal_package(r.packages[1]);

  const struct {
    const char* what;
    Identifier sender;
    crypto::PublicKey ephemeral;
    crypto::EcdsaSignature signature;
    frost::dkg::Round1Package package;
    const char* error;
  } cases[] = {
      {"altered ephemeral key", r.fed.ids[1], stranger, sig, r.packages[1], "SignatureVerificationFailed"},
      {"altered package", r.fed.ids[1], eph, sig, altered, "SignatureVerificationFailed"},
      {"other member's identifier", r.fed.ids[2], eph, sig, r.packages[1], "SignatureVerificationFailed"},
      {"other context", r.fed.ids[1], signed_elsewhere->first, signed_elsewhere->second, r.packages[1],
       "SignatureVerificationFailed"},
      {"not a member", testing::member_id(9), eph, sig, r.packages[1], "NotAFedMember"},
  };
  // Each forgery is offered to member 0 in place of member 1's genuine package.
  for (const auto& c : cases) {
    auto opened = r.sealings[0].open_package(c.sender, c.ephemeral, c.signature, c.package);
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(error_name(opened.error()), c.error) << c.what;
  }
  // A package of a session with another nonce does not open here.
  auto cross = r.sealings[0].open_package(r.fed.ids[1], other_nonce.sealed[1].first, other_nonce.sealed[1].second,
                                          other_nonce.packages[1]);
  // Only refusal is checked here, not which error.
  EXPECT_FALSE(cross.has_value());

  // Refusals changed nothing: the genuine package still opens.
  EXPECT_TRUE(r.open(0, 1).has_value());
}

// The sealing signature is flipped to its high-s twin, n - s, which the message reader accepts.
TEST(Sealing, HighSSignatureFailsVerification) {
  RoundOne r(2);
  const auto compact = r.sealed[1].second.compact();
  const auto order = *util::from_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  std::array<std::uint8_t, 64> high = compact;
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    const auto k = static_cast<std::size_t>(i);
    int d = order[k] - compact[32 + k] - borrow;
    borrow = d < 0;
    high[32 + k] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
  auto opened = r.sealings[0].open_package(r.fed.ids[1], r.sealed[1].first, *crypto::EcdsaSignature::from_compact(high),
                                           r.packages[1]);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(error_name(opened.error()), "SignatureVerificationFailed");
}

TEST(Sealing, WholeExchangeEndsInTheSameCommitment) {
  RoundOne r(3);
  // One package missing: no pairwise keys yet.
  ASSERT_TRUE(r.open(0, 1).has_value());
  // Only one of two peers' packages has opened, so no pairwise keys exist yet.
  auto early = r.sealings[0].into_round_two();
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(error_name(early.error()), "InsufficientSamples");
  r.open_all();

  std::vector<RoundTwoSealing> two;
  for (auto& s : r.sealings) two.push_back(*s.into_round_two());
  const Identifier A = r.fed.ids[0], B = r.fed.ids[1];
  const frost::dkg::Round2Package share{crypto::Scalar::from_u64(42)};

  // Counters count per peer; both directions agree on their keys.
  auto first = *two[0].encrypt_for(B, share);
  auto second = *two[0].encrypt_for(B, share);
  // Counters start at 0 and rise by one per message to the same peer. The same share sealed twice
  // therefore gives different ciphertexts.
  EXPECT_EQ(first.second, 0u);
  EXPECT_EQ(second.second, 1u);
  // A sealed share is 53 bytes, the package length Round2 carries in the message tests.
  EXPECT_EQ(first.first.size(), 53u);
  EXPECT_NE(first.first, second.first);
  auto back = *two[1].encrypt_for(A, share);
  EXPECT_EQ(back.second, 0u);
  EXPECT_NE(back.first, first.first) << "each direction has its own key";

  // Before B has encrypted anything, it cannot close round two.
  RoundTwoSealing b_fresh = *r.sealings[1].into_round_two();
  // A second round-two state built from the same round-one state decrypts A's message, since
  // decrypting needs no counter of its own.
  ASSERT_TRUE(b_fresh.decrypt_from(A, first.second, first.first).has_value());

  EXPECT_EQ(two[1].decrypt_from(A, 0, first.first)->signing_share, share.signing_share);
  EXPECT_EQ(two[1].decrypt_from(A, 1, second.first)->signing_share, share.signing_share);
  // Nothing records a delivery, so a repeated delivery decrypts again.
  EXPECT_TRUE(two[1].decrypt_from(A, 0, first.first).has_value()) << "a repeated delivery decrypts again";
  EXPECT_EQ(two[0].decrypt_from(B, 0, back.first)->signing_share, share.signing_share);

  cbor::Bytes altered = first.first;
  altered[0] ^= 1;
  // A wrong counter, a flipped byte, a text shorter than the 16-byte tag, or another pair's key
  // all fail decryption. Strangers and the member itself are refused as NotAFedMember.
  const struct {
    const char* what;
    Identifier sender;
    std::uint64_t counter;
    cbor::Bytes ciphertext;
    const char* error;
  } refusals[] = {
      {"altered counter", A, 1, first.first, "DecryptionFailed"},
      {"altered ciphertext", A, 0, altered, "DecryptionFailed"},
      {"shorter than the tag", A, 0, cbor::Bytes(15, 0), "DecryptionFailed"},
      {"not a member", testing::member_id(9), 0, first.first, "NotAFedMember"},
      {"under another pair's key", r.fed.ids[2], 0, first.first, "DecryptionFailed"},
      {"from itself", B, 0, first.first, "NotAFedMember"},
  };
  for (const auto& c : refusals) {
    auto opened = two[1].decrypt_from(c.sender, c.counter, c.ciphertext);
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(error_name(opened.error()), c.error) << c.what;
  }
  auto stranger = two[1].encrypt_for(testing::member_id(9), share);
  ASSERT_FALSE(stranger.has_value());
  EXPECT_EQ(error_name(stranger.error()), "NotAFedMember");

  // The real exchange of FROST part 2 and 3.
  std::vector<frost::dkg::Round2SecretPackage> secrets2;
  // outgoing[i] maps each recipient to the share member i computed for it in part 2.
  std::vector<std::map<Identifier, frost::dkg::Round2Package>> outgoing;
  std::vector<std::map<Identifier, frost::dkg::Round1Package>> round1_of_others(3);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      if (i != j) round1_of_others[i].emplace(r.fed.ids[j], r.packages[j]);
    }
    auto part2 = frost::dkg::part2(r.secrets[i], round1_of_others[i]);
    ASSERT_TRUE(part2.has_value());
    secrets2.push_back(part2->first);
    outgoing.push_back(part2->second);
  }
  // B before decrypting everything.
  std::vector<RoundTwoSealing> fresh;
  for (auto& s : r.sealings) fresh.push_back(*s.into_round_two());
  std::vector<std::map<Identifier, frost::dkg::Round2Package>> received(3);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      if (i == j) continue;
      // Each share is sealed by the sender's fresh state and opened by the recipient's.
      // received[j] is keyed by sender, as part 3 expects.
      auto [ciphertext, counter] = *fresh[i].encrypt_for(r.fed.ids[j], outgoing[i].at(r.fed.ids[j]));
      received[j].emplace(r.fed.ids[i], *fresh[j].decrypt_from(r.fed.ids[i], counter, ciphertext));
    }
  }
  // b_fresh decrypted a share but never encrypted one, so round three stays closed.
  EXPECT_FALSE(b_fresh.into_round_three().has_value()) << "decrypted everything but encrypted nothing";

  std::vector<RoundThreeSealing> three;
  std::vector<frost::PublicKeyPackage> public_packages;
  for (std::size_t i = 0; i < 3; ++i) {
    three.push_back(*fresh[i].into_round_three());
    auto part3 = frost::dkg::part3(secrets2[i], round1_of_others[i], received[i]);
    ASSERT_TRUE(part3.has_value());
    public_packages.push_back(part3->second);
  }
  // A member must sign its own package first, because that commitment is needed to build the
  // challenge.
  auto too_soon = three[0].verify_signature(B, crypto::ecdsa_sign({}, r.fed.keys[1]));
  ASSERT_FALSE(too_soon.has_value());
  EXPECT_EQ(error_name(too_soon.error()), "AwaitingChallengeGeneration");

  std::vector<crypto::EcdsaSignature> signatures;
  for (std::size_t i = 0; i < 3; ++i) signatures.push_back(*three[i].sign_public_key_package(public_packages[i]));
  // Signing its own package is not enough; the peers' signatures are still missing.
  EXPECT_EQ(error_name(three[0].final_commit().error()), "InsufficientSamples");
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      if (i == j) continue;
      ASSERT_TRUE(three[i].verify_signature(r.fed.ids[j], signatures[j]).has_value());
    }
  }
  // Member 2's signature presented as B's fails.
  auto wrong_signer = three[0].verify_signature(B, signatures[2]);
  ASSERT_FALSE(wrong_signer.has_value());
  EXPECT_EQ(error_name(wrong_signer.error()), "SignatureVerificationFailed");

  const Challenge commit = *three[0].final_commit();
  EXPECT_EQ(*three[1].final_commit(), commit);
  EXPECT_EQ(*three[2].final_commit(), commit);
  // final_commit can be taken only once; a second call finds nothing collected.
  auto again = three[0].final_commit();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(error_name(again.error()), "InsufficientSamples");
}

// The signatures cover the public key package, so two members who derived different packages
// refuse each other's signatures.
TEST(Sealing, ADifferentPublicKeyPackageIsRejectedInRoundThree) {
  RoundOne r(2);
  r.open_all();
  std::vector<RoundTwoSealing> two;
  for (auto& s : r.sealings) two.push_back(*s.into_round_two());
  for (std::size_t i = 0; i < 2; ++i) {
    auto [ciphertext, counter] = *two[i].encrypt_for(r.fed.ids[1 - i], {crypto::Scalar::one()});
    ASSERT_TRUE(two[1 - i].decrypt_from(r.fed.ids[i], counter, ciphertext).has_value());
  }
  RoundThreeSealing a = *two[0].into_round_three();
  RoundThreeSealing b = *two[1].into_round_three();
  // A package built by hand. theirs differs from it only in verifying_key.
  frost::PublicKeyPackage mine{{{r.fed.ids[0], crypto::Point::generator()}}, crypto::Point::generator()};
  frost::PublicKeyPackage theirs = mine;
  theirs.verifying_key = crypto::Point::generator() + crypto::Point::generator();
  (void)*a.sign_public_key_package(mine);
  const auto b_signature = *b.sign_public_key_package(theirs);
  auto verified = a.verify_signature(r.fed.ids[1], b_signature);
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(error_name(verified.error()), "SignatureVerificationFailed");
}

}  // namespace
}  // namespace selvane::dkg
