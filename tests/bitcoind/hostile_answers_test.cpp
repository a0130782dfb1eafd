// Answers no Bitcoin node would give, from a node that means harm: deeply
// nested JSON must come back as an error, never as a crash.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "bitcoind/client.h"
#include "bitcoind/rpc.h"

namespace selvane::bitcoind {
namespace {

using nlohmann::json;

std::string nested_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An HTTP server on a free loopback port whose every answer is
// `answer(id of the request)`, served with the given status.
class HostileNode {
 public:
  explicit HostileNode(std::function<std::string(const std::string& id)> answer, int status = 200) {
    server_.Post("/", [answer = std::move(answer), status](const httplib::Request& req, httplib::Response& res) {
      const json request = json::parse(req.body);
      res.status = status;
      res.set_content(answer(request.at("id").dump()), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HostileNode() {
    server_.stop();
    thread_.join();
  }
  HostileNode(const HostileNode&) = delete;
  HostileNode& operator=(const HostileNode&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// About 200 KB of brackets: far beyond what the stack takes when walked
// recursively.
constexpr std::size_t kHostileDepth = 100'000;

TEST(HostileAnswers, DeeplyNestedAnswersAreRefusedWithABoundedText) {
  struct Case {
    const char* what;
    int status;
    std::function<std::string(const std::string&)> answer;
    std::string display;
  };
  const std::string error_start = R"({"result":null,"error":{"code":-1,"message":"m","data":)";
  const std::vector<Case> cases = {
      {"error object", 500,
       [&](const std::string& id) {
         return error_start + nested_array(kHostileDepth) + R"(},"id":)" + id + "}";
       },
       // The excerpt: the body's first 120 characters.
       "getblockcount: unexpected HTTP status 500 from the Bitcoin node: " + error_start +
           std::string(120 - error_start.size(), '[') + "..."},
      {"error member itself", 200,
       [](const std::string& id) {
         return R"({"result":null,"error":)" + nested_array(kHostileDepth) + R"(,"id":)" + id + "}";
       },
       "getblockcount: unexpected answer from the Bitcoin node: the body nests deeper than 512 levels"},
      {"result", 200,
       [](const std::string& id) {
         return R"({"result":)" + nested_array(kHostileDepth) + R"(,"error":null,"id":)" + id + "}";
       },
       "getblockcount: unexpected answer from the Bitcoin node: the body nests deeper than 512 levels"},
      {"id", 200,
       [](const std::string&) { return R"({"result":1,"error":null,"id":)" + nested_array(kHostileDepth) + "}"; },
       "getblockcount: unexpected answer from the Bitcoin node: the body nests deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostileNode node(c.answer, c.status);
    auto client = RpcClient::create(node.url(), "user", "password");
    ASSERT_TRUE(client.has_value());
    auto r = client->call("getblockcount", json::array());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.display);
  }
}

TEST(HostileAnswers, MalformedErrorObjectQuotesAnExcerptOfTheBody) {
  const std::string filler(10'000, 'x');
  HostileNode node([&](const std::string& id) {
    return R"({"result":null,"error":{"code":"-1","message":")" + filler + R"("},"id":)" + id + "}";
  });
  auto r = RpcClient::create(node.url(), "user", "password")->call("getblockcount", json::array());
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().display();
  const std::string start = std::string("getblockcount: unexpected answer from the Bitcoin node: ") +
                            "malformed error object in " + R"({"result":null,"error":{"code":"-1","message":"xxx)";
  EXPECT_EQ(text.rfind(start, 0), 0u) << text;
  EXPECT_LT(text.size(), 300u);
}

TEST(HostileAnswers, BracketsInsideStringsDoNotCountAsNesting) {
  const std::string deep_text = std::string(600, '[') + R"(\"{{)" + std::string(600, '{');
  HostileNode node([&](const std::string& id) {
    return R"({"result":")" + deep_text + R"(","error":null,"id":)" + id + "}";
  });
  auto r = RpcClient::create(node.url(), "user", "password")->call("getbestblockhash", json::array());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->get<std::string>().size(), 1203u);
}

TEST(HostileAnswers, FeeEstimateErrorsThatAreNoTextAreNamedNotWritten) {
  HostileNode node([](const std::string& id) {
    return R"({"result":{"blocks":2,"errors":["Insufficient data",)" + nested_array(400) +
           R"(,{"a":[1]},7,null]},"error":null,"id":)" + id + "}";
  });
  auto client = BitcoindClient::create(node.url(), "user", "password");
  ASSERT_TRUE(client.has_value());
  auto estimate = client->estimate_smart_fee(2);
  ASSERT_TRUE(estimate.has_value()) << estimate.error().display();
  EXPECT_EQ(estimate->errors,
            (std::vector<std::string>{"Insufficient data", "(an array)", "(an object)", "7", "null"}));
}

}  // namespace
}  // namespace selvane::bitcoind

namespace selvane::bitcoind {
namespace {

// A node that answers 200 and then sends its body one byte at a time, each
// byte well within the read limit, for as long as it is let.
class TricklingNode {
 public:
  TricklingNode() {
    server_.Post("/", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (stopping_) return false;
        return sink.write("[", 1);
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TricklingNode() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  TricklingNode(const TricklingNode&) = delete;
  TricklingNode& operator=(const TricklingNode&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread thread_;
};

TEST(HostileAnswers, AnAnswerThatNeverEndsIsCutAtTheCallLimit) {
  TricklingNode node;
  ClientOptions options;
  options.io_timeout = std::chrono::milliseconds(2000);
  options.call_timeout = std::chrono::milliseconds(300);
  auto client = RpcClient::create(node.url(), "user", "password", options);
  ASSERT_TRUE(client.has_value());
  auto r = client->call("getblockcount", json::array());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "getblockcount: no answer from the Bitcoin node within 300 ms");
}

}  // namespace
}  // namespace selvane::bitcoind
