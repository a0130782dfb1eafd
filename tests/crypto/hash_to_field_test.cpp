/*
 * Checks expand_message_xmd against vector files read at run time and checks its output length
 * limit. It also checks that hash_to_scalar equals the 48-byte expansion passed to
 * Scalar::reduce_wide.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "crypto/hash_to_field.h"
#include "util/hex.h"

namespace selvane::crypto {
namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class ExpandMessageXmd : public ::testing::TestWithParam<std::string> {};

TEST_P(ExpandMessageXmd, MatchesPublishedVectors) {
  // Each parameter names a JSON file under SELVANE_VECTORS_DIR that holds one DST and a list of
  // tests.
  std::ifstream in(std::string(SELVANE_VECTORS_DIR) + "/" + GetParam());
  ASSERT_TRUE(in.good());
  auto doc = nlohmann::json::parse(in);
  std::string dst = doc["DST"];
  ASSERT_FALSE(doc["tests"].empty());
  for (const auto& t : doc["tests"]) {
    std::string msg = t["msg"];
    // len_in_bytes is stored as a hex string, so it is parsed in base 16.
    std::size_t len = std::stoul(t["len_in_bytes"].get<std::string>(), nullptr, 16);
    auto out = expand_message_xmd(bytes(msg), bytes(dst), len);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(util::to_hex(*out), t["uniform_bytes"].get<std::string>()) << "msg=" << msg << " len=" << len;
  }
}

INSTANTIATE_TEST_SUITE_P(Rfc9380, ExpandMessageXmd,
                         ::testing::Values("expand_message_xmd_SHA256_38.json",
                                           "expand_message_xmd_SHA256_256.json"));

TEST(ExpandMessageXmd, RefusesOversizedOutput) {
  // Output is capped at 255 blocks of 32 bytes, which is 8160 bytes; one byte more is refused.
  EXPECT_FALSE(expand_message_xmd(bytes("m"), bytes("dst"), 255 * 32 + 1).has_value());
  EXPECT_TRUE(expand_message_xmd(bytes("m"), bytes("dst"), 255 * 32).has_value());
}

TEST(HashToScalar, ReducesFortyEightExpandedBytes) {
  std::string dst = "FROST-secp256k1-SHA256-TR-v1id";
  // The one-byte message 0x01 is expanded to 48 bytes with the same DST that hash_to_scalar is
  // given.
  auto wide = *expand_message_xmd(bytes("\x01"), bytes(dst), 48);
  EXPECT_EQ(hash_to_scalar(bytes("\x01"), dst),
            Scalar::reduce_wide(std::span<const std::uint8_t, 48>(wide.data(), 48)));
}

}  // namespace
}  // namespace selvane::crypto
