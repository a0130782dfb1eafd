#include <gtest/gtest.h>

#include "config/url.h"

namespace selvane::config {
namespace {

TEST(Url, AbsoluteUrlsParseIntoTheirParts) {
  struct Case {
    std::string input;
    std::string scheme, host;
    std::optional<std::uint16_t> port, port_or_default;
    std::string path, serialized;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8332", "http", "127.0.0.1", 8332, 8332, "/", "http://127.0.0.1:8332/"},
      {"HTTP://Node.Example:18443/wallet/w1", "http", "node.example", 18443, 18443, "/wallet/w1",
       "http://node.example:18443/wallet/w1"},
      {"https://node", "https", "node", std::nullopt, 443, "/", "https://node/"},
      {"http://node:80/", "http", "node", std::nullopt, 80, "/", "http://node/"},
      {"  http://node:1/a/./b/../c \n", "http", "node", 1, 1, "/a/c", "http://node:1/a/c"},
      {"http://[::1]:8332", "http", "[::1]", 8332, 8332, "/", "http://[::1]:8332/"},
      {"http://0x7f.1:8332", "http", "127.0.0.1", 8332, 8332, "/", "http://127.0.0.1:8332/"},
      // Any scheme followed by a colon is absolute.
      {"localhost:8332", "localhost", "", std::nullopt, std::nullopt, "8332", "localhost:8332"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->port, c.port) << c.input;
    EXPECT_EQ(url->port_or_known_default(), c.port_or_default) << c.input;
    EXPECT_EQ(url->path, c.path) << c.input;
    EXPECT_EQ(url->serialize(), c.serialized) << c.input;
  }
}

TEST(Url, CredentialsAreKeptAndRedactable) {
  auto url = parse_url("http://user:p@ss@node:8332/?a=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "p@ss");
  EXPECT_EQ(url->query, "a=1");
  EXPECT_EQ(url->fragment, "f");
  EXPECT_EQ(url->serialize(), "http://user:p@ss@node:8332/?a=1#f");
  EXPECT_EQ(url->redacted(), "http://user:***@node:8332/?a=1#f");
}

// What serialize() gives must read back as the same URL: a file URL keeps its
// (empty) host, and a path that begins with "//" must not turn into a host.
TEST(Url, SerialisedFormReadsBackAlike) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file:.//etc", "file:////etc"},
      {"file:/etc", "file:///etc"},
      {"file:///etc", "file:///etc"},
      {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
      {"http://node/..//a", "http://node//a"},
  };
  for (const auto& [input, serialized] : cases) {
    auto url = parse_url(input);
    ASSERT_TRUE(url) << input << ": " << url.error();
    EXPECT_EQ(url->serialize(), serialized) << input;
    auto again = parse_url(url->serialize());
    ASSERT_TRUE(again) << input;
    EXPECT_EQ(*again, *url) << input;
  }
}

TEST(Url, ReasonsOfRefusal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "relative URL without a base"},
      {"127.0.0.1:8332", "relative URL without a base"},
      {"/path", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://:8332", "empty host"},
      {"http://user@", "empty host"},
      {"foo://:1/", "empty host"},
      {"foo://user:pw@:/x", "empty host"},
      {"file://:80/etc", "empty host"},
      {"http://node:65536", "invalid port number"},
      {"http://node:8a", "invalid port number"},
      {"http://256.0.0.1", "invalid IPv4 address"},
      {"http://1.2.3.4.5", "invalid IPv4 address"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[1:2:3]", "invalid IPv6 address"},
      {"http://no de", "invalid domain character"},
      {"http://n%25de", "invalid domain character"},
      {"http://n\xc3\xb6" "de", "invalid international domain name"},
  };
  for (const auto& [input, reason] : cases) {
    auto url = parse_url(input);
    ASSERT_FALSE(url) << input;
    EXPECT_EQ(url.error(), reason) << input;
  }
}

}  // namespace
}  // namespace selvane::config
