// The JSON-RPC transport against the stand-in node: how each kind of answer
// becomes a result or a ClientError, and that no failure text leaks the
// password.
#include <gtest/gtest.h>

#include "bitcoind/rpc.h"
#include "standin_node.h"

namespace selvane::bitcoind {
namespace {

using nlohmann::json;
using testing::StandinNode;

// Options with a zero auth delay, so any 401 answer arrives at once instead of after the default
// 250 ms.
StandinNode::Options fast_auth() {
  StandinNode::Options o;
  o.auth_delay_ms = 0;
  return o;
}

// A URL that create refuses is recorded as a test failure by EXPECT_TRUE before value() is taken,
// so the cause shows up in the test output.
RpcClient client_for(const StandinNode& node, ClientOptions options = {}) {
  auto client = RpcClient::create(node.url(), node.user(), node.password(), options);
  EXPECT_TRUE(client.has_value());
  return std::move(client).value();
}

// Searches both the display text and the verbose debug text for the password as a substring; on a
// match the streamed message prints the full offending text.
void expect_no_password(const ClientError& e, const std::string& password) {
  EXPECT_EQ(e.display().find(password), std::string::npos) << e.display();
  EXPECT_EQ(e.debug(true).find(password), std::string::npos) << e.debug(true);
}

// call hands back the "result" member as it is, so gettxout for an output the node does not know
// (a 64-character id of '1's) is a success holding JSON null, not an error.
TEST(RpcClient, ReturnsTheResultMemberIncludingNull) {
  StandinNode node;
  auto client = client_for(node);
  auto count = client.call("getblockcount", json::array());
  ASSERT_TRUE(count.has_value()) << count.error().display();
  // 101 is the default Options::blocks mined when the node starts.
  EXPECT_EQ(*count, 101);
  auto none = client.call("gettxout", json::array({std::string(64, '1'), 0}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->is_null());
}

// Some failures come from the node's ordinary answers, such as height 999 or an unknown method;
// the others are planned with fail_next, which affects only the next call of that method.
TEST(RpcClient, MapsEachKindOfFailedAnswer) {
  StandinNode node(fast_auth());
  struct Case {
    const char* what;
    const char* method;
    json params;
    json injected;  // failure planned on the node, or null
    std::string variant;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"RPC error with HTTP 500", "getblockhash", json::array({999}), nullptr, "Rpc",
       "getblockhash: RPC error -8: Block height out of range"},
      {"unknown method with HTTP 404", "nosuchmethod", json::array(), nullptr, "Rpc",
       "nosuchmethod: RPC error -32601: Method not found"},
      {"malformed request with HTTP 400", "getblockcount", json::array(),
       {{"code", -32600}, {"message", "Invalid Request object"}}, "Rpc",
       "getblockcount: RPC error -32600: Invalid Request object"},
      {"status without a JSON answer", "getblockcount", json::array(),
       {{"kind", "http"}, {"http_status", 503}, {"body", "Work queue depth exceeded"}}, "Http",
       "getblockcount: unexpected HTTP status 503 from the Bitcoin node: Work queue depth exceeded"},
      {"500 without a JSON body", "getblockcount", json::array(),
       {{"kind", "http"}, {"http_status", 500}}, "Http",
       "getblockcount: unexpected HTTP status 500 from the Bitcoin node"},
      {"connection dropped", "getblockcount", json::array(), {{"kind", "disconnect"}}, "Transport",
       ""},
      {"200 with a body that is no JSON", "getblockcount", json::array(), {{"kind", "garbage"}},
       "Response", "getblockcount: unexpected answer from the Bitcoin node: the body is not a JSON object"},
  };
  // One client serves every case, so each case also checks that the previous failure left the
  // client usable.
  auto client = client_for(node);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A null injected value means the case relies on the node's normal error answer, and nothing
    // is planned.
    if (!c.injected.is_null()) node.fail_next(c.method, c.injected);
    auto r = client.call(c.method, c.params);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().variant_name(), c.variant) << r.error().display();
    // An empty display skips the text comparison, as for the dropped connection, whose wording is
    // not fixed here.
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().display(), c.display);
    }
    // Every failure kind is checked for the password, transport errors included.
    expect_no_password(r.error(), node.password());
  }
  // The node still answers normally afterwards.
  EXPECT_TRUE(client.call("getblockcount", json::array()).has_value());
}

// Comparing the whole ClientError checks that the method name, code -5 and message all survive the
// mapping, not only rpc_code().
TEST(RpcClient, RpcErrorKeepsCodeAndMessage) {
  StandinNode node;
  auto r = client_for(node).call("getmempoolentry", json::array({std::string(64, 'a')}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rpc_code(), -5);
  EXPECT_EQ(r.error(), ClientError(client_error::Rpc{"getmempoolentry", -5, "Transaction not in mempool"}));
}

// Right user with a wrong password, and an unknown user with the right password; both must become
// Unauthorized with the same display text.
TEST(RpcClient, WrongCredentialsAreAnAuthenticationFailure) {
  StandinNode node(fast_auth());
  const std::string wrong_password = "wrong-" + node.password();
  for (auto [user, password] : {std::pair{node.user(), wrong_password},
                                std::pair{std::string("nobody"), node.password()}}) {
    // create does not contact the node, so wrong credentials are accepted here and only refused on
    // the first call.
    auto client = RpcClient::create(node.url(), user, password);
    ASSERT_TRUE(client.has_value());
    auto r = client->call("getblockcount", json::array());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<client_error::Unauthorized>()) << r.error().display();
    EXPECT_EQ(r.error().display(),
              "getblockcount: the Bitcoin node refused the RPC user name or password (HTTP 401)");
    expect_no_password(r.error(), password);
  }
}

// connect_timeout is well above io_timeout, so the planned "hang" (connection accepted, never
// answered) must end at the 300 ms I/O limit, and the Timeout carries that limit.
TEST(RpcClient, UnansweredCallEndsAtTheTimeLimit) {
  StandinNode node;
  auto client = client_for(node, {.connect_timeout = std::chrono::milliseconds(2000),
                                  .io_timeout = std::chrono::milliseconds(300)});
  node.fail_next("getblockcount", {{"kind", "hang"}});
  auto r = client.call("getblockcount", json::array());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ClientError(client_error::Timeout{"getblockcount", 300}));
  EXPECT_EQ(r.error().display(), "getblockcount: no answer from the Bitcoin node within 300 ms");
}

// The node is destroyed at the end of the inner block, so nothing listens on its port and the call
// fails while connecting.
TEST(RpcClient, StoppedNodeIsATransportFailure) {
  std::string url;
  {
    StandinNode node;
    url = node.url();
  }
  auto client = RpcClient::create(url, "user", "secret-password");
  ASSERT_TRUE(client.has_value());
  auto r = client->call("getblockcount", json::array());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<client_error::Transport>()) << r.error().display();
  expect_no_password(r.error(), "secret-password");
}

// create parses the URL up front: only http with a non-empty host is taken, the port defaults to
// 8332 and must be numeric and within range (70000 is refused), a path is ignored, IPv6 brackets
// are stripped, and user:password parts are refused.
TEST(RpcClient, UrlForms) {
  struct Case {
    std::string url;
    std::optional<std::pair<std::string, int>> host_port;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:18443", std::pair{"127.0.0.1", 18443}},
      {"http://127.0.0.1:18443/", std::pair{"127.0.0.1", 18443}},
      {"http://node.example/wallet/x", std::pair{"node.example", 8332}},
      {"http://[::1]:8332", std::pair{"::1", 8332}},
      {"https://127.0.0.1:8332", std::nullopt},
      {"127.0.0.1:8332", std::nullopt},
      {"http://user:pw@127.0.0.1:8332", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:x", std::nullopt},
      {"http://127.0.0.1:70000", std::nullopt},
      {"http://:8332", std::nullopt},
      {"http://[::1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = RpcClient::create(c.url, "u", "pw");
    ASSERT_EQ(client.has_value(), c.host_port.has_value());
    if (client) {
      EXPECT_EQ(client->host(), c.host_port->first);
      EXPECT_EQ(client->port(), c.host_port->second);
    } else {
      EXPECT_TRUE(client.error().is<client_error::BadUrl>());
      // The BadUrl text must not repeat the credentials embedded in the refused URL.
      EXPECT_EQ(client.error().display().find("pw@"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace selvane::bitcoind
