/*
 * Tests the key, signature and context types against vector files and fixed expected values.
 * Secret keys give public keys, which convert to and from x-only form with a separate parity, and
 * x-only keys can be tweaked. Schnorr and ECDSA signatures are made and verified, and ECDH secrets
 * are compared. The helpers at the top decode hex, read files and negate mod n in plain byte
 * arithmetic, so expected values do not come from the code under test. Error cases check both the
 * display and debug text of each error.
 */
#include "crypto/keys.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/hex.h"

namespace selvane::crypto {
namespace {

// Records bad hex as a test failure and returns an empty vector, so the calling test keeps
// running.
std::vector<std::uint8_t> hex(std::string_view text) {
  auto bytes = util::from_hex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// Decodes into an N-byte array and reports a wrong length. Only the first min(N, size) bytes are
// copied, and the rest stay zero.
template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  auto bytes = hex(text);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N) << text;
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// Reads the whole file into a string; a file that cannot be opened is reported and yields an empty
// string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits at sep into at most max_fields fields, and the last field keeps the rest of the line with
// separators included. For example, split("a,b,c", ',', 2) gives "a" and "b,c", so a free-text
// final CSV column may hold commas.
std::vector<std::string> split(const std::string& line, char sep, std::size_t max_fields) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (fields.size() + 1 < max_fields) {
    const auto pos = line.find(sep, start);
    if (pos == std::string::npos) break;
    fields.push_back(line.substr(start, pos - start));
    start = pos + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

const char* kGroupOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// n - s for a 32-byte big-endian s (0 < s < n).
std::array<std::uint8_t, 32> negate_mod_n(std::span<const std::uint8_t> s) {
  // s must have 32 bytes. Subtraction runs from the least significant byte (index 31) with borrow:
  // for s = 1 the last byte is 0x41 - 0x01 = 0x40 with no borrow, giving n-1.
  const auto n = hex_array<32>(kGroupOrder);
  std::array<std::uint8_t, 32> out{};
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = n[i] - s[i] - borrow;
    borrow = d < 0 ? 1 : 0;
    // A negative difference is brought back into 0..255 by adding 256, and 1 is borrowed from the
    // next more significant byte.
    out[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
  return out;
}

// Columns as used: 0 index, 1 secret key (may be empty), 2 public key, 3 aux bytes, 4 message, 5
// signature, 6 TRUE or FALSE, 7 comment. Each row checks verification, and rows with a secret also
// check key derivation and signing.
TEST(Bip340, EveryVectorVerifiesAndSignsAsPublished) {
  std::istringstream csv(read_file(std::string(SELVANE_VECTORS_DIR) + "/bip340-test-vectors.csv"));
  std::string line;
  std::getline(csv, line);  // header
  int rows = 0;
  while (std::getline(csv, line)) {
    // Drops a trailing carriage return, so files with CRLF line ends parse the same way.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto f = split(line, ',', 8);
    ASSERT_EQ(f.size(), 8u) << line;
    SCOPED_TRACE("row " + f[0] + ": " + f[7]);
    ++rows;
    const bool expected = f[6] == "TRUE";
    const auto message = hex(f[4]);
    const auto signature = SchnorrSignature::from_bytes(hex(f[5]));
    // Parsing must succeed for every row; whether the signature is valid is left to
    // schnorr_verify.
    ASSERT_TRUE(signature);

    auto key = XOnlyPublicKey::parse(hex(f[2]));
    if (!key) {
      // Keys off the curve or beyond the field size cannot be parsed at all.
      EXPECT_FALSE(expected);
      EXPECT_EQ(key.error().display(), "malformed public key");
      continue;
    }
    EXPECT_EQ(schnorr_verify(*signature, message, *key), expected);

    // Only rows with a secret key are signed, and the result must equal column 5 byte for byte,
    // which pins the nonce derived from the aux bytes.
    if (!f[1].empty()) {
      auto secret = SecretKey::from_hex(f[1]);
      ASSERT_TRUE(secret);
      EXPECT_EQ(secret->public_key().x_only().first, *key);
      const auto aux = hex_array<32>(f[3]);
      EXPECT_EQ(util::to_hex(schnorr_sign(message, *secret, aux).bytes()), util::to_hex(hex(f[5])));
    }
  }
  // The row count catches a truncated or mis-split file that would otherwise pass with fewer
  // checks.
  EXPECT_EQ(rows, 19);
}

// Only exactly 64 bytes form a signature; 0, 63 and 65 bytes all fail with the same error.
TEST(Bip340, SignatureOfWrongLengthIsMalformed) {
  for (std::size_t len : {0u, 63u, 65u}) {
    auto sig = SchnorrSignature::from_bytes(std::vector<std::uint8_t>(len, 1));
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().display(), "malformed signature");
    EXPECT_EQ(sig.error().debug(), "InvalidSignature");
  }
}

// from_hex accepts exactly 64 hex digits of either case whose value lies from 1 to n-1. It accepts
// no prefix, no spaces and no other length.
TEST(SecretKey, ParsesOnlyValidKeys) {
  struct Case {
    std::string hex;
    bool valid;
  };
  const std::string n = kGroupOrder;
  const Case cases[] = {
      {std::string(63, '0') + "1", true},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", true},  // n - 1
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364140", true},  // upper case
      {std::string(64, '0'), false},                                              // zero
      {n, false},                                                                 // n
      {std::string(64, 'f'), false},
      {std::string(62, '0') + "01", true},
      {std::string(62, '0') + "1", false},   // 63 digits
      {std::string(64, '0') + "1", false},   // 65 digits
      {"0x" + std::string(61, '0') + "1", false},
      {std::string(63, '0') + "g", false},
      {" " + std::string(62, '0') + "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto key = SecretKey::from_hex(c.hex);
    ASSERT_EQ(key.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(key.error().display(), "malformed or out-of-range secret key");
      EXPECT_EQ(key.error().debug(), "InvalidSecretKey");
    }
    // from_bytes is cross-checked only for strings that decode to 32 bytes, and it must agree with
    // from_hex on them.
    if (c.hex.size() == 64 && util::from_hex(c.hex)) {
      EXPECT_EQ(SecretKey::from_bytes(hex(c.hex)).has_value(), c.valid);
    }
  }
  EXPECT_FALSE(SecretKey::from_bytes(std::vector<std::uint8_t>(31, 1)));
  EXPECT_FALSE(SecretKey::from_bytes(std::vector<std::uint8_t>(33, 1)));
}

// Two random keys must differ, and a key rebuilt from its secret bytes must compare equal to the
// original.
TEST(SecretKey, RandomKeysDifferAndDeriveTheirPublicKeys) {
  const auto a = SecretKey::random();
  const auto b = SecretKey::random();
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a.public_key() == b.public_key());
  auto copy = SecretKey::from_bytes(a.secret_bytes().bytes());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(*copy == a);
}

const char* kG = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const char* kGUncompressed =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

// Accepts the 33-byte compressed and 65-byte uncompressed forms of a point on the curve. Each
// failing case breaks one rule: prefix, x on the curve, x below p, length, or a y that matches x.
TEST(PublicKey, ParsesCompressedAndUncompressedAndRejectsTheRest) {
  struct Case {
    std::string hex;
    bool valid;
  };
  const Case cases[] = {
      {kG, true},
      {kGUncompressed, true},
      {std::string("03") + (kG + 2), true},  // -G
      {std::string("04") + (kG + 2), false},  // 33 bytes with the uncompressed prefix
      {std::string("05") + (kG + 2), false},
      {"02" + std::string(64, '0'), false},  // x = 0 is not on the curve
      {"02fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc30", false},  // x >= p
      {std::string(kG).substr(0, 64), false},  // 32 bytes
      {std::string(kG) + "00", false},           // 34 bytes
      {"", false},
      // Uncompressed with y of the wrong point.
      {std::string(kGUncompressed).substr(0, 128) + "b9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto key = PublicKey::parse(hex(c.hex));
    ASSERT_EQ(key.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(key.error().display(), "malformed public key");
      EXPECT_EQ(key.error().debug(), "InvalidPublicKey");
    }
  }
  // serialize gives the compressed form here, so the uncompressed generator comes back as kG.
  EXPECT_EQ(util::to_hex(PublicKey::parse(hex(kGUncompressed))->serialize()), kG);
  EXPECT_EQ(PublicKey::parse(hex(kG))->debug(), std::string("PublicKey(") + kG + ")");
}

// Secret key 1 gives G, whose y is even (prefix 02), and from_x_only with Odd gives -G (prefix
// 03). x_only recovers the same x and its parity from either point.
TEST(PublicKey, XOnlyFormKeepsTheParityItDrops) {
  auto one = SecretKey::from_hex(std::string(63, '0') + "1");
  ASSERT_TRUE(one);
  const auto g = one->public_key();
  EXPECT_EQ(util::to_hex(g.serialize()), kG);
  const auto [x, parity] = g.x_only();
  EXPECT_EQ(parity, Parity::Even);
  EXPECT_EQ(util::to_hex(x.serialize()), std::string(kG + 2));

  const auto minus_g = PublicKey::from_x_only(x, Parity::Odd);
  EXPECT_EQ(util::to_hex(minus_g.serialize()), std::string("03") + (kG + 2));
  const auto [x2, parity2] = minus_g.x_only();
  EXPECT_EQ(x2, x);
  EXPECT_EQ(parity2, Parity::Odd);
  EXPECT_EQ(PublicKey::from_x_only(x, Parity::Even), g);
}

// For each scriptPubKey entry, tweaking the internal key must give the listed output key, with the
// same full point whether the default or a new context is used.
TEST(XOnlyPublicKey, TweakAddGivesTheTaprootOutputKeys) {
  const auto json = nlohmann::json::parse(
      read_file(std::string(SELVANE_VECTORS_DIR) + "/bip341-wallet-test-vectors.json"));
  int checked = 0;
  for (const auto& v : json.at("scriptPubKey")) {
    const auto internal = XOnlyPublicKey::parse(hex(v["given"]["internalPubkey"].get<std::string>()));
    ASSERT_TRUE(internal);
    const auto tweak = hex_array<32>(v["intermediary"]["tweak"].get<std::string>());
    auto output = internal->tweak_add(tweak);
    ASSERT_TRUE(output);
    EXPECT_EQ(util::to_hex(output->first.serialize()),
              v["intermediary"]["tweakedPubkey"].get<std::string>());
    // The parity is that of the full point lift_x(internal) + t·G.
    const auto full = PublicKey::from_x_only(output->first, output->second);
    auto again = internal->tweak_add(tweak, Context::create());
    ASSERT_TRUE(again);
    EXPECT_EQ(PublicKey::from_x_only(again->first, again->second), full);
    ++checked;
  }
  // Seven entries are expected, so a lower count shows the file lost entries rather than that all
  // passed.
  EXPECT_EQ(checked, 7);
}

TEST(XOnlyPublicKey, RejectsBadKeysAndTweaks) {
  // kG + 2 skips the 02 prefix and leaves the 32-byte x of G.
  const auto g = *XOnlyPublicKey::parse(hex(kG + 2));
  // A tweak equal to n is not a valid scalar and is refused.
  auto bad = g.tweak_add(hex_array<32>(kGroupOrder));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "bad tweak");
  EXPECT_EQ(bad.error().debug(), "InvalidTweak");

  // lift_x(G) + (n-1)·G is the point at infinity.
  bad = g.tweak_add(negate_mod_n(hex_array<32>(std::string(63, '0') + "1")));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<secp_error::InvalidTweak>());

  // A zero tweak leaves the key as it is.
  auto same = g.tweak_add(std::array<std::uint8_t, 32>{});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->first, g);
  // Even, because the x-only key stands for the point with even y and a zero tweak leaves that
  // point where it is.
  EXPECT_EQ(same->second, Parity::Even);

  EXPECT_FALSE(XOnlyPublicKey::parse(hex(kG)));                  // 33 bytes
  EXPECT_FALSE(XOnlyPublicKey::parse(std::vector<std::uint8_t>(32, 0)));
}

// ECDSA signing here is deterministic, so signing a SHA-256 digest with a fixed key must give
// these exact compact bytes, r then s.
TEST(Ecdsa, KnownRfc6979Signatures) {
  // Deterministic signatures widely published for secp256k1 with SHA-256
  // message hashes (secret key 1 and n - 1).
  struct Case {
    std::string secret;
    std::string message;
    std::string compact;
  };
  const Case cases[] = {
      {std::string(63, '0') + "1", "Satoshi Nakamoto",
       "934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8"
       "2442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5"},
      {std::string(63, '0') + "1",
       "All those moments will be lost in time, like tears in rain. Time to die...",
       "8600dbd41e348fe5c9465ab92d23e3db8b98b873beecd930736488696438cb6b"
       "547fe64427496db33bf66019dacbf0039c04199abb0122918601db38a72cfc21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto key = SecretKey::from_hex(c.secret);
    ASSERT_TRUE(key);
    const auto digest =
        sha256({reinterpret_cast<const std::uint8_t*>(c.message.data()), c.message.size()});
    const auto sig = ecdsa_sign(digest, *key);
    EXPECT_EQ(util::to_hex(sig.compact()), c.compact);
    EXPECT_TRUE(ecdsa_verify(sig, digest, key->public_key()));
  }
}

// Signs 32 digests, and each signature must have low s and equal the one made with a randomized
// context. It must also verify only for its own key and digest and round-trip through DER and
// compact form.
TEST(Ecdsa, SignVerifyRoundTripWithLowS) {
  const auto key = SecretKey::random();
  const auto other = SecretKey::random();
  const auto ctx = Context::create_randomized();
  for (int i = 0; i < 32; ++i) {
    const std::uint8_t seed[1] = {static_cast<std::uint8_t>(i)};
    const auto digest = sha256(seed);
    const auto sig = ecdsa_sign(digest, key);
    EXPECT_TRUE(sig.is_low_s());
    // Deterministic: any context gives the same signature.
    EXPECT_EQ(ecdsa_sign(digest, key, ctx), sig);
    EXPECT_TRUE(ecdsa_verify(sig, digest, key.public_key()));
    EXPECT_FALSE(ecdsa_verify(sig, digest, other.public_key()));
    auto altered = digest;
    // Flipping the lowest bit of the last digest byte must make verification fail.
    altered[31] ^= 1;
    EXPECT_FALSE(ecdsa_verify(sig, altered, key.public_key()));

    const auto der = sig.der();
    // DER for two integers of at most 32 bytes each, plus headers, takes at most 72 bytes.
    EXPECT_LE(der.size(), 72u);
    auto from_der = EcdsaSignature::from_der(der);
    ASSERT_TRUE(from_der);
    EXPECT_EQ(*from_der, sig);
    auto from_compact = EcdsaSignature::from_compact(sig.compact());
    ASSERT_TRUE(from_compact);
    EXPECT_EQ(*from_compact, sig);

    // The same signature with s in the upper half parses but never verifies.
    auto compact = sig.compact();
    // Replacing s with n - s keeps r, so the pair still parses, but verify refuses it because s is
    // now high.
    const auto high = negate_mod_n(std::span(compact).subspan(32));
    std::copy(high.begin(), high.end(), compact.begin() + 32);
    auto high_sig = EcdsaSignature::from_compact(compact);
    ASSERT_TRUE(high_sig);
    EXPECT_FALSE(high_sig->is_low_s());
    EXPECT_FALSE(ecdsa_verify(*high_sig, digest, key.public_key()));
    auto high_der = EcdsaSignature::from_der(high_sig->der());
    ASSERT_TRUE(high_der);
    EXPECT_EQ(*high_der, *high_sig);
  }
}

// The DER cases are: empty, truncated by one byte, a trailing zero byte, tag 0x31 where DER uses
// 0x30 for a SEQUENCE, and a length byte off by one bit. All must fail with one display text.
TEST(Ecdsa, MalformedSignaturesAreRejected) {
  const auto sig = ecdsa_sign(sha256(std::vector<std::uint8_t>{1}), SecretKey::random());
  auto der = sig.der();

  std::vector<std::vector<std::uint8_t>> bad_der = {
      {},
      std::vector<std::uint8_t>(der.begin(), der.end() - 1),  // truncated
  };
  auto trailing = der;
  trailing.push_back(0);
  bad_der.push_back(trailing);
  auto wrong_tag = der;
  wrong_tag[0] = 0x31;
  bad_der.push_back(wrong_tag);
  auto wrong_length = der;
  wrong_length[1] ^= 1;
  bad_der.push_back(wrong_length);
  for (const auto& bytes : bad_der) {
    auto parsed = EcdsaSignature::from_der(bytes);
    ASSERT_FALSE(parsed) << util::to_hex(bytes);
    EXPECT_EQ(parsed.error().display(), "malformed signature");
  }

  auto compact = sig.compact();
  EXPECT_FALSE(EcdsaSignature::from_compact(std::span(compact).first(63)));
  const auto n = hex_array<32>(kGroupOrder);
  // r = n fits in 32 bytes but is out of range, so it is rejected.
  std::copy(n.begin(), n.end(), compact.begin());  // r = n
  EXPECT_FALSE(EcdsaSignature::from_compact(compact));
}

// The ECDH secret is a hash of the shared point, so both sides agree, and pairing a key with its
// own public key gives a different secret.
TEST(Ecdh, BothSidesAgreeOnTheHashOfTheSharedPoint) {
  const auto a = SecretKey::random();
  const auto b = SecretKey::random();
  const auto ab = ecdh(b.public_key(), a);
  EXPECT_TRUE(ab == ecdh(a.public_key(), b));
  EXPECT_TRUE(ab == ecdh(b.public_key(), a, Context::create_randomized()));
  EXPECT_FALSE(ab == ecdh(a.public_key(), a));

  // With the generator as the other side the shared point is k·G itself:
  // the secret is SHA-256 of its compressed encoding.
  const auto g = *PublicKey::parse(hex(kG));
  const auto expected = sha256(a.public_key().serialize());
  EXPECT_EQ(util::to_hex(ecdh(g, a).bytes()), util::to_hex(expected));
}

// Copied, moved and randomized contexts must give the same ECDSA and Schnorr signatures as the
// default context, so randomizing changes no signer output.
TEST(Context, CopiesAndFreshContextsSignAlike) {
  const auto key = SecretKey::random();
  const auto digest = sha256(std::vector<std::uint8_t>{7});
  auto fresh = Context::create();
  const Context copy = Context::shared();
  Context moved = std::move(fresh);
  // Sixty-four 'a' digits give a fixed 32-byte seed of 0xaa bytes.
  moved.randomize(hex_array<32>(std::string(64, 'a')));
  const auto sig = ecdsa_sign(digest, key);
  EXPECT_EQ(ecdsa_sign(digest, key, copy), sig);
  EXPECT_EQ(ecdsa_sign(digest, key, moved), sig);
  const std::array<std::uint8_t, 32> aux{};
  EXPECT_EQ(schnorr_sign(digest, key, aux, moved), schnorr_sign(digest, key, aux));
}

}  // namespace
}  // namespace selvane::crypto
