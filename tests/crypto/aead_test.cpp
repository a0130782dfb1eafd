/*
 * Tests the ChaCha20-Poly1305 seal and open functions in three ways. A fixed vector must seal to
 * the stored bytes and open back to the plaintext. Each single altered input must make open fail
 * with one and the same error. Random data of several lengths must round-trip. Sealed output is
 * the ciphertext followed by a kAeadTagSize tag, and the length checks rely on that layout.
 */
#include "crypto/aead.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/random.h"
#include "util/hex.h"

namespace selvane::crypto {
namespace {

// Uses value(), so malformed hex in a test vector throws and ends the test instead of yielding
// short data.
std::vector<std::uint8_t> hex(std::string_view text) { return util::from_hex(text).value(); }

std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Copies into the key's own storage; bytes must hold the full key size.
AeadKey key_from(const std::vector<std::uint8_t>& bytes) {
  AeadKey key;
  std::copy(bytes.begin(), bytes.end(), key.data());
  return key;
}

// The nonce starts zeroed, so a shorter input would leave its trailing bytes zero.
AeadNonce nonce_from(const std::vector<std::uint8_t>& bytes) {
  AeadNonce nonce{};
  std::copy(bytes.begin(), bytes.end(), nonce.begin());
  return nonce;
}

struct Rfc8439 {
  AeadKey key = key_from(hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));
  AeadNonce nonce = nonce_from(hex("070000004041424344454647"));
  std::vector<std::uint8_t> aad = hex("50515253c0c1c2c3c4c5c6c7");
  std::vector<std::uint8_t> plaintext = text_bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  // The expected seal output is the ciphertext, as long as the plaintext, followed by the 16-byte
  // tag in the last 32 hex digits.
  std::string sealed_hex =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
      "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
      "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
};

TEST(ChaCha20Poly1305, Rfc8439AeadVector) {
  const Rfc8439 v;
  auto sealed = chacha20poly1305_seal(v.key, v.nonce, v.plaintext, v.aad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(util::to_hex(*sealed), v.sealed_hex);

  auto opened = chacha20poly1305_open(v.key, v.nonce, hex(v.sealed_hex), v.aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), v.plaintext);
}

TEST(ChaCha20Poly1305, OpenFailsOnAnyAlteration) {
  const Rfc8439 v;
  const auto sealed = hex(v.sealed_hex);
  // Takes the bytes by value, so each case gets its own altered copy while sealed stays intact.
  auto flip = [](std::vector<std::uint8_t> bytes, std::size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  // Sixty-four '1' digits give a key of 32 bytes of 0x11, which differs from the vector key.
  auto other_key = key_from(hex(std::string(64, '1')));
  auto other_nonce = v.nonce;
  other_nonce[0] ^= 1;

  struct Case {
    std::string what;
    const AeadKey* key;
    AeadNonce nonce;
    std::vector<std::uint8_t> sealed;
    std::vector<std::uint8_t> aad;
  };
  const Case cases[] = {
      {"tag bit", &v.key, v.nonce, flip(sealed, sealed.size() - 1), v.aad},
      {"ciphertext bit", &v.key, v.nonce, flip(sealed, 0), v.aad},
      {"associated data", &v.key, v.nonce, sealed, flip(v.aad, 3)},
      {"missing associated data", &v.key, v.nonce, sealed, {}},
      {"nonce", &v.key, other_nonce, sealed, v.aad},
      {"key", &other_key, v.nonce, sealed, v.aad},
      {"truncated", &v.key, v.nonce, std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1),
       v.aad},
      {"shorter than a tag", &v.key, v.nonce, std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 15),
       v.aad},
      {"empty", &v.key, v.nonce, {}, v.aad},
  };
  // Every case must fail with the same "Error" text, so the result does not show which check
  // rejected the input.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = chacha20poly1305_open(*c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().debug(), "Error");
  }
}

TEST(ChaCha20Poly1305, RoundTripsEveryLengthWithoutAssociatedData) {
  AeadKey key;
  random_bytes(key.mutable_bytes());
  // The lengths straddle the 64-byte ChaCha20 block: empty, partial, exact, one over, and several
  // blocks.
  for (std::size_t len : {0u, 1u, 37u, 64u, 65u, 1000u}) {
    SCOPED_TRACE(len);
    std::vector<std::uint8_t> plaintext(len);
    random_bytes(plaintext);
    AeadNonce nonce{};
    // Gives each length its own nonce under the one key: 1000 truncates to 232, so the nonces
    // start with 0, 1, 37, 64, 65 and 232, all distinct.
    nonce[0] = static_cast<std::uint8_t>(len);
    auto sealed = chacha20poly1305_seal(key, nonce, plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), len + kAeadTagSize);
    auto opened = chacha20poly1305_open(key, nonce, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), plaintext);
  }
}

}  // namespace
}  // namespace selvane::crypto
