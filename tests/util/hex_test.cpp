/*
 * Checks hex encoding, the byte-reversed encoding, decoding that accepts either letter case, and
 * rejection of odd-length or non-hex text; empty text decodes to no bytes.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

namespace selvane::util {
namespace {

TEST(Hex, RoundTripsAndRejectsBadText) {
  std::vector<std::uint8_t> bytes{0x00, 0xab, 0x7f, 0xff};
  EXPECT_EQ(to_hex(bytes), "00ab7fff");
  EXPECT_EQ(to_hex_reversed(bytes), "ff7fab00");
  EXPECT_EQ(from_hex("00AB7fFf"), bytes);
  EXPECT_FALSE(from_hex("abc").has_value());
  EXPECT_FALSE(from_hex("zz").has_value());
  EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace selvane::util
