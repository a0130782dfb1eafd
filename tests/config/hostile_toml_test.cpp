// Configuration text made to break the TOML reader: keys of tens of
// thousands of dotted parts would exhaust its stack, so they are refused
// before it runs.
#include <gtest/gtest.h>

#include "config/toml.h"

namespace selvane::config {
namespace {

constexpr std::string_view kTooManyParts = "a key or table name of more than 64 dotted parts";

// `parts` parts named `part`, joined by `dot`.
std::string dotted(std::size_t parts, const std::string& part = "a", const std::string& dot = ".") {
  std::string out = part;
  for (std::size_t i = 1; i < parts; ++i) out += dot + part;
  return out;
}

TEST(HostileToml, KeysOfTooManyPartsAreRefusedBeforeReading) {
  struct Case {
    std::string text;
    std::size_t line, column;
  };
  const std::string huge = dotted(50'000);  // about 100 KB
  const std::vector<Case> cases = {
      {huge + " = 1\n", 1, 1},
      {"[grpc]\n  " + huge + " = 1\n", 2, 3},
      {"[" + huge + "]\n", 1, 2},
      {"[[" + huge + "]]\n", 1, 3},
      {"x = { " + huge + " = 1 }\n", 1, 7},
      {dotted(20'000, "\"a\"", " . ") + " = 1\n", 1, 1},
      {dotted(20'000, "'a'") + " = 1\n", 1, 1},
      {dotted(65) + " = 1\n", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    for (auto* parse : {+[](std::string_view t) { return parse_server_toml(t).error(); },
                        +[](std::string_view t) { return parse_federation_toml(t).error(); }}) {
      const TomlError error = parse(c.text);
      EXPECT_EQ(error.message(), kTooManyParts);
      EXPECT_EQ(error.line(), c.line);
      EXPECT_EQ(error.column(), c.column);
    }
  }
}

TEST(HostileToml, DotsInValuesStringsAndCommentsAreNotKeyParts) {
  const std::string dots = dotted(1000);
  const std::vector<std::string> texts = {
      "minting-contract-bytecode = \"" + dots + "\"\n",
      "minting-contract-bytecode = '" + dots + "'\n",
      "minting-contract-bytecode = \"\"\"\n" + dots + "\n\"\"\"\n",
      "minting-contract-bytecode = '''" + dots + "'''\n",
      "minting-contract-bytecode = \"\\\"" + dots + "\"\n",  // an escaped quote does not end the string
      "# " + dots + "\nminting-contract-bytecode = \"x\"\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    auto result = parse_federation_toml(text);
    ASSERT_FALSE(result);  // the other required keys are missing
    EXPECT_NE(result.error().message(), kTooManyParts);
    EXPECT_EQ(result.error().message().find("minting-contract-bytecode"), std::string::npos)
        << result.error().message();
  }
  // 64 parts are read and meet the schema.
  auto at_bound = parse_server_toml(dotted(64) + " = 1\n");
  ASSERT_FALSE(at_bound);
  EXPECT_NE(at_bound.error().message(), kTooManyParts);
}

}  // namespace
}  // namespace selvane::config
