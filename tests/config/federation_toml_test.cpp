/*
 * Tests parse_federation_toml, which reads a list of federation members (key and socket address)
 * plus three string settings. Members may be written as an array of tables, as inline tables with
 * keys in any order, or as two-string arrays whose extra strings are ignored. All three forms give
 * the same list in file order. Values are kept as written, while schema breaks and TOML syntax
 * errors are refused.
 */
#include <gtest/gtest.h>

#include "config/toml.h"

namespace selvane::config {
namespace {

// Two fixed member keys; the parser treats them only as strings.
const std::string kKey0 = "02e6642fd69bd211f93f7f1f36ca51a26a5290eb2dd1b0d8279a87bb0d480c8443";
const std::string kKey1 = "03ad1d8e89212f0b92c74d23bb710c00662ad1470198ac48c43f7d6f93a2a2873f";

// Every required top-level setting, written without a table header so the keys stay at the top
// level when placed before any member table.
const std::string kSettings =
    "korvane-fee-recipient = \"0x1111111111111111111111111111111111111111\"\n"
    "minting-contract-bytecode = \"0x6080\"\n"
    "lst-fee-receiver = \"0x2222222222222222222222222222222222222222\"\n";

// Builds two [[federation-member-public-key]] tables. extra_in_first lines go into the first
// table. The second member's empty socket address shows that an empty string is kept, not refused.
std::string member_tables(const std::vector<std::string>& extra_in_first = {}) {
  std::string out = "[[federation-member-public-key]]\nkey = \"" + kKey0 + "\"\nsocket-addr = \"10.0.0.1:9000\"\n";
  for (const auto& line : extra_in_first) out += line + "\n";
  out += "[[federation-member-public-key]]\nkey = \"" + kKey1 + "\"\nsocket-addr = \"\"\n";
  return out;
}

// On an error it records a failure with the error text and returns a default config, so the
// caller's checks fail instead of reading an error result.
FederationTomlConfig accepted(const std::string& text) {
  auto result = parse_federation_toml(text);
  if (!result) {
    ADD_FAILURE() << result.error().display();
    return {};
  }
  return *result;
}

TEST(FederationToml, MemberFormsAllGiveTheMembersInFileOrder) {
  const std::vector<FedMemberPubKey> expected = {{kKey0, "10.0.0.1:9000"}, {kKey1, ""}};
  const std::vector<std::string> documents = {
      kSettings + member_tables(),
      "federation-member-public-key = [{ key = \"" + kKey0 + "\", socket-addr = \"10.0.0.1:9000\" }, "
      "{ socket-addr = \"\", key = \"" + kKey1 + "\" }]\n" + kSettings,
      "federation-member-public-key = [[\"" + kKey0 + "\", \"10.0.0.1:9000\"], [\"" + kKey1 + "\", \"\", \"ignored\"]]\n" +
          kSettings,
  };
  for (const auto& text : documents) {
    const FederationTomlConfig c = accepted(text);
    EXPECT_EQ(c.federation_member_public_key, expected) << text;
    EXPECT_EQ(c.korvane_fee_recipient, "0x1111111111111111111111111111111111111111");
    EXPECT_EQ(c.minting_contract_bytecode, "0x6080");
    EXPECT_EQ(c.lst_fee_receiver, "0x2222222222222222222222222222222222222222");
  }
}

// Neither the key nor the socket address is checked for form at parse time, and an empty member
// array is accepted.
TEST(FederationToml, ContentIsKeptAsWrittenAndCheckedLater) {
  const FederationTomlConfig c = accepted(
      "federation-member-public-key = [{ key = \" not hex \", socket-addr = \"no address at all\" }]\n" + kSettings);
  EXPECT_EQ(c.federation_member_public_key, (std::vector<FedMemberPubKey>{{" not hex ", "no address at all"}}));
  EXPECT_TRUE(accepted("federation-member-public-key = []\n" + kSettings).federation_member_public_key.empty());
}

TEST(FederationToml, SchemaBreaksAreRefused) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  const std::string members = "federation-member-public-key = [[\"" + kKey0 + "\", \"a\"]]\n";
  // In TOML, keys after a [[table]] header belong to that table. So a setting written below the
  // member tables lands in the last member and is refused as an unknown member field.
  const std::vector<Case> cases = {
      {"extra top-level key", kSettings + "fifth = \"x\"\n" + member_tables(),
       "unknown field `fifth`, expected one of `federation-member-public-key`, `korvane-fee-recipient`, "
       "`minting-contract-bytecode`, `lst-fee-receiver`"},
      {"extra member key", kSettings + member_tables({"port = \"1\""}),
       "unknown field `port`, expected `key` or `socket-addr`"},
      {"setting below the member tables belongs to the last member",
       "korvane-fee-recipient = \"a\"\nminting-contract-bytecode = \"b\"\n" + member_tables() + "lst-fee-receiver = \"c\"\n",
       "unknown field `lst-fee-receiver`, expected `key` or `socket-addr`"},
      {"missing setting", members + "korvane-fee-recipient = \"a\"\nminting-contract-bytecode = \"b\"\n",
       "missing field `lst-fee-receiver`"},
      {"missing members", kSettings, "missing field `federation-member-public-key`"},
      {"missing member key", kSettings + "federation-member-public-key = [{ socket-addr = \"a\" }]\n",
       "missing field `key`"},
      {"setting as number", members + "korvane-fee-recipient = 1\nminting-contract-bytecode = \"b\"\nlst-fee-receiver = \"c\"\n",
       "invalid type: integer `1`, expected a string"},
      {"member key as number", kSettings + "federation-member-public-key = [{ key = 2, socket-addr = \"a\" }]\n",
       "invalid type: integer `2`, expected a string"},
      {"one-string member", kSettings + "federation-member-public-key = [[\"" + kKey0 + "\"]]\n",
       "invalid length 1, expected struct FedMemberPubKey with 2 elements"},
      {"members as a single table", kSettings + "[federation-member-public-key]\nkey = \"a\"\nsocket-addr = \"b\"\n",
       "invalid type: map, expected a sequence"},
      {"members as a string", kSettings + "federation-member-public-key = \"a\"\n",
       "invalid type: string \"a\", expected a sequence"},
      {"syntax error", kSettings + "federation-member-public-key = [\n", ""},
      {"duplicate key", kSettings + "lst-fee-receiver = \"again\"\n" + members, ""},
  };
  for (const auto& c : cases) {
    auto result = parse_federation_toml(c.text);
    ASSERT_FALSE(result) << c.name;
    // Syntax and duplicate-key errors come from the TOML reader with wording not pinned here, so
    // an empty message means only the refusal is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace selvane::config
