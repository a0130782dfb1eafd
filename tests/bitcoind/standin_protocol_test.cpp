// The stand-in node answers as the recorded Bitcoin Core regtest node does:
// HTTP status, headers and exact bodies of the envelope and error cases that
// other tests and the client rely on.
#include <gtest/gtest.h>

#include "standin_node.h"

namespace selvane::testing {
namespace {

// One raw request with the exact HTTP status and body expected in answer.
struct Exchange {
  const char* what;
  std::string request;
  int status;
  std::string body;  // exact, trailing newline included
};

// A raw httplib client is used instead of StandinNode::call, so the status, the headers and the
// exact body bytes stay visible.
TEST(StandinProtocol, AnswersMatchARealNode) {
  StandinNode::Options options;
  options.auth_delay_ms = 0;
  StandinNode node(options);
  // z64.substr(2) + "aa" is 64 characters long, so it passes the length check and reaches the
  // block lookup, giving -5 "Block not found" instead of the -8 length error.
  const std::string z64(64, '0');
  // In the JSON-RPC 1.0 envelope, errors come with HTTP 500, except 404 for an unknown method and
  // 400 for an invalid request. Parse errors carry id null because no id could be read. A 2.0
  // error comes with 200 and no result member, and a 2.0 request without an id gets 204 with an
  // empty body. A batch gets 200 whatever its elements answer. A gettxout miss and a missing fee
  // estimate are results, not errors.
  const std::vector<Exchange> exchanges = {
      {"unknown method", R"({"jsonrpc":"1.0","id":"curltest","method":"nosuchmethod","params":[]})", 404,
       "{\"result\":null,\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":\"curltest\"}\n"},
      {"body not JSON", R"({"jsonrpc":"1.0","id":"curltest","method":)", 500,
       "{\"result\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null}\n"},
      {"JSON but no object", R"("hello")", 500,
       "{\"result\":null,\"error\":{\"code\":-32700,\"message\":\"Top-level object parse error\"},\"id\":null}\n"},
      {"method not a string", R"({"jsonrpc":"1.0","id":"curltest","method":5,"params":[]})", 400,
       "{\"result\":null,\"error\":{\"code\":-32600,\"message\":\"Method must be a string\"},\"id\":\"curltest\"}\n"},
      {"numeric id, no version", R"({"id":7,"method":"getblockhash","params":[999]})", 500,
       "{\"result\":null,\"error\":{\"code\":-8,\"message\":\"Block height out of range\"},\"id\":7}\n"},
      {"negative height", R"({"jsonrpc":"1.0","id":"curltest","method":"getblockhash","params":[-1]})", 500,
       "{\"result\":null,\"error\":{\"code\":-8,\"message\":\"Block height out of range\"},\"id\":\"curltest\"}\n"},
      {"wrong parameter type", R"({"jsonrpc":"1.0","id":"curltest","method":"getblockhash","params":["abc"]})", 500,
       "{\"result\":null,\"error\":{\"code\":-3,\"message\":\"Wrong type passed:\\n{\\n    \\\"Position 1 "
       "(height)\\\": \\\"JSON value of type string is not of expected type number\\\"\\n}\"},\"id\":\"curltest\"}\n"},
      {"named params", R"({"jsonrpc":"1.0","id":"curltest","method":"getblockhash","params":{"height":0}})", 200,
       "{\"result\":\"0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206\",\"error\":null,\"id\":"
       "\"curltest\"}\n"},
      {"JSON-RPC 2.0 error", R"({"jsonrpc":"2.0","id":"curltest","method":"getblockhash","params":[999]})", 200,
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-8,\"message\":\"Block height out of range\"},\"id\":\"curltest\"}\n"},
      {"JSON-RPC 2.0 notification", R"({"jsonrpc":"2.0","method":"getblockcount","params":[]})", 204, ""},
      {"batch", R"([{"jsonrpc":"1.0","id":1,"method":"getblockcount","params":[]},{"jsonrpc":"1.0","id":2,"method":"getblockhash","params":[999]}])",
       200,
       "[{\"result\":101,\"error\":null,\"id\":1},{\"result\":null,\"error\":{\"code\":-8,\"message\":\"Block height "
       "out of range\"},\"id\":2}]\n"},
      {"unknown block", R"({"jsonrpc":"1.0","id":"curltest","method":"getblock","params":[")" + z64.substr(2) + R"(aa",1]})",
       500, "{\"result\":null,\"error\":{\"code\":-5,\"message\":\"Block not found\"},\"id\":\"curltest\"}\n"},
      {"short block hash", R"({"jsonrpc":"1.0","id":"curltest","method":"getblock","params":["xyz",1]})", 500,
       "{\"result\":null,\"error\":{\"code\":-8,\"message\":\"blockhash must be of length 64 (not 3, for 'xyz')\"},"
       "\"id\":\"curltest\"}\n"},
      {"short txid", R"({"jsonrpc":"1.0","id":"curltest","method":"getrawtransaction","params":["zz",true]})", 500,
       "{\"result\":null,\"error\":{\"code\":-8,\"message\":\"parameter 1 must be of length 64 (not 2, for 'zz')\"},"
       "\"id\":\"curltest\"}\n"},
      {"mempool miss", R"({"jsonrpc":"1.0","id":"curltest","method":"getmempoolentry","params":[")" + std::string(64, '1') + R"("]})",
       500, "{\"result\":null,\"error\":{\"code\":-5,\"message\":\"Transaction not in mempool\"},\"id\":\"curltest\"}\n"},
      {"unknown output", R"({"jsonrpc":"1.0","id":"curltest","method":"gettxout","params":[")" + std::string(64, '1') + R"(",0]})",
       200, "{\"result\":null,\"error\":null,\"id\":\"curltest\"}\n"},
      {"no fee estimate", R"({"jsonrpc":"1.0","id":"curltest","method":"estimatesmartfee","params":[1,"CONSERVATIVE"]})",
       200,
       "{\"result\":{\"errors\":[\"Insufficient data or no feerate found\"],\"blocks\":0},\"error\":null,\"id\":"
       "\"curltest\"}\n"},
      {"bad conf target", R"({"jsonrpc":"1.0","id":"curltest","method":"estimatesmartfee","params":[0]})", 500,
       "{\"result\":null,\"error\":{\"code\":-8,\"message\":\"Invalid conf_target, must be between 1 and 1008\"},"
       "\"id\":\"curltest\"}\n"},
      {"odd-length hex", R"({"jsonrpc":"1.0","id":"curltest","method":"sendrawtransaction","params":["abc"]})", 500,
       "{\"result\":null,\"error\":{\"code\":-22,\"message\":\"TX decode failed. Make sure the tx has at least one "
       "input.\"},\"id\":\"curltest\"}\n"},
      {"empty hex", R"({"jsonrpc":"1.0","id":"curltest","method":"sendrawtransaction","params":[""]})", 500,
       "{\"result\":null,\"error\":{\"code\":-22,\"message\":\"TX decode failed. Make sure the tx has at least one "
       "input.\"},\"id\":\"curltest\"}\n"},
      {"ping", R"({"jsonrpc":"1.0","id":"curltest","method":"ping","params":[]})", 200,
       "{\"result\":null,\"error\":null,\"id\":\"curltest\"}\n"},
  };
  // Credentials are set once and reused for every exchange, so no 401 can appear in this table.
  httplib::Client client("127.0.0.1", node.port());
  client.set_basic_auth(node.user().c_str(), node.password().c_str());
  for (const auto& e : exchanges) {
    SCOPED_TRACE(e.what);
    // Every request is posted with a text/plain content type; the answers are still expected as
    // application/json.
    auto res = client.Post("/", e.request, "text/plain;");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, e.status);
    // The body is compared byte for byte, so member order, escaping and the trailing newline all
    // matter.
    EXPECT_EQ(res->body, e.body);
    // The 204 notification has an empty body, and its content type is not checked.
    if (!e.body.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    }
  }
}

// A refused login gets 401 with a Basic realm challenge, an HTML content type and an empty body;
// with valid credentials, GET gets 405 with a plain message and an unknown path gets 404 with an
// empty body.
TEST(StandinProtocol, RefusesBadCredentialsAndOtherVerbs) {
  StandinNode::Options options;
  options.auth_delay_ms = 0;
  StandinNode node(options);
  httplib::Client client("127.0.0.1", node.port());
  const std::string request = R"({"jsonrpc":"1.0","id":"curltest","method":"getblockcount","params":[]})";
  // An empty password is refused like a wrong one.
  for (const char* password : {"wrongpass", ""}) {
    SCOPED_TRACE(password);
    client.set_basic_auth(node.user().c_str(), password);
    auto res = client.Post("/", request, "text/plain;");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Basic realm=\"jsonrpc\"");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=ISO-8859-1");
    EXPECT_TRUE(res->body.empty());
  }
  // The right credentials are restored, so the 405 and the 404 come from the verb and the path,
  // not from authentication.
  client.set_basic_auth(node.user().c_str(), node.password().c_str());
  auto get = client.Get("/");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "JSONRPC server handles only POST requests");
  auto other_path = client.Post("/nosuchpath", request, "text/plain;");
  ASSERT_TRUE(other_path);
  EXPECT_EQ(other_path->status, 404);
  EXPECT_TRUE(other_path->body.empty());
}

}  // namespace
}  // namespace selvane::testing
