/*
 * Checks the parsers for eth addresses, frost ids and signing session ids, the error texts they
 * and RequestIdError give, and the text, byte form and ordering of PegoutId. Each parser returns a
 * result whose error carries both a display text and a debug name.
 */
#include "util/ids.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace selvane::util {
namespace {

const std::string kAddressHex = "52908400098527886e0f7030069857d2e4169ee7";

struct AddressCase {
  std::string text;
  std::string error;  // empty: accepted, giving kAddressHex
};

// The cases show that leading lowercase 0x prefixes are stripped even when repeated, but uppercase
// 0X is not. Hex decoding is checked before length: 39 characters fail to decode, while 38 decode
// to 19 bytes. Spaces and non-ASCII bytes fail decoding.
TEST(ParseEthAddress, AcceptsAndRejectsAsDocumented) {
  const std::vector<AddressCase> cases = {
      {"0x" + kAddressHex, ""},
      {kAddressHex, ""},
      {"0x52908400098527886E0F7030069857D2E4169EE7", ""},
      {"0x0x" + kAddressHex, ""},
      {"0X" + kAddressHex, "invalid eth address: Failed to decode hex"},
      {"", "invalid eth address: Eth address must be 20 bytes"},
      {"0x", "invalid eth address: Eth address must be 20 bytes"},
      {kAddressHex.substr(0, 39), "invalid eth address: Failed to decode hex"},
      {kAddressHex.substr(0, 38), "invalid eth address: Eth address must be 20 bytes"},
      {kAddressHex + "00", "invalid eth address: Eth address must be 20 bytes"},
      {" " + kAddressHex, "invalid eth address: Failed to decode hex"},
      {kAddressHex + " ", "invalid eth address: Failed to decode hex"},
      {"0x52908400098527886e0f7030069857d2e4169e\xc3\xa9", "invalid eth address: Failed to decode hex"},
  };
  for (const auto& c : cases) {
    auto r = parse_eth_address(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->hex(), kAddressHex);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().display(), c.error) << c.text;
      EXPECT_TRUE(r.error().is<id_parse_error::EthAddress>());
    }
  }
  EXPECT_EQ(parse_eth_address("0x").error().debug(), "EthAddress(\"Eth address must be 20 bytes\")");
}

TEST(ParseFrostId, RangeIsOneToOrderMinusOne) {
  // Accepted ids are 32 bytes whose big-endian value lies from 1 to n - 1. Zero, n itself, all-ff
  // bytes and any other length are refused.
  const std::string n = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  const std::string n_minus_1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
  const std::string one = std::string(62, '0') + "01";
  struct Case {
    std::string hex;
    bool ok;
  };
  const std::vector<Case> cases = {
      {one, true},
      {n_minus_1, true},
      {std::string(64, '0'), false},
      {n, false},
      {std::string(64, 'f'), false},
      {one.substr(2), false},  // 31 bytes
      {"00" + one, false},     // 33 bytes
  };
  for (const auto& c : cases) {
    auto bytes = *from_hex(c.hex);
    auto r = parse_frost_id(bytes);
    EXPECT_EQ(r.has_value(), c.ok) << c.hex;
    if (r) {
      // An accepted id keeps its bytes unchanged.
      EXPECT_EQ(to_hex(r->bytes), c.hex);
    } else {
      EXPECT_EQ(r.error().display(), "invalid frost id");
      EXPECT_EQ(r.error().debug(), "FrostPeerId");
    }
  }
}

TEST(ParseSessionId, OnlyLengthMatters) {
  // Content does not matter: all-zero bytes pass once the length is 32.
  EXPECT_TRUE(parse_session_id(std::vector<std::uint8_t>(32, 0)));
  for (std::size_t len : {0u, 31u, 33u}) {
    auto r = parse_session_id(std::vector<std::uint8_t>(len, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid signing session id");
  }
}

TEST(RequestIdError, SameTextsOtherNames) {
  // The texts match those of the id parse errors, while the variant names shown by debug differ.
  RequestIdError e = request_id_error::InvalidEthAddress{Message("Failed to decode hex")};
  EXPECT_EQ(e.display(), "invalid eth address: Failed to decode hex");
  EXPECT_EQ(e.debug(), "InvalidEthAddress(\"Failed to decode hex\")");
  EXPECT_EQ(RequestIdError{request_id_error::InvalidFrostPeerId{}}.display(), "invalid frost id");
  EXPECT_EQ(RequestIdError{request_id_error::InvalidSigningSessionId{}}.debug(), "InvalidSigningSessionId");
}

TEST(PegoutId, TextAndBigEndianBytes) {
  PegoutId id;
  for (std::size_t i = 0; i < 32; ++i) id.tx_hash[i] = static_cast<std::uint8_t>(i + 1);
  id.index = 1;
  std::string expected = "[";
  // Display lists the 32 hash bytes in decimal, comma-separated in brackets, then a colon and the
  // index.
  for (int i = 1; i <= 32; ++i) expected += std::to_string(i) + (i < 32 ? ", " : "");
  expected += "]:1";
  EXPECT_EQ(id.display(), expected);
  auto bytes = id.to_bytes();
  // to_bytes gives the 32 hash bytes followed by the index as four big-endian bytes, 36 in all,
  // and from_bytes refuses 35.
  EXPECT_EQ(to_hex(std::span(bytes).subspan(32)), "00000001");
  EXPECT_EQ(PegoutId::from_bytes(bytes), id);
  EXPECT_FALSE(PegoutId::from_bytes(std::span(bytes).first(35)));
  PegoutId other = id;
  other.index = 256;
  std::vector<PegoutId> list{id, other};
  EXPECT_EQ(pegout_ids_text(list), "[" + id.display() + ", " + other.display() + "]");
  EXPECT_EQ(pegout_ids_text({}), "[]");
  // With equal hashes, the smaller index orders first.
  EXPECT_LT(id, other);
}

}  // namespace
}  // namespace selvane::util
