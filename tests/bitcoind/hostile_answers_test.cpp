// Answers no Bitcoin node would give, from a node that means harm: deeply
// nested JSON must come back as an error, never as a crash, and an answer
// sent a little at a time must not hold a call past its limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <future>
#include <sstream>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "bitcoind/client.h"
#include "bitcoind/rpc.h"
#include "../support/peak_memory.h"
#include "../support/sanitizers.h"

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

using namespace std::chrono_literals;

// Far more than any limit of the client under test, so that a client that
// keeps what it reads shows it in its memory.
constexpr std::size_t kFloodCap = std::size_t{1} << 30;

// What a raw peer writes on each connection: `answer` (given the request's
// id) in small pieces, then `drip` again and again, 20 ms apart, until the
// peer is destroyed or about 5 s have passed; then `flood` again and again
// as fast as the connection takes it, until the client goes, the peer is
// destroyed, `flood_cap` bytes are sent or about 20 s have passed; then it
// closes.
struct Script {
  std::function<std::string(const std::string& id)> answer;
  std::string drip;
  std::string flood = {};
  std::size_t flood_cap = kFloodCap;
};

// A loopback HTTP peer that speaks by script, one connection at a time.
class RawPeer {
 public:
  explicit RawPeer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~RawPeer() {
    thread_.request_stop();
    thread_.join();
    ::close(listener_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      speak(fd, read_request_id(fd), stop);
      ::close(fd);
    }
  }

  // The JSON-RPC id of the request, read whole from the connection.
  static std::string read_request_id(int fd) {
    std::string data;
    char buffer[4096];
    std::size_t body_at = std::string::npos;
    std::size_t length = 0;
    while (body_at == std::string::npos || data.size() < body_at + length) {
      auto got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return "null";
      data.append(buffer, static_cast<std::size_t>(got));
      if (body_at == std::string::npos && data.find("\r\n\r\n") != std::string::npos) {
        body_at = data.find("\r\n\r\n") + 4;
        auto field = data.find("Content-Length: ");
        length = field < body_at ? std::stoul(data.substr(field + 16)) : 0;
      }
    }
    return json::parse(data.substr(body_at)).at("id").dump();
  }

  void speak(int fd, const std::string& id, std::stop_token stop) const {
    const std::string answer = script_.answer(id);
    const std::size_t piece = std::max<std::size_t>(7, answer.size() / 64);
    for (std::size_t at = 0; at < answer.size(); at += piece) {
      ::send(fd, answer.data() + at, std::min(piece, answer.size() - at), MSG_NOSIGNAL);
      std::this_thread::sleep_for(1ms);
    }
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!script_.drip.empty() && !stop.stop_requested() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
      if (::send(fd, script_.drip.data(), script_.drip.size(), MSG_NOSIGNAL) < 0) return;
    }
    if (!script_.flood.empty()) flood(fd, stop);
  }

  void flood(int fd, std::stop_token stop) const {
    // Sends time out now and then so that the peer sees its stop even while
    // a client that stopped reading leaves the connection full.
    const timeval wake{0, 50'000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wake, sizeof wake);
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    std::size_t sent_total = 0;
    while (sent_total < script_.flood_cap) {
      // Whole pieces only: a piece cut short would break the framing.
      for (std::size_t at = 0; at < script_.flood.size();) {
        if (stop.stop_requested() || std::chrono::steady_clock::now() >= give_up) return;
        const auto sent = ::send(fd, script_.flood.data() + at, script_.flood.size() - at, MSG_NOSIGNAL);
        if (sent > 0) {
          at += static_cast<std::size_t>(sent);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return;  // the client has gone
        }
      }
      sent_total += script_.flood.size();
    }
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// A listener whose queue of connections is full: a further connection
// attempt gets no answer to its SYN, so connecting hangs.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 3; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);
  }
  ~FullBacklog() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

std::string ok_head() { return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"; }
std::string result_body(const std::string& id) { return R"({"result":101,"error":null,"id":)" + id + "}"; }
std::string sized(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(HostileAnswers, ANodeThatDripsAnyPartOfItsAnswerIsCutAtTheCallLimit) {
  struct Case {
    const char* what;
    Script script;
  };
  const std::vector<Case> cases = {
      {"status line", {[](const std::string&) { return std::string("HTTP/1.1 200 "); }, "O"}},
      {"headers", {[](const std::string&) { return ok_head() + "X-Slow: "; }, "x"}},
      {"body with a length",
       {[](const std::string&) { return ok_head() + "Content-Length: 100000\r\n\r\n["; }, "["}},
      {"chunked body",
       {[](const std::string&) { return ok_head() + "Transfer-Encoding: chunked\r\n\r\n"; }, "1\r\n[\r\n"}},
  };
  ClientOptions options;
  options.connect_timeout = 2000ms;
  options.io_timeout = 2000ms;
  options.call_timeout = 300ms;
  auto check = [&](const std::string& url) {
    auto client = RpcClient::create(url, "user", "password", options);
    ASSERT_TRUE(client.has_value());
    const auto started = std::chrono::steady_clock::now();
    auto r = client->call("getblockcount", json::array());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ClientError(client_error::Timeout{"getblockcount", 300})) << r.error().display();
    // The peer would go on for 5 s; a generous bound above the 300 ms limit.
    EXPECT_LT(took, 3s);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer peer(c.script);
    check(peer.url());
  }
  SCOPED_TRACE("connecting");
  FullBacklog backlog;
  check(backlog.url());
}

TEST(HostileAnswers, EveryFramingOfAWholeAnswerIsRead) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> answer;
  };
  const std::vector<Case> cases = {
      {"length", [](const std::string& id) { return ok_head() + sized(result_body(id)); }},
      {"chunks with an extension and a trailer",
       [](const std::string& id) {
         const std::string body = result_body(id);
         const std::string first = body.substr(0, 10), rest = body.substr(10);
         std::ostringstream hex;
         hex << std::hex << rest.size();
         return ok_head() + "Transfer-Encoding: chunked\r\n\r\na;name=value\r\n" + first + "\r\n" + hex.str() +
                "\r\n" + rest + "\r\n0\r\nX-Trailer: t\r\n\r\n";
       }},
      {"until the connection closes", [](const std::string& id) { return ok_head() + "\r\n" + result_body(id); }},
      {"after an interim answer",
       [](const std::string& id) { return "HTTP/1.1 100 Continue\r\n\r\n" + ok_head() + sized(result_body(id)); }},
      {"bare line feeds and header case",
       [](const std::string& id) {
         const std::string body = result_body(id);
         return "HTTP/1.0 200 OK\ncontent-length: " + std::to_string(body.size()) + "\n\n" + body;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer peer({c.answer, ""});
    auto r = RpcClient::create(peer.url(), "user", "password")->call("getblockcount", json::array());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, 101);
  }
}

TEST(HostileAnswers, AnswersThatAreNoHttpAreTransportFailures) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> answer;
    std::string display;
  };
  const std::string start = "getblockcount: cannot reach the Bitcoin node: ";
  const std::vector<Case> cases = {
      {"no status line", [](const std::string&) { return std::string("{\"result\":1}\r\n\r\n"); },
       start + "malformed status line"},
      {"header without a colon", [](const std::string&) { return ok_head() + "nonsense\r\n\r\n"; },
       start + "malformed header line"},
      {"endless headers",
       [](const std::string&) { return ok_head() + std::string(70'000, 'x') + "\r\n\r\n"; },
       start + "the header section is too long"},
      {"body shorter than its length",
       [](const std::string&) { return ok_head() + "Content-Length: 50\r\n\r\n{}"; },
       start + "the connection closed before the answer was complete"},
      {"chunk size not a number",
       [](const std::string&) { return ok_head() + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"; },
       start + "malformed chunk size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer peer({c.answer, ""});
    auto r = RpcClient::create(peer.url(), "user", "password")->call("getblockcount", json::array());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.display);
  }
}

using ::selvane::testing::peak_growth;
using ::selvane::testing::peak_resident_bytes;
using ::selvane::testing::reset_peak_resident;

TEST(HostileAnswers, ANodeThatFloodsIsCutOffEarlyWithoutHoldingWhatItSends) {
  struct Case {
    const char* what;
    std::string head;  // after the status line
    std::string flood;
    std::size_t limit;
    std::chrono::milliseconds call_timeout;
    ClientError expected;
    std::size_t flood_cap = kFloodCap;
  };
  const std::string piece(64 * 1024, 'x');
  const std::string chunk = "10000\r\n" + piece + "\r\n";
  // A byte of body for every 4 KB sent: far from the size limit, so only the
  // call's time limit can end it. The peer sends until the client leaves: a
  // client on an idle machine reads a capped flood whole within the limit and
  // then sees the connection close.
  std::string extended_chunks;
  for (int i = 0; i < 256; ++i) extended_chunks += "1;" + std::string(4000, 'e') + "\r\nx\r\n";
  const std::size_t default_limit = ClientOptions{}.max_answer_bytes;
  const std::size_t small = 1 << 20;
  auto too_large = [](std::size_t limit) {
    return ClientError(client_error::Response{
        "getblockcount", "the answer is larger than " + std::to_string(limit) + " bytes"});
  };
  const std::vector<Case> cases = {
      {"a huge length", "Content-Length: 1000000000000\r\n\r\n", piece, default_limit, 120s,
       too_large(default_limit)},
      {"endless chunks", "Transfer-Encoding: chunked\r\n\r\n", chunk, small, 120s, too_large(small)},
      {"a huge chunk", "Transfer-Encoding: chunked\r\n\r\nE8D4A51000\r\n", piece, small, 120s,
       too_large(small)},
      {"a body until the end", "\r\n", piece, small, 120s, too_large(small)},
      {"chunk extensions only", "Transfer-Encoding: chunked\r\n\r\n", extended_chunks, default_limit, 300ms,
       ClientError(client_error::Timeout{"getblockcount", 300}), std::numeric_limits<std::size_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer peer({[&](const std::string&) { return ok_head() + c.head; }, "", c.flood, c.flood_cap});
    ClientOptions options;
    options.call_timeout = c.call_timeout;
    options.max_answer_bytes = c.limit;
    auto client = RpcClient::create(peer.url(), "user", "password", options);
    ASSERT_TRUE(client.has_value());
    reset_peak_resident();
    const std::size_t peak_before = peak_resident_bytes();
    const auto started = std::chrono::steady_clock::now();
    auto r = client->call("getblockcount", json::array());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected) << r.error().display();
    // Generous bounds: the peer would send 1 GiB over up to 20 s.
    EXPECT_LT(took, 10s);
    if (!::selvane::testing::kAddressSanitizer) {
      EXPECT_LT(peak_growth(peak_before, peak_resident_bytes()), 16u << 20) << "bytes";
    }
  }
}

TEST(HostileAnswers, ACallInFlightEndsSoonAfterItsCallerLeaves) {
  struct Case {
    const char* what;
    Script script;
  };
  // Each holds the call for 5 s, far from the call's own limits.
  const std::vector<Case> cases = {
      {"status line", {[](const std::string&) { return std::string("HTTP/1.1 200 "); }, "O"}},
      {"headers", {[](const std::string&) { return ok_head() + "X-Slow: "; }, "x"}},
      {"body with a length",
       {[](const std::string&) { return ok_head() + "Content-Length: 100000\r\n\r\n["; }, "["}},
      {"chunked body",
       {[](const std::string&) { return ok_head() + "Transfer-Encoding: chunked\r\n\r\n"; }, "1\r\n[\r\n"}},
  };
  auto check = [](const std::string& url) {
    auto client = BitcoindClient::create(url, "user", "password");
    ASSERT_TRUE(client.has_value());
    std::stop_source leave;
    const auto leaving = client->with_stop(leave.get_token());
    std::chrono::steady_clock::time_point left_at;
    std::jthread caller([&] {
      std::this_thread::sleep_for(200ms);
      left_at = std::chrono::steady_clock::now();
      leave.request_stop();
    });
    auto r = leaving.get_block_count();
    const auto ended_at = std::chrono::steady_clock::now();
    caller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ClientError(client_error::Stopped{"getblockcount"})) << r.error().display();
    // Generous beside the tenth of a second the call needs to see the stop.
    EXPECT_LT(ended_at - left_at, 1s);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer peer(c.script);
    check(peer.url());
  }
  SCOPED_TRACE("connecting");
  FullBacklog backlog;
  check(backlog.url());
}

TEST(HostileAnswers, ACallerThatLeftMakesNoCall) {
  std::atomic<int> requests{0};
  RawPeer peer({[&](const std::string& id) {
                  ++requests;
                  return ok_head() + sized(result_body(id));
                },
                ""});
  auto client = BitcoindClient::create(peer.url(), "user", "password");
  ASSERT_TRUE(client.has_value());
  std::stop_source leave;
  const auto leaving = client->with_stop(leave.get_token());
  auto first = leaving.get_block_count();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, 101u);
  leave.request_stop();
  auto r = leaving.get_block_count();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<client_error::Stopped>());
  EXPECT_EQ(requests.load(), 1);
  // The client it came from goes on.
  auto again = client->get_block_count();
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(*again, 101u);
}

// A loopback node whose every answer is `prefix`, then `middle` (shared,
// never copied), then `suffix(id)`: answers far larger than the client may
// hold in a document, several at once, without the node's own copies
// clouding the client's memory.
class BulkNode {
 public:
  BulkNode(std::string prefix, const std::string& middle, std::string suffix_before_id)
      : prefix_(std::move(prefix)), middle_(middle), suffix_(std::move(suffix_before_id)) {
    server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string tail = suffix_ + json::parse(req.body).at("id").dump() + "}";
      const std::size_t total = prefix_.size() + middle_.size() + tail.size();
      res.set_content_provider(total, "application/json",
                               [this, tail](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 write_part(offset, length, tail, sink);
                                 return true;
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~BulkNode() {
    server_.stop();
    thread_.join();
  }
  BulkNode(const BulkNode&) = delete;
  BulkNode& operator=(const BulkNode&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Writes the bytes [offset, offset + length) of the answer, at most 1 MiB.
  void write_part(std::size_t offset, std::size_t length, const std::string& tail, httplib::DataSink& sink) const {
    length = std::min<std::size_t>(length, 1 << 20);
    for (const std::string_view part : {std::string_view(prefix_), std::string_view(middle_), std::string_view(tail)}) {
      if (offset >= part.size()) {
        offset -= part.size();
        continue;
      }
      sink.write(part.data() + offset, std::min(length, part.size() - offset));
      return;
    }
  }

  std::string prefix_;
  const std::string& middle_;
  std::string suffix_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HostileAnswers, AnswersOfCountlessSmallValuesAreRefusedWithinABoundedPeakMemory) {
  // 60 MB of values that take a few bytes to write and tens of bytes each
  // to hold in a document: gigabytes once parsed whole.
  constexpr std::size_t kSize = 60'000'000;
  for (const std::string element : {"[]", "{}", "0"}) {
    SCOPED_TRACE(element);
    std::string middle;
    middle.reserve(kSize + element.size() + 1);
    while (middle.size() < kSize) middle += element + ",";
    middle += element;
    BulkNode node(R"({"result":[)", middle, R"(],"error":null,"id":)");
    auto client = RpcClient::create(node.url(), "user", "password");
    ASSERT_TRUE(client.has_value());
    reset_peak_resident();
    const std::size_t peak_before = peak_resident_bytes();
    // Three at once, with the largest bound any call has.
    std::vector<std::future<ClientResult<json>>> calls;
    for (int i = 0; i < 3; ++i) {
      calls.push_back(std::async(std::launch::async, [&] { return client->call("getblock", json::array()); }));
    }
    for (auto& call : calls) {
      const auto r = call.get();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), ClientError(client_error::Response{
                               "getblock", "the body holds more than " + std::to_string(answer_values::kContents) +
                                               " JSON values, more than this call's answer can need"}))
          << r.error().display();
    }
    if (!::selvane::testing::kAddressSanitizer) {
      // The three bodies themselves take 180 MB; parsed, one took 1.3 to 3 GB.
      EXPECT_LT(peak_growth(peak_before, peak_resident_bytes()), 320u << 20) << "bytes";
    }
  }
}

TEST(HostileAnswers, EachCallTakesAsManyValuesAsItsAnswerCanNeed) {
  const std::string txid(64, 'a');
  std::string txids;
  for (int i = 0; i < 5000; ++i) txids += (i ? ",\"" : "\"") + txid + "\"";
  const std::string block = R"({"hash":")" + std::string(64, 'b') + R"(","confirmations":1,"height":7,"time":1,"tx":[)" +
                            txids + "]}";
  HostileNode node([&](const std::string& id) {
    return R"({"result":)" + block + R"(,"error":null,"id":)" + id + "}";
  });
  auto client = BitcoindClient::create(node.url(), "user", "password");
  ASSERT_TRUE(client.has_value());
  // A verbose block lists a txid for each of its transactions...
  auto info = client->get_block_info(bitcoin::BlockHash{});
  ASSERT_TRUE(info.has_value()) << info.error().display();
  EXPECT_EQ(info->txids.size(), 5000u);
  // ... where a block at verbosity 0 is one hex string.
  auto bytes = client->get_block_bytes(bitcoin::BlockHash{});
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(),
            ClientError(client_error::Response{"getblock", "the body holds more than " +
                                                               std::to_string(answer_values::kScalar) +
                                                               " JSON values, more than this call's answer can need"}));
}

}  // namespace
}  // namespace selvane::bitcoind
