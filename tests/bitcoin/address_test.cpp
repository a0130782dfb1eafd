/*
 * Checks Bech32m decoding and encoding and segwit address handling against the BIP 350 vectors,
 * then pins specific error kinds and the taproot address prefix of each network. read_bip350 sorts
 * the bulleted items of the vector file into four lists by the most recent heading seen. The two
 * vector tests assert the list sizes first, so a parsing change that drops items fails before any
 * per-item check. Round trips compare against the lowercased input because the vectors include
 * upper-case strings.
 */
#include "bitcoin/address.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace selvane::bitcoin {
namespace {
using testing::hex;

// The four vector lists; each valid address is paired with the expected script pubkey as lowercase
// hex, empty when the line carried none.
struct Bip350Vectors {
  std::vector<std::string> valid_bech32m, invalid_bech32m;
  std::vector<std::pair<std::string, std::string>> valid_addresses;  // address, script hex
  std::vector<std::string> invalid_addresses;
};

// Reads the lists of the BIP's test-vector section. An invalid string may
// begin with "0xNN + ", a character that cannot be written in the page.
Bip350Vectors read_bip350() {
  Bip350Vectors v;
  std::istringstream in(testing::read_vector_file("bip350-test-vectors.txt"));
  std::string line;
  // Stays -1 until the first heading, so bullets before any heading are ignored; a line matching
  // no heading keeps the current section.
  int section = -1;
  // Group 1 is the optional two-digit hex prefix, group 2 the string inside the first tt element,
  // group 3 the optional script hex after a colon.
  std::regex item(R"(^\* (?:0x([0-9A-Fa-f]{2}) \+ )?<tt>([^<]*)</tt>(?:: <tt>([0-9a-f]*)</tt>)?)");
  while (std::getline(in, line)) {
    if (line.find("are valid Bech32m") != std::string::npos) section = 0;
    if (line.find("not valid Bech32m") != std::string::npos) section = 1;
    if (line.find("gives valid segwit addresses") != std::string::npos) section = 2;
    if (line.find("gives invalid segwit addresses") != std::string::npos) section = 3;
    // Stops at the appendix so later bullets are not collected into the last section.
    if (line.rfind("==Appendix", 0) == 0) break;
    std::smatch m;
    if (section < 0 || !std::regex_search(line, m, item)) continue;
    std::string text = m[2];
    // For "0x7f + <tt>ab</tt>" the text becomes the byte 127 followed by "ab".
    if (m[1].matched) text = std::string(1, static_cast<char>(std::stoi(m[1], nullptr, 16))) + text;
    switch (section) {
      case 0: v.valid_bech32m.push_back(text); break;
      case 1: v.invalid_bech32m.push_back(text); break;
      // An unmatched group 3 converts to an empty string.
      case 2: v.valid_addresses.emplace_back(text, m[3]); break;
      case 3: v.invalid_addresses.push_back(text); break;
    }
  }
  return v;
}

std::string lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Bech32, Bip350Strings) {
  Bip350Vectors v = read_bip350();
  ASSERT_EQ(v.valid_bech32m.size(), 7u);
  ASSERT_EQ(v.invalid_bech32m.size(), 14u);
  for (const std::string& s : v.valid_bech32m) {
    auto d = bech32_decode(s);
    ASSERT_TRUE(d) << s << ": " << d.error().display();
    EXPECT_EQ(d->variant, Bech32Variant::Bech32m) << s;
    // Re-encoding the decoded parts must give the input in lowercase.
    EXPECT_EQ(bech32_encode(d->hrp, d->data, Bech32Variant::Bech32m), lower(s));
  }
  for (const std::string& s : v.invalid_bech32m) {
    auto d = bech32_decode(s);
    // An invalid string passes if it fails to decode or decodes only as another variant.
    EXPECT_TRUE(!d || d->variant != Bech32Variant::Bech32m) << s;
  }
}

TEST(Bech32, Bip350SegwitAddresses) {
  Bip350Vectors v = read_bip350();
  ASSERT_EQ(v.valid_addresses.size(), 8u);
  ASSERT_EQ(v.invalid_addresses.size(), 15u);
  const Network networks[] = {Network::Bitcoin, Network::Testnet, Network::Regtest};
  for (const auto& [text, script] : v.valid_addresses) {
    auto a = decode_segwit_address(text);
    ASSERT_TRUE(a) << text << ": " << a.error().display();
    EXPECT_EQ(util::to_hex(a->script_pubkey().bytes()), script) << text;
    // The hrp "bc" selects Bitcoin and any other hrp Testnet; the decode and re-encode below must
    // accept that network.
    auto network = a->hrp == "bc" ? Network::Bitcoin : Network::Testnet;
    EXPECT_TRUE(decode_segwit_address(text, network)) << text;
    auto again = address_from_script(a->script_pubkey(), network);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, lower(text));
  }
  for (const std::string& text : v.invalid_addresses) {
    // Each invalid address must fail under all three networks.
    for (Network n : networks) EXPECT_FALSE(decode_segwit_address(text, n)) << text;
  }
}

TEST(Bech32, ErrorKinds) {
  struct Case {
    const char* text;
    std::string_view variant;
  };
  // Each case pairs a malformed string with the variant name the error must report.
  for (const Case& c : std::vector<Case>{
           {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqh2y7hd", "WrongVariant"},
           {"tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq47Zagq", "MixedCase"},
           {"bc1pw5dgrnzv", "InvalidProgramLength"},
           {"BC130XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ7ZWS8R", "InvalidWitnessVersion"},
           {"tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vpggkg4j", "InvalidPadding"},
           {"bc1p38j9r5y49hruaue7wxjce0updqjuyyx0kh56v8s25huc6995vvpql3jow4", "InvalidCharacter"},
           {"qyrz8wqd2c9m", "MissingSeparator"},
       }) {
    auto r = decode_segwit_address(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().variant_name(), c.variant) << c.text;
  }
  // A well-formed testnet address decoded for Bitcoin fails with WrongNetwork instead of a format
  // error.
  auto other = decode_segwit_address("tb1pqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesf3hn0c", Network::Bitcoin);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is<bech32_error::WrongNetwork>());
  // address_from_script gives no address for this script.
  EXPECT_FALSE(address_from_script(Script(hex("6a0401020304")), Network::Bitcoin));
}

TEST(Address, TaprootPrefixPerNetwork) {
  auto key = hex("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  std::span<const std::uint8_t, 32> k(key.data(), 32);
  EXPECT_EQ(p2tr_address(k, Network::Bitcoin), "bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0");
  struct Case {
    Network network;
    const char* name;
    const char* prefix;
  };
  for (const Case& c : std::vector<Case>{{Network::Bitcoin, "bitcoin", "bc1p"},
                                         {Network::Testnet, "testnet", "tb1p"},
                                         {Network::Testnet4, "testnet4", "tb1p"},
                                         {Network::Signet, "signet", "tb1p"},
                                         {Network::Regtest, "regtest", "bcrt1p"}}) {
    std::string a = p2tr_address(k, c.network);
    // rfind with position 0 returns 0 only when the address starts with the prefix.
    EXPECT_EQ(a.rfind(c.prefix, 0), 0u) << a;
    auto back = decode_segwit_address(a, c.network);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->script_pubkey(), Script::p2tr(k));
    // Names and networks must map both ways, and "mainnet" is not accepted as a name.
    EXPECT_EQ(parse_network(c.name), c.network);
    EXPECT_EQ(network_name(c.network), c.name);
  }
  EXPECT_FALSE(parse_network("mainnet"));
}

}  // namespace
}  // namespace selvane::bitcoin
