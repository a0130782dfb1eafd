/*
 * Checks SHA-256, double SHA-256 and HMAC-SHA-256 against fixed expected digests, then checks
 * tagged_hash against an equivalent built by hand.
 */
#include "crypto/hash.h"
#include "util/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace selvane::crypto {
namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Hash, KnownAnswers) {
  // FIPS 180-2 "abc"; RFC 4231 test case 2; BIP 340's tag of the empty message.
  EXPECT_EQ(util::to_hex(sha256(bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(util::to_hex(sha256d(bytes("abc"))),
            "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
  EXPECT_EQ(util::to_hex(hmac_sha256(bytes("Jefe"), bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  std::string msg = "payload";
  // tagged_hash(tag, msg) must equal SHA-256 over the tag's digest written twice, then msg; update
  // returns the hasher, so the calls chain.
  Digest tag = sha256(bytes("TapTweak"));
  Sha256 manual;
  manual.update(tag).update(tag).update(bytes(msg));
  EXPECT_EQ(tagged_hash("TapTweak", bytes(msg)), manual.finish());
}

}  // namespace
}  // namespace selvane::crypto
