/*
 * Checks the error paths and byte forms of the FROST code: identifier parsing, the encodings of
 * commitments, shares and DKG packages, the refusals of sign, aggregate and the three DKG parts,
 * and the address tweak of the output key. Most tests feed a valid value, then one altered copy
 * per case, and compare the error's display text word for word, so changing a message string
 * breaks them. Signing and DKG cases build on a fixed polynomial or on fresh part1 runs from
 * os_random().
 */
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "frost/dkg.h"
#include "test_support.h"

namespace selvane::frost {
namespace {

using namespace testing;

TEST(Identifier, ParseAndDerive) {
  // Each case is a hex string and the exact error text expected, so one table covers acceptance,
  // the zero scalar, an out-of-range scalar and wrong lengths.
  struct Case {
    std::string hex;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {std::string(63, '0') + "1", nullptr},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", nullptr},
      {std::string(64, '0'), "Error in scalar Field."},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", "Malformed scalar encoding."},
      {std::string(60, '0') + "01", "Malformed identifier is unserializable."},
      {std::string(64, '0') + "01", "Malformed identifier is unserializable."},
  };
  // Accepted identifiers must serialize back to the same hex. The two 64-digit strings that differ
  // only in their last digit mark where scalar decoding starts to refuse. The 62- and 66-digit
  // strings fail on length before any scalar check.
  for (const auto& c : cases) {
    auto parsed = Identifier::parse(unhex(c.hex));
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed.has_value()) << c.hex;
      EXPECT_EQ(util::to_hex(parsed->serialize()), c.hex);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.hex;
      EXPECT_EQ(parsed.error().display(), c.error);
    }
  }
  // Member numbers hash to field over their two little-endian bytes under
  // "FROST-secp256k1-SHA256-TR-v1id" (values from an independent computation).
  EXPECT_EQ(Identifier::from_member_number(0)->display(),
            "acc59ff9284ccd31d00e7ba991fc60808e601a02804f063b5a1d85a11ad9f4e6");
  EXPECT_EQ(Identifier::from_member_number(1)->display(),
            "3427a076b0b9de1936d502abe9024b4b9a3bc70a10d018f9ee38ab9225f5725d");
  EXPECT_EQ(Identifier::from_member_number(300)->display(),
            "4886083b84564addbccd23db560009599ce8e8de4e91e3fb2e9f11466e4d05f6");
  // id(1) is built from a plain scalar, not hashed, so its debug text shows the padded value.
  EXPECT_EQ(id(1).debug(), "Identifier(\"" + std::string(63, '0') + "1\")");
  // Ordering follows the scalar value, not the hex text: "...2" sorts before "...a".
  EXPECT_LT(id(2), id(10));
}

TEST(Identifier, TemporariesHandOutCopies) {
  // A const lvalue hands out a reference to its stored bytes. A temporary hands out copies, so
  // nothing can point into an object that is about to die.
  static_assert(std::is_reference_v<decltype(std::declval<const Identifier&>().serialize())>);
  static_assert(!std::is_reference_v<decltype(std::declval<Identifier>().serialize())>);
  static_assert(!std::is_reference_v<decltype(std::declval<Identifier>().scalar())>);
  const auto& bytes = id(5).serialize();  // a copy whose life the reference extends
  EXPECT_EQ(bytes[31], 5);
}

TEST(ByteForms, CommitmentsElementsAndShares) {
  // Two distinct non-identity points, G and 2·G, so the decoded form can be told apart from a
  // swapped one.
  SigningCommitments c{crypto::Point::generator(), crypto::Point::base_mul(crypto::Scalar::from_u64(2))};
  auto bytes = *c.serialize();
  // The first five bytes are the header shared by every byte form in this file: the format version
  // byte, then four ciphersuite bytes.
  EXPECT_EQ(util::to_hex(std::span(bytes).first(5)), "00230f8ab3");
  EXPECT_EQ(*SigningCommitments::deserialize(bytes), c);

  auto with = [&](std::size_t index, std::uint8_t value) {
    auto copy = bytes;
    copy[index] = value;
    return copy;
  };
  // Byte 0 is the version and bytes 1 to 4 the ciphersuite, so each mutation reaches its own check
  // before any point is decoded.
  EXPECT_EQ(SigningCommitments::deserialize(with(0, 1)).error().display(), "wrong format version, only 0 supported");
  EXPECT_EQ(SigningCommitments::deserialize(with(4, 0)).error().display(), "wrong ciphersuite");
  // Byte 5 opens the first point. Replacing its leading byte makes the point undecodable, whatever
  // error that gives.
  EXPECT_FALSE(SigningCommitments::deserialize(with(5, 0x04)).has_value());
  EXPECT_FALSE(SigningCommitments::deserialize(std::span(bytes).first(70)).has_value());
  // A default SigningCommitments holds identity points, which have no encoding, so serializing it
  // fails rather than writing zeros.
  EXPECT_EQ(SigningCommitments{}.serialize().error().display(), "Error serializing value.");

  EXPECT_EQ(serialize_element(crypto::Point()).error().display(), "Error in elliptic curve Group.");
  // Thirty-two 0xff bytes lie above the group order, so the share is refused as malformed, not
  // reduced.
  EXPECT_EQ(SignatureShare::deserialize(unhex(std::string(64, 'f'))).error().display(),
            "Malformed scalar encoding.");
  // A one-byte input is too short for a 32-byte share.
  EXPECT_FALSE(SignatureShare::deserialize(unhex("01")).has_value());

  // Round-2 DKG package: 37 bytes; bytes after the share are ignored.
  dkg::Round2Package r2{crypto::Scalar::from_u64(9)};
  auto r2_bytes = r2.serialize();
  std::vector<std::uint8_t> longer(r2_bytes.begin(), r2_bytes.end());
  longer.push_back(0xaa);
  EXPECT_EQ(dkg::Round2Package::deserialize(longer)->signing_share, crypto::Scalar::from_u64(9));
  // One byte short of the 37 is refused, although extra bytes after the share are accepted.
  EXPECT_FALSE(dkg::Round2Package::deserialize(std::span(r2_bytes).first(36)).has_value());
}

TEST(ByteForms, PackagesRoundTrip) {
  auto part1 = dkg::part1(id(1), 3, 2, os_random());
  ASSERT_TRUE(part1.has_value());
  auto r1_bytes = *part1->second.serialize();
  // Header 5, commitment count 1, two 33-byte points (min_signers 2 gives two coefficients), a
  // proof length byte, then the 64-byte proof.
  EXPECT_EQ(r1_bytes.size(), 5u + 1 + 2 * 33 + 1 + 64);
  EXPECT_EQ(r1_bytes[5], 2);
  // The byte after the two points is the proof's length, 64.
  EXPECT_EQ(r1_bytes[5 + 1 + 66], 0x40);
  auto r1 = dkg::Round1Package::deserialize(r1_bytes);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->commitment, part1->second.commitment);
  EXPECT_TRUE(dkg::verify_proof_of_knowledge(id(1), *r1).has_value());
  // Unlike Round2Package, a trailing byte makes Round1Package decoding fail.
  r1_bytes.push_back(0);
  EXPECT_FALSE(dkg::Round1Package::deserialize(r1_bytes).has_value());
  dkg::Round1Package with_identity = part1->second;
  // An identity coefficient has no encoding, so serializing the whole package fails.
  with_identity.commitment[1] = crypto::Point();
  EXPECT_EQ(with_identity.serialize().error().display(), "Error serializing value.");

  PublicKeyPackage pub;
  pub.verifying_key = crypto::Point::generator();
  pub.verifying_shares.emplace(id(2), crypto::Point::base_mul(crypto::Scalar::from_u64(5)));
  pub.verifying_shares.emplace(id(1), crypto::Point::base_mul(crypto::Scalar::from_u64(7)));
  auto pub_bytes = *pub.serialize();
  // Header 5, count 1, per share a 32-byte identifier and a 33-byte point, then the 33-byte
  // verifying key: 5 + 1 + 130 + 33 = 169.
  EXPECT_EQ(pub_bytes.size(), 5u + 1 + 2 * (32 + 33) + 33);
  // id(1) comes first even though id(2) was inserted first: the shares are written in identifier
  // order.
  EXPECT_EQ(util::to_hex(std::span(pub_bytes).subspan(6, 32)), std::string(63, '0') + "1");
  auto back = PublicKeyPackage::deserialize(pub_bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->verifying_shares, pub.verifying_shares);
  EXPECT_EQ(back->verifying_key, pub.verifying_key);
  pub.verifying_key = crypto::Point();
  EXPECT_EQ(pub.serialize().error().display(), "Error serializing value.");
}

// Two members sign with threshold 2 from shares of a known polynomial.
struct Fixture {
  // Shares come from f(x) = a0 + a1·x with threshold 2, so any two members can sign for a0·G. For
  // example, member 1 holds 1234567 + 89 = 1234656.
  std::map<Identifier, KeyPackage> keys;
  PublicKeyPackage pub;
  Fixture() {
    crypto::Scalar a0 = crypto::Scalar::from_u64(1234567), a1 = crypto::Scalar::from_u64(89);
    pub.verifying_key = crypto::Point::base_mul(a0);
    for (std::uint16_t i = 1; i <= 3; ++i) {
      crypto::Scalar share = a0 + a1 * crypto::Scalar::from_u64(i);
      keys.emplace(id(i), KeyPackage{id(i), share, crypto::Point::base_mul(share), pub.verifying_key, 2});
      pub.verifying_shares.emplace(id(i), crypto::Point::base_mul(share));
    }
  }
};

TEST(Signing, RefusesBadPackages) {
  Fixture f;
  SigningNonces n1 = commit(f.keys.at(id(1)).signing_share, os_random());
  SigningNonces n2 = commit(f.keys.at(id(2)).signing_share, os_random());
  // Member 1 and member 2 commit; the message is the three bytes 1, 2, 3.
  SigningPackage package{{{id(1), n1.commitments}, {id(2), n2.commitments}}, {1, 2, 3}};

  struct Case {
    const char* name;
    SigningPackage package;
    const char* error;
  } cases[] = {
      {"too few signers", SigningPackage{{{id(1), n1.commitments}}, {1}}, "Incorrect number of commitments."},
      {"own commitments missing", SigningPackage{{{id(2), n2.commitments}, {id(3), n2.commitments}}, {1}},
       "The Signing Package must contain the participant's Commitment."},
      {"own commitments replaced", SigningPackage{{{id(1), n2.commitments}, {id(2), n2.commitments}}, {1}},
       "The participant's commitment is incorrect."},
      {"identity commitment", SigningPackage{{{id(1), n1.commitments}, {id(2), SigningCommitments{}}}, {1}},
       "Commitment equals the identity."},
  };
  for (auto& c : cases) {
    // Each case signs with its own copy of n1, so the check below sees that copy's nonces cleared
    // and later cases still get live nonces.
    SigningNonces copy = n1;
    auto share = sign(c.package, std::move(copy), f.keys.at(id(1)));
    ASSERT_FALSE(share.has_value()) << c.name;
    EXPECT_EQ(share.error().display(), c.error) << c.name;
    // sign takes the nonces by rvalue and zeroes them even when it refuses, so one nonce pair can
    // never feed two signatures.
    EXPECT_TRUE(copy.hiding.is_zero()) << "nonces are consumed even on failure: " << c.name;
  }

  // Explicit copies keep n1 and n2 intact for the aggregate calls that follow.
  auto s1 = sign(package, SigningNonces(n1), f.keys.at(id(1)));
  auto s2 = sign(package, SigningNonces(n2), f.keys.at(id(2)));
  ASSERT_TRUE(s1.has_value() && s2.has_value());
  EXPECT_TRUE(aggregate(package, {{id(1), *s1}, {id(2), *s2}}, f.pub).has_value());
  EXPECT_EQ(aggregate(package, {{id(1), *s1}}, f.pub).error().display(), "Incorrect number of shares.");
  // The share map must name exactly the package's signers; id(3) never committed, so it is refused
  // as unknown.
  EXPECT_EQ(aggregate(package, {{id(1), *s1}, {id(3), *s2}}, f.pub).error().display(), "Unknown identifier.");
  auto missing_share = f.pub;
  missing_share.verifying_shares.erase(id(2));
  // A signer absent from the public key package's verifying shares is refused the same way, before
  // any share is checked.
  EXPECT_EQ(aggregate(package, {{id(1), *s1}, {id(2), *s2}}, missing_share).error().display(),
            "Unknown identifier.");
  // A share made for another message does not verify.
  SigningPackage other = package;
  other.message = {9};
  auto bad = aggregate(other, {{id(1), *s1}, {id(2), *s2}}, f.pub);
  ASSERT_FALSE(bad.has_value());
  // Both shares were made over the old message, so checking them against the new one fails, and
  // the error carries the member whose share failed.
  EXPECT_TRUE(bad.error().is<frost_error::InvalidSignatureShare>());
  EXPECT_NE(bad.error().debug().find("InvalidSignatureShare { culprit: Identifier(\""), std::string::npos)
      << bad.error().debug();
}

// The tweak leaves the parity of P0 + t1·G alone: with an address for which
// that point has odd y, Q is that point plus t2·G, not its negation plus t2·G
// as a plain BIP 341 tweak of its x coordinate would give.
TEST(Tweak, OutputKeyKeepsIntermediateParity) {
  crypto::Point p = crypto::Point::base_mul(crypto::Scalar::from_u64(0xC0FFEE));
  // P0 is P or its negation, whichever has even y, as BIP 340 x-only keys require.
  crypto::Point p0 = p.conditional_negate(!p.has_even_y());
  int odd_cases = 0;
  for (std::uint8_t i = 0; i < 16; ++i) {
    EvmAddress address;
    address.bytes.fill(i);
    // t1 hashes x(P0) followed by the 20 address bytes with plain SHA-256, and the result is
    // reduced into a scalar.
    auto t1 = crypto::Scalar::reduce(crypto::Sha256().update(*p0.x_only()).update(address.bytes).finish());
    crypto::Point p1 = p0 + crypto::Point::base_mul(t1);
    auto t2 = crypto::Scalar::reduce(crypto::tagged_hash("TapTweak", *p1.x_only()));
    crypto::Point q = *tweaked_output_key(p, address);
    EXPECT_EQ(q, p1 + crypto::Point::base_mul(t2));
    EXPECT_EQ(q, *tweaked_output_key(-p, address)) << "P and -P give one key";
    if (!p1.has_even_y()) {
      ++odd_cases;
      // For odd y of P1, negating P1 first would give a different x, which proves the tweak keeps
      // P1 unnegated.
      EXPECT_NE(q.x_only(), (-p1 + crypto::Point::base_mul(t2)).x_only());
    }
  }
  // Sixteen addresses must include at least one where P1 has odd y, or the parity check above
  // never ran.
  EXPECT_GT(odd_cases, 0);
  // Without an address: the BIP 341 output key of x(P).
  auto t = crypto::Scalar::reduce(crypto::tagged_hash("TapTweak", *p.x_only()));
  EXPECT_EQ(*tweaked_output_key(p, std::nullopt), p0 + crypto::Point::base_mul(t));
  EXPECT_EQ(tweaked_output_key(crypto::Point(), std::nullopt).error().display(), "Error in elliptic curve Group.");
}

TEST(Dkg, RefusesBadInputs) {
  // Parameter checks run before any randomness is used: fewer than two members, or a threshold
  // below 2 or above the member count.
  EXPECT_EQ(dkg::part1(id(1), 1, 1, os_random()).error().display(), "max_signers must be at least 2");
  EXPECT_EQ(dkg::part1(id(1), 3, 4, os_random()).error().display(),
            "min_signers must be at least 2 and not larger than max_signers");
  EXPECT_EQ(dkg::part1(id(1), 3, 1, os_random()).error().display(),
            "min_signers must be at least 2 and not larger than max_signers");

  std::map<Identifier, dkg::Round1SecretPackage> secrets;
  std::map<Identifier, dkg::Round1Package> packages;
  for (std::uint16_t i = 1; i <= 3; ++i) {
    auto p = *dkg::part1(id(i), 3, 2, os_random());
    secrets.emplace(id(i), p.first);
    packages.emplace(id(i), p.second);
  }
  auto others = [&](std::uint16_t me) {
    auto copy = packages;
    copy.erase(id(me));
    return copy;
  };
  // part2 expects the packages of the other members only, so passing its own as well gives three
  // where two are wanted.
  EXPECT_EQ(dkg::part2(secrets.at(id(1)), packages).error().display(), "Incorrect number of packages.");
  auto swapped = others(1);
  // Each proof is bound to its sender's identifier, so swapping two valid proofs makes both
  // invalid.
  std::swap(swapped.at(id(2)).proof_of_knowledge, swapped.at(id(3)).proof_of_knowledge);
  auto bad_proof = dkg::part2(secrets.at(id(1)), swapped);
  ASSERT_FALSE(bad_proof.has_value());
  EXPECT_EQ(bad_proof.error().display(), "The proof of knowledge is not valid.");
  auto short_commitment = others(1);
  // Member 3's commitment now has one point where the threshold needs two.
  short_commitment.at(id(3)).commitment.pop_back();
  EXPECT_EQ(dkg::part2(secrets.at(id(1)), short_commitment).error().display(), "Incorrect number of commitments.");

  // A wrong share from member 3 is caught by member 1 in part3 and names member 3.
  auto r2_1 = *dkg::part2(secrets.at(id(1)), others(1));
  auto r2_2 = *dkg::part2(secrets.at(id(2)), others(2));
  auto r2_3 = *dkg::part2(secrets.at(id(3)), others(3));
  // Member 1's inbox holds the shares members 2 and 3 computed for it, keyed by sender.
  std::map<Identifier, dkg::Round2Package> inbox{{id(2), r2_2.second.at(id(1))}, {id(3), r2_3.second.at(id(1))}};
  EXPECT_TRUE(dkg::part3(r2_1.first, others(1), inbox).has_value());
  // Adding one to the share breaks its match with member 3's commitment, which part3 checks per
  // sender, so the error can name the culprit.
  inbox.at(id(3)).signing_share += crypto::Scalar::one();
  auto bad_share = dkg::part3(r2_1.first, others(1), inbox);
  ASSERT_FALSE(bad_share.has_value());
  EXPECT_EQ(bad_share.error().display(), "Invalid secret share.");
  EXPECT_EQ(*culprit(bad_share.error()), id(3));
  inbox.erase(id(3));
  // With only one share in the inbox, the count check refuses before any share is verified.
  EXPECT_EQ(dkg::part3(r2_1.first, others(1), inbox).error().display(), "Incorrect number of packages.");
}

}  // namespace
}  // namespace selvane::frost

namespace selvane::frost {
namespace {

// Every prefix and every single-byte change of valid byte forms is either
// refused or decoded; nothing reads past the input.
TEST(ByteForms, TruncatedAndMutatedInputs) {
  auto part1 = *dkg::part1(testing::id(1), 3, 2, os_random());
  std::vector<std::uint8_t> round1 = *part1.second.serialize();
  PublicKeyPackage pub{{{testing::id(1), crypto::Point::generator()}}, crypto::Point::generator()};
  std::vector<std::uint8_t> pub_bytes = *pub.serialize();
  // Both valid forms go to both decoders, so each decoder also meets the other's bytes, prefixes
  // and mutations.
  for (const auto& valid : {round1, pub_bytes}) {
    for (std::size_t len = 0; len < valid.size(); ++len) {
      std::span<const std::uint8_t> prefix(valid.data(), len);
      // Every strict prefix, including the empty one, must fail, since each form ends with a
      // required field.
      EXPECT_FALSE(dkg::Round1Package::deserialize(prefix).has_value());
      EXPECT_FALSE(PublicKeyPackage::deserialize(prefix).has_value());
    }
    for (std::size_t i = 0; i < valid.size(); ++i) {
      auto mutated = valid;
      // Flipping the top bit of each byte in turn. The results are ignored: only decoding without
      // reading past the buffer is checked.
      mutated[i] ^= 0x80;
      (void)dkg::Round1Package::deserialize(mutated);
      (void)PublicKeyPackage::deserialize(mutated);
    }
  }
  // A count far beyond the input is refused without allocating for it.
  std::vector<std::uint8_t> huge = {0x00, 0x23, 0x0f, 0x8a, 0xb3, 0xff, 0xff, 0xff, 0xff, 0x0f};
  // The header of the forms above, followed by a count that the remaining bytes cannot hold, must
  // be refused by both decoders.
  EXPECT_FALSE(dkg::Round1Package::deserialize(huge).has_value());
  EXPECT_FALSE(PublicKeyPackage::deserialize(huge).has_value());
}

}  // namespace
}  // namespace selvane::frost
