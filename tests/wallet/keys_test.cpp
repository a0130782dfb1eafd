/*
 * Tests that a group public key point becomes secp256k1 keys and taproot outputs. The gateway key
 * is the even-y form of the point, tweaked first by a SHA-256 of its x-coordinate and an EVM
 * address, then by the TapTweak hash of that intermediate point. key_side recomputes this with
 * scalars, and the tests check it against the library result and a BIP 340 signature. The rest
 * checks the identity point's error values and texts, that plain conversion keeps the compressed
 * encoding, and taproot output keys and addresses against the BIP 341 wallet vectors and each
 * network's prefix.
 */
#include "wallet/keys.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <sstream>

#include "bitcoin/taproot.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "crypto/scalar.h"
#include "frost/frost.h"
#include "util/hex.h"

namespace selvane::wallet {
namespace {

using crypto::Point;
using crypto::Scalar;

// value() makes a malformed hex string throw instead of quietly giving empty bytes.
std::vector<std::uint8_t> hex(std::string_view text) { return util::from_hex(text).value(); }

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  const auto bytes = hex(text);
  std::array<std::uint8_t, N> out{};
  // A length mismatch records a failure but does not stop the test, so the copy below is bounded
  // by min.
  EXPECT_EQ(bytes.size(), N);
  // A short input leaves a zero tail and a long one is truncated, so the array is never overrun.
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

nlohmann::json bip341_vectors() {
  // Reads the whole file into a string; a missing file leaves it empty, and parsing an empty
  // string throws.
  std::ifstream in(std::string(SELVANE_VECTORS_DIR) + "/bip341-wallet-test-vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

crypto::PublicKey even_key(std::string_view x_hex) {
  auto x = crypto::XOnlyPublicKey::parse(hex(x_hex));
  EXPECT_TRUE(x);
  // An x-only key stands for the even-y point (BIP 340), so the vector keys are lifted with even
  // parity.
  return crypto::PublicKey::from_x_only(*x, crypto::Parity::Even);
}

Point to_point(const crypto::PublicKey& key) { return *Point::parse(key.serialize()); }

std::array<std::uint8_t, 32> x_of(const Point& p) { return *p.x_only(); }

util::EvmAddress address(std::uint32_t seed) {
  util::EvmAddress a;
  // Byte i is seed*31+i mod 256: seed 2 gives 62, 63, 64, and so on. Different small seeds give
  // different addresses, which the i+100 check relies on.
  for (std::size_t i = 0; i < a.bytes.size(); ++i) a.bytes[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return a;
}

// The two tweaks of the gateway key, computed on the secret-key side with the
// scalar type: q = d0 + t1 + t2, where d0·G = P0 = even(P).
struct KeySide {
  // t1 is the address tweak, t2 the TapTweak, q the final secret, and p1 = (d0+t1)·G the
  // intermediate point.
  Scalar t1, t2, q;
  Point p1;
};
KeySide key_side(const Scalar& d, const util::EvmAddress& a) {
  const Point p = Point::base_mul(d);
  // d0·G always has even y and the same x as d·G, so d and -d give the same gateway key.
  const Scalar d0 = d.conditional_negate(!p.has_even_y());
  crypto::Sha256 h;
  // The x-coordinate is hashed before the 20 address bytes; swapping them changes t1.
  h.update(x_of(p)).update(a.bytes);
  KeySide k;
  k.t1 = Scalar::reduce(h.finish());
  k.p1 = Point::base_mul(d0 + k.t1);
  // t2 comes from x(p1) only, and k.q adds it to d0+t1 without negating for an odd p1. The second
  // test checks this.
  k.t2 = Scalar::reduce(crypto::tagged_hash("TapTweak", x_of(k.p1)));
  k.q = d0 + k.t1 + k.t2;
  return k;
}

Scalar fixed_scalar(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  // Bytes seed+7i wrap mod 256 and are reduced mod the group order, so every run gets the same
  // keys.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return Scalar::reduce(bytes);
}

TEST(GatewayKey, IsTheGroupKeyTweakedByTheAddressThenByTapTweak) {
  for (std::uint8_t seed : {1, 2, 3, 4, 5, 6}) {
    const Scalar d = fixed_scalar(seed);
    const Point p = Point::base_mul(d);
    SCOPED_TRACE(util::to_hex(*p.compressed()));
    for (std::uint32_t i = 0; i < 4; ++i) {
      const auto a = address(i);
      auto gateway = verifying_key_to_secp_pk(p, a);
      ASSERT_TRUE(gateway);
      const KeySide k = key_side(d, a);
      // Comparing compressed forms checks both the x-coordinate and the y parity of Q.
      EXPECT_EQ(util::to_hex(gateway->serialize()), util::to_hex(*Point::base_mul(k.q).compressed()));

      // Whoever holds the group key can spend what was paid to the gateway
      // address: a BIP 340 signature with q verifies under x(Q).
      auto q_key = crypto::SecretKey::from_bytes(k.q.to_bytes());
      ASSERT_TRUE(q_key);
      const std::array<std::uint8_t, 32> message{static_cast<std::uint8_t>(i)};
      // BIP 340 signing negates an odd-y secret internally, so the signature verifies under x(Q)
      // whatever Q's parity.
      const auto signature = crypto::schnorr_sign(message, *q_key, std::array<std::uint8_t, 32>{});
      EXPECT_TRUE(crypto::schnorr_verify(signature, message, gateway->x_only().first));

      // Same inputs, same key; the negated group key (same x) too.
      EXPECT_EQ(*verifying_key_to_secp_pk(p, a), *gateway);
      // -p shares p's x and key_side normalises to even y, so the negated point must give the same
      // key.
      EXPECT_EQ(*verifying_key_to_secp_pk(-p, a), *gateway);
      EXPECT_FALSE(*verifying_key_to_secp_pk(p, address(i + 100)) == *gateway);
    }
  }
}

TEST(GatewayKey, OddIntermediatePointIsNotRenormalised) {
  const Scalar d = fixed_scalar(9);
  const Point p = Point::base_mul(d);
  bool seen_odd = false, seen_even = false;
  // Stops as soon as both parities of p1 have been seen, trying at most 64 addresses.
  for (std::uint32_t i = 0; i < 64 && !(seen_odd && seen_even); ++i) {
    const auto a = address(i);
    const KeySide k = key_side(d, a);
    const auto gateway = verifying_key_to_secp_pk(p, a);
    ASSERT_TRUE(gateway);
    const Point q = to_point(*gateway);
    EXPECT_EQ(q, k.p1 + Point::base_mul(k.t2));
    // What a BIP 341 tweak of the internal key x(P1) would give.
    auto internal = crypto::XOnlyPublicKey::parse(x_of(k.p1));
    ASSERT_TRUE(internal);
    // tweak_add on an x-only key starts from the even-y lift of x(p1), as BIP 341 does.
    const auto bip341 = internal->tweak_add(k.t2.to_bytes());
    ASSERT_TRUE(bip341);
    if (k.p1.has_even_y()) {
      seen_even = true;
      EXPECT_EQ(bip341->first, gateway->x_only().first);
    } else {
      seen_odd = true;
      // For an odd p1, BIP 341 would tweak -p1. The gateway keeps p1, so the two x-coordinates
      // differ.
      EXPECT_FALSE(q == -k.p1 + Point::base_mul(k.t2));
      EXPECT_FALSE(bip341->first == gateway->x_only().first);
    }
  }
  // Both branches must run, or the test would check only one parity.
  EXPECT_TRUE(seen_odd);
  EXPECT_TRUE(seen_even);
}

TEST(GatewayKey, AddressTextFormDoesNotMatter) {
  const Point p = Point::base_mul(fixed_scalar(11));
  auto lower = util::parse_eth_address("52908400098527886e0f7030069857d2e4169ee7");
  auto mixed = util::parse_eth_address("0x0x52908400098527886E0F7030069857D2E4169EE7");
  ASSERT_TRUE(lower);
  ASSERT_TRUE(mixed);
  // Both text forms must parse to the same bytes, and so to the same gateway key.
  EXPECT_EQ(*verifying_key_to_secp_pk(p, *lower), *verifying_key_to_secp_pk(p, *mixed));
}

TEST(KeyConversion, IdentityIsAGroupError) {
  auto converted = frost_to_secp_pk(Point::identity());
  // The identity has no compressed encoding, so conversion fails with a frost group error that
  // keeps its cause.
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().display(), "Frost error: Error in elliptic curve Group.");
  EXPECT_EQ(converted.error().debug(), "FrostError(GroupError)");
  ASSERT_NE(converted.error().cause(), nullptr);
  EXPECT_EQ(converted.error().cause()->display(), "Error in elliptic curve Group.");

  auto gateway = verifying_key_to_secp_pk(Point::identity(), address(0));
  ASSERT_FALSE(gateway);
  // The address tweak never starts; the gateway conversion fails with the same variant.
  EXPECT_TRUE(gateway.error().is<key_conversion_error::FrostError>());
}

TEST(KeyConversion, PointsKeepTheirCompressedForm) {
  for (int i = 0; i < 8; ++i) {
    // Eight random scalars; a random reduced scalar is almost surely nonzero, so each point is a
    // valid key.
    const Point p = Point::base_mul(Scalar::reduce(crypto::random_array<32>()));
    auto key = frost_to_secp_pk(p);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->serialize(), *p.compressed());
  }
}

TEST(KeyConversion, ErrorTexts) {
  struct Case {
    KeyConversionError error;
    std::string display, debug;
    bool has_cause;
  };
  const Case cases[] = {
      {key_conversion_error::FailedToConvertToSecpPk{crypto::secp_error::InvalidPublicKey{}},
       "Failed to convert to secp pk: malformed public key", "FailedToConvertToSecpPk(InvalidPublicKey)",
       false},
      {key_conversion_error::FrostError{frost::frost_error::GroupError{}},
       "Frost error: Error in elliptic curve Group.", "FrostError(GroupError)", true},
      {key_conversion_error::FailedToConvertToFrostPk{frost::frost_error::MalformedElement{}},
       "Failed to convert to secp pk: Malformed group element encoding.",
       "FailedToConvertToFrostPk(MalformedElement)", false},
  };
  // Of the three variants, only FrostError exposes a cause.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.cause() != nullptr, c.has_cause);
  }
}

TEST(Taproot, OutputKeysAndAddressesOfTheBip341Vectors) {
  const auto json = bip341_vectors();
  int keyed = 0, addressed = 0;
  // Each vector's address is built from its tweaked key. Only vectors without a script tree are
  // used to check taproot_output_key.
  for (const auto& v : json.at("scriptPubKey")) {
    const auto tweaked = v["intermediary"]["tweakedPubkey"].get<std::string>();
    // The address carries the key it is given, untouched.
    EXPECT_EQ(taproot_address(even_key(tweaked), bitcoin::Network::Bitcoin),
              v["expected"]["bip350Address"].get<std::string>());
    ++addressed;
    if (!v["given"]["scriptTree"].is_null()) continue;
    const auto internal = v["given"]["internalPubkey"].get<std::string>();
    for (auto parity : {crypto::Parity::Even, crypto::Parity::Odd}) {
      // taproot_output_key must use only x, so both parities of the internal key give the vector's
      // script.
      const auto key = crypto::PublicKey::from_x_only(*crypto::XOnlyPublicKey::parse(hex(internal)), parity);
      EXPECT_EQ(util::to_hex(taproot_output_key(key).bytes()),
                v["expected"]["scriptPubKey"].get<std::string>());
    }
    ++keyed;
  }
  // The vector file has seven scriptPubKey cases, and one of them has no script tree.
  EXPECT_EQ(addressed, 7);
  EXPECT_EQ(keyed, 1);
}

TEST(Taproot, OwnScriptMatchesTheUntweakedSigningKey) {
  for (std::uint8_t seed : {21, 22, 23, 24}) {
    const Point p = Point::base_mul(fixed_scalar(seed));
    const auto key = *frost_to_secp_pk(p);
    const auto script = taproot_output_key(key);
    // A key and its negation share x, so they share an output script.
    EXPECT_EQ(script, taproot_output_key(*frost_to_secp_pk(-p)));
    // Signing without an address signs for this very key.
    const auto q = frost::tweaked_output_key(p, std::nullopt);
    ASSERT_TRUE(q);
    EXPECT_EQ(script, bitcoin::Script::p2tr(x_of(*q)));
    EXPECT_EQ(script, *bitcoin::p2tr_script_for_internal_key(x_of(p)));
  }
}

TEST(Taproot, AddressPrefixesFollowTheNetwork) {
  const auto gateway = *verifying_key_to_secp_pk(Point::base_mul(fixed_scalar(31)), address(1));
  const auto x = gateway.x_only().first.serialize();
  struct Case {
    bitcoin::Network network;
    std::string prefix;
  };
  const Case cases[] = {{bitcoin::Network::Bitcoin, "bc1p"},
                        {bitcoin::Network::Testnet, "tb1p"},
                        {bitcoin::Network::Testnet4, "tb1p"},
                        {bitcoin::Network::Signet, "tb1p"},
                        {bitcoin::Network::Regtest, "bcrt1p"}};
  for (const auto& c : cases) {
    // Each network's address must start with its prefix and decode back to the P2TR script of
    // x(Q).
    const auto text = taproot_address(gateway, c.network);
    SCOPED_TRACE(text);
    EXPECT_TRUE(text.starts_with(c.prefix));
    auto decoded = bitcoin::decode_segwit_address(text, c.network);
    ASSERT_TRUE(decoded);
    // The gateway address and the P2TR script of x(Q) are the same output.
    EXPECT_EQ(decoded->script_pubkey(), bitcoin::Script::p2tr(x));
  }
}

}  // namespace
}  // namespace selvane::wallet
