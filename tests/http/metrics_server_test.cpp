#include "http/metrics_server.h"
#include "http/detail/connection_gate.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "../support/peak_memory.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

namespace selvane::http {
namespace {

constexpr auto kNetRegtest = bitcoin::Network::Regtest;

using telemetry::SelvaneMetrics;

// Telemetry over a default registry of its own and this process's statistics.
struct TelemetryFixture {
  // Each fixture has a registry of its own, so samples recorded in one test never show up in
  // another.
  std::unique_ptr<telemetry::MetricRegistry> default_registry = telemetry::make_default_registry();
  telemetry::TelemetryHandle telemetry;

  // The pid is a parameter so that a test can point the stats at a process that does not exist.
  explicit TelemetryFixture(std::int32_t pid = telemetry::SystemStats::current_pid()) {
    auto stats = std::make_shared<telemetry::LockedSystemStats>(
        telemetry::SystemStats::sample(pid, std::chrono::milliseconds(0)));
    // The metric set is registered into this fixture's registry, not a global one.
    telemetry = std::make_shared<telemetry::Telemetry>(telemetry::Telemetry{
        std::move(stats), std::move(SelvaneMetrics::create(std::nullopt, *default_registry)).value()});
  }
};

// Member order matters: the fixture is built before the server that reads its telemetry, and it is
// destroyed after both the client and the server.
struct Served {
  TelemetryFixture fixture;
  std::unique_ptr<MetricsServer> server;
  std::unique_ptr<httplib::Client> client;

  explicit Served(std::int32_t pid = telemetry::SystemStats::current_pid()) : fixture(pid) {
    // Port 0 lets the system choose a free port, which port() then reports, so tests do not clash
    // over a fixed port.
    auto bound = MetricsServer::bind(ServerState::create(fixture.telemetry), 0, "127.0.0.1");
    EXPECT_TRUE(bound.has_value());
    server = std::move(bound).value();
    server->start();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }
};

TEST(HealthHandler, CountsWholeSecondsFromTheStartInstant) {
  TelemetryFixture f;
  auto now = std::chrono::steady_clock::now();
  struct Case {
    std::chrono::steady_clock::time_point start;
    std::string body;
  };
  // A start 42.9 s ago gives 42, because uptime is truncated to whole seconds. A start in the
  // future gives 0, not a negative number.
  for (const auto& c : std::vector<Case>{{now - std::chrono::milliseconds(42900), "{\"uptime\":42}"},
                                         {now + std::chrono::hours(1), "{\"uptime\":0}"}}) {
    auto response = health_handler(ServerState{f.telemetry, c.start});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(MetricsHandler, WithoutMetricSetTheBodyIsEmpty) {
  TelemetryFixture f;
  // With no metric set, the handler still answers 200 with an empty body.
  f.telemetry->metrics = nullptr;
  auto response = metrics_handler(ServerState::create(f.telemetry));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "text/plain");
  EXPECT_EQ(response.body, "");
}

TEST(MetricsEndpoint, HealthAnswersJsonUptime) {
  Served s;
  auto res = s.client->Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // regex_match must cover the whole body, so nothing may follow the JSON object.
  EXPECT_TRUE(std::regex_match(res->body, std::regex(R"(\{"uptime":[0-9]+\})"))) << res->body;
}

TEST(MetricsEndpoint, MetricsListsOwnRegistryThenDefaultRegistryThenSystemLines) {
  Served s;
  // Records one known sample so its line can be found in the body.
  SelvaneMetrics::set_pegin_confirmation_depth(s.fixture.telemetry, kNetRegtest, 3, 18);
  auto res = s.client->Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
  const auto& body = res->body;
  const std::string sample = "pegin_confirmation_depth{btc_chain=\"regtest\",self_id=\"3\"} 18\n";
  auto own = body.find(sample);
  auto process = body.find("# TYPE process_threads gauge\n");
  auto system = body.find("system_application_pid ");
  ASSERT_NE(own, std::string::npos);
  // The sample appears only once, even though the default registry holds the same family.
  EXPECT_EQ(body.find(sample, own + 1), std::string::npos);  // the default registry's copy is left out
  // rfind(x, 0) == 0 tests that the body starts with x.
  EXPECT_EQ(body.rfind("# HELP pegin_confirmation_depth ", 0), 0u);  // the own registry starts the body
  EXPECT_LT(own, process);
  EXPECT_LT(process, system);
  // The pid line must carry this process's id, which shows the stats were sampled for the current
  // process.
  EXPECT_EQ(body.find("system_application_pid " + std::to_string(::getpid()) + "\n"), system);
  // Nothing but system lines after the first one.
  std::istringstream tail(body.substr(system));
  // Every line from the first system line to the end starts with "system_".
  for (std::string line; std::getline(tail, line);) EXPECT_EQ(line.rfind("system_", 0), 0u) << line;
}

// A body with a sample in every kind of family.
std::string busy_metrics_body() {
  TelemetryFixture f;
  const auto& t = f.telemetry;
  // One call of each recording kind, so the rendered body holds families of several kinds.
  SelvaneMetrics::set_pegin_confirmation_depth(t, kNetRegtest, 3, 18);
  SelvaneMetrics::observe_bitcoind_rpc_latency(t, kNetRegtest, 3, "getblockcount", 12);
  SelvaneMetrics::inc_signing_sessions(t, kNetRegtest, 3);
  SelvaneMetrics::observe_transaction_fee_rate(t, kNetRegtest, 3, 2.5);
  SelvaneMetrics::set_health(t, kNetRegtest, 3, 10, {{"bitcoind", "up"}, {"database", "down"}});
  return metrics_handler(ServerState::create(t)).body;
}

TEST(MetricsHandler, EveryMetricNameHasOneHelpAndOneTypeLine) {
  const std::string body = busy_metrics_body();
  std::map<std::string, int> help, type;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // regex_match must cover the whole line. The counts are kept by name, so a repeated HELP or
    // TYPE line shows up as a count above one.
    if (std::regex_match(line, m, std::regex(R"(# HELP (\S+) .*)"))) ++help[m[1]];
    if (std::regex_match(line, m, std::regex(R"(# TYPE (\S+) \S+)"))) ++type[m[1]];
  }
  // More than ten names shows that both the registries and the process lines are present.
  ASSERT_GT(help.size(), 10u);
  EXPECT_TRUE(help.contains("process_threads"));
  for (const auto& [name, count] : help) EXPECT_EQ(count, 1) << "HELP of " << name;
  for (const auto& [name, count] : type) EXPECT_EQ(count, 1) << "TYPE of " << name;
}

// promtool from $PROMTOOL or PATH; empty when there is none.
std::string find_promtool() {
  // A non-empty PROMTOOL wins over the PATH search.
  if (const char* given = std::getenv("PROMTOOL"); given && *given) return given;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/promtool";
    // Empty PATH entries are skipped rather than taken as the current directory.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

TEST(MetricsHandler, PrometheusAcceptsTheBody) {
  const std::string promtool = find_promtool();
  if (promtool.empty())
    GTEST_SKIP() << "promtool not found (set PROMTOOL or install Debian's prometheus package)";
  // mkdtemp fills in the XXXXXX in place, so dir_template then holds the created path.
  char dir_template[] = "/tmp/selvane-metrics-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  {
    std::ofstream out(dir + "/body");
    // The inner scope closes the stream, so the file is flushed before promtool reads it.
    out << busy_metrics_body();
  }
  const std::string command =
      "'" + promtool + "' check metrics < '" + dir + "/body' > '" + dir + "/report' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(dir + "/report");
  const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The directory is removed before any assertion, so a failing run leaves nothing behind.
  std::filesystem::remove_all(dir);
  // WEXITSTATUS means something only if the shell exited normally rather than being killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status)) << report;
  // 0: clean; 3: lint remarks only (names such as counters without _total
  // are fixed by the dashboards that read them). 1 is a body it cannot parse.
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << WEXITSTATUS(status) << ": " << report;
  // Even an accepted exit status fails the test if the report says linting broke.
  EXPECT_EQ(report.find("error while linting"), std::string::npos) << report;
}

TEST(MetricsEndpoint, MissingOwnProcessLeavesOutOnlyTheSystemLines) {
  // A pid taken as absent, so the system-stats sample finds no process.
  Served s(999999);
  SelvaneMetrics::inc_signing_sessions(s.fixture.telemetry, kNetRegtest, 3);
  auto res = s.client->Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The metric and process lines stay. Only the lines taken from the missing process are left out.
  EXPECT_NE(res->body.find("total_signing_sessions{"), std::string::npos);
  EXPECT_NE(res->body.find("process_threads"), std::string::npos);
  EXPECT_EQ(res->body.find("system_"), std::string::npos);
}

TEST(MetricsEndpoint, UnknownPathsAndOtherMethods) {
  Served s;
  struct Case {
    std::string method, path;
    int status;
  };
  // Unknown paths get 404 whatever the method. Known paths get 405 for methods other than GET.
  // "/metrics/" shows that a trailing slash is not stripped.
  for (const auto& c : std::vector<Case>{{"GET", "/nope", 404},
                                         {"GET", "/metrics/", 404},
                                         {"POST", "/metrics", 405},
                                         {"POST", "/health", 405},
                                         {"DELETE", "/metrics", 405},
                                         {"POST", "/nope", 404}}) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = s.client->send(req);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
  }
}

TEST(MetricsEndpoint, CorsPreflightAndSimpleRequests) {
  Served s;
  const std::string origin = "http://dashboard.example";
  struct Case {
    std::string method;
    std::string headers;
    bool allowed;
  };
  // The requested method must be GET or POST, compared with case ("get" is refused). The requested
  // headers are compared without case ("accept" passes), and one unknown header refuses the whole
  // list.
  for (const auto& c : std::vector<Case>{{"GET", "", true},
                                         {"POST", "Authorization, Content-Type", true},
                                         {"GET", "accept", true},
                                         {"PUT", "", false},
                                         {"get", "", false},
                                         {"GET", "x-custom", false},
                                         {"GET", "accept, x-custom", false}}) {
    SCOPED_TRACE(c.method + " / " + c.headers);
    httplib::Headers headers = {{"Origin", origin}, {"Access-Control-Request-Method", c.method}};
    if (!c.headers.empty()) headers.emplace("Access-Control-Request-Headers", c.headers);
    auto res = s.client->Options("/metrics", headers);
    ASSERT_TRUE(res);
    // A refused preflight gets 400 and no Allow-Origin header.
    if (!c.allowed) {
      EXPECT_EQ(res->status, 400);
      EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
      continue;
    }
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(res->get_header_value("Access-Control-Max-Age"), "3600");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "GET, POST");
  }
  // A simple request with an Origin also gets that origin echoed.
  auto res = s.client->Get("/health", {{"Origin", origin}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
}

TEST(MetricsServer, PortInUseIsAnError) {
  Served s;
  // A second bind to the port the first server holds, on the same address, must fail.
  auto second = MetricsServer::bind(ServerState::create(s.fixture.telemetry), s.server->port(), "127.0.0.1");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(), "Address already in use (os error 98)");
  EXPECT_EQ(second.error().debug(), "Bind(Os { code: 98, kind: AddrInUse, message: \"Address already in use\" })");
}

TEST(MetricsServer, TaskStopsTheServerOnShutdown) {
  Served s;
  std::stop_source shutdown;
  // metrics_server_task blocks until the token is stopped, then stops the server, so join returns
  // only after the stop.
  std::thread task([&] { metrics_server_task(*s.server, shutdown.get_token()); });
  // A first request shows the server answers before the stop is requested.
  ASSERT_TRUE(s.client->Get("/health"));
  shutdown.request_stop();
  task.join();
  httplib::Client after("127.0.0.1", s.server->port());
  // A new connection fails, so the listening socket is closed.
  EXPECT_FALSE(after.Get("/health"));
  s.server->stop();  // a second stop does nothing
}

TEST(MetricsServer, StopWithoutStartReleasesThePort) {
  TelemetryFixture f;
  // Bound but never started.
  auto first = std::move(MetricsServer::bind(ServerState::create(f.telemetry), 0, "127.0.0.1")).value();
  auto port = first->port();
  // Destroying the server must release the port, so the same port can be bound again at once.
  first.reset();
  auto again = MetricsServer::bind(ServerState::create(f.telemetry), port, "127.0.0.1");
  EXPECT_TRUE(again.has_value());
}

// A raw loopback connection that sends its request header slowly.
class Trickler {
 public:
  explicit Trickler(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Trickler() { ::close(fd_); }
  Trickler(const Trickler&) = delete;
  Trickler& operator=(const Trickler&) = delete;

  bool connected() const { return connected_; }

  // Sends the next byte of an endless header; false once the server has
  // closed the connection.
  bool send_next_byte() {
    static const std::string header = "GET /health HTTP/1.1\r\nHost: x\r\n";
    static const std::string line = "X-Slow: y\r\n";
    // The request line and Host come first, then an X-Slow line repeated forever, so the header
    // never reaches its blank line.
    const char byte = sent_ < header.size() ? header[sent_] : line[(sent_ - header.size()) % line.size()];
    ++sent_;
    if (::send(fd_, &byte, 1, MSG_NOSIGNAL) != 1) return false;
    char answer;
    // A non-blocking read: EAGAIN means the server has sent nothing and the connection is still
    // open. Any data, end of stream or other error counts as the server being done with it.
    const ssize_t n = ::recv(fd_, &answer, 1, MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int fd_;
  bool connected_ = false;
  std::size_t sent_ = 0;
};

// Sends one byte on each connection every `gap` until `stop` or `limit`;
// counts the connections the server closed.
struct TrickleLoop {
  std::vector<std::unique_ptr<Trickler>> connections;
  std::atomic<bool> stop{false};
  std::atomic<int> closed{0};
  std::thread thread;

  TrickleLoop(std::uint16_t port, int count, std::chrono::milliseconds gap, std::chrono::seconds limit) {
    // All connections are opened before the thread starts, so the thread can index them without
    // locking.
    for (int i = 0; i < count; ++i) connections.push_back(std::make_unique<Trickler>(port));
    thread = std::thread([this, gap, limit] {
      // open marks each connection once it has closed, so each closure is counted only once.
      std::vector<bool> open(connections.size(), true);
      const auto end = std::chrono::steady_clock::now() + limit;
      while (!stop && std::chrono::steady_clock::now() < end) {
        for (std::size_t i = 0; i < connections.size(); ++i) {
          if (open[i] && !connections[i]->send_next_byte()) {
            open[i] = false;
            ++closed;
          }
        }
        std::this_thread::sleep_for(gap);
      }
    });
  }
  ~TrickleLoop() {
    stop = true;
    thread.join();
  }
};

TEST(MetricsServer, ClientsTricklingTheirHeadersDoNotStallTheEndpoints) {
  Served s;
  // 30 connections sending one byte every 200 ms, for up to 20 s.
  TrickleLoop tricklers(s.server->port(), 30, std::chrono::milliseconds(200), std::chrono::seconds(20));
  for (const auto& t : tricklers.connections) ASSERT_TRUE(t->connected());
  // Gives the server time to accept the tricklers and start reading them before the real requests.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Far more than the second they need, far less than the tricklers last.
  s.client->set_connection_timeout(5, 0);
  s.client->set_read_timeout(5, 0);
  // Each request must be answered within 5 s while all 30 tricklers are still going.
  for (const char* path : {"/health", "/metrics", "/health"}) {
    auto res = s.client->Get(path);
    ASSERT_TRUE(res) << path << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << path;
  }
}

TEST(MetricsServer, AConnectionThatDoesNotFinishItsHeaderInTimeIsClosed) {
  Served s;
  const auto start = std::chrono::steady_clock::now();
  // One trickler that would go on for 60 s. The loop below waits at most 30 s for the server to
  // close it.
  TrickleLoop trickler(s.server->port(), 1, std::chrono::milliseconds(200), std::chrono::seconds(60));
  while (trickler.closed == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(trickler.closed, 1);
}

TEST(MetricsServer, KeepAliveConnectionsServeSeveralRequests) {
  Served s;
  s.client->set_keep_alive(true);
  for (int i = 0; i < 7; ++i) {
    // With keep-alive, the seven alternating requests share one connection.
    auto res = s.client->Get(i % 2 == 0 ? "/health" : "/metrics");
    ASSERT_TRUE(res) << i << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << i;
  }
}

// ---- bounded requests --------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// A raw loopback connection, for what httplib's client would not send.
class Raw {
 public:
  explicit Raw(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Whether all of `bytes` went out.
  bool send(std::string_view bytes) {
    // send may take only part of the buffer, so it loops. Zero or an error counts as failure.
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One answer: its header and a body of its Content-Length; empty when
  // none comes within `limit` or the connection ends first.
  std::string answer(std::chrono::seconds limit = std::chrono::seconds(15)) {
    // One deadline covers all the reads for this answer.
    const auto deadline = Clock::now() + limit;
    for (;;) {
      // Buffered bytes are checked first, so a pipelined answer already received comes back
      // without waiting.
      if (auto complete = take_answer()) return *complete;
      if (!receive(deadline)) return {};
    }
  }

  // Whether the server closes the connection within `limit` (what it still
  // sends is read and dropped).
  bool closed_within(std::chrono::seconds limit) {
    // Whatever arrives is discarded, so the buffer does not grow while waiting for the close.
    const auto deadline = Clock::now() + limit;
    while (receive(deadline)) received_.clear();
    return eof_;
  }

  // What the server still sends until it closes the connection or `limit`
  // passes, and whether it closed it.
  std::pair<std::string, bool> rest_until_closed(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (receive(deadline)) {
    }
    // Hands back the buffer and leaves it empty.
    return {std::exchange(received_, {}), eof_};
  }

 private:
  // Reads once; false at the end of the connection or the deadline.
  bool receive(Clock::time_point deadline) {
    // Remaining time in milliseconds. At or past the deadline, or if poll times out, the read
    // fails without touching eof_.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    // Zero is an orderly close and a negative value is an error. Both end the connection for good.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    received_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<std::string> take_answer() {
    // The head ends at the first blank line. Without one, the answer is not complete yet.
    const auto end = received_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::smatch m;
    const std::string head = received_.substr(0, end);
    std::size_t length = 0;
    // The match is case-insensitive and must follow a CRLF, so it cannot match the status line.
    // With no Content-Length, the body is taken as empty.
    if (std::regex_search(head, m, std::regex(R"(\r\nContent-Length: ([0-9]+))", std::regex::icase)))
      length = std::stoul(m[1]);
    // For example, a head ending at index 100 with length 15 needs 119 bytes buffered: the head,
    // the 4-byte blank line and the body.
    if (received_.size() < end + 4 + length) return std::nullopt;
    std::string answer = received_.substr(0, end + 4 + length);
    // Any bytes after this answer stay buffered for the next one.
    received_.erase(0, answer.size());
    return answer;
  }

  int fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string received_;
};

// Everything up to the first CRLF, or the whole string if there is none.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The server refuses these from their header alone: had it waited for a
// body, the client, which sends none, would get its answer only at the
// request deadline, and not these statuses.
TEST(MetricsServer, RefusalsComeBeforeAnyBodyAndCloseTheConnection) {
  Served s;
  struct Case {
    std::string request;
    std::string status;
  };
  const std::string post = "POST /x HTTP/1.1\r\nHost: x\r\n";
  // Each case is a complete header with no body. The last is a header that never ends. Every
  // expected status must arrive without the server waiting for more bytes.
  for (const auto& c : std::vector<Case>{
           {post + "Content-Length: 40000000000\r\n\r\n", "HTTP/1.1 413 Content Too Large"},
           {post + "Content-Length: 8193\r\n\r\n", "HTTP/1.1 413 Content Too Large"},
           {post + "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 411 Length Required"},
           {post + "Content-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {"GET /health HTTP/1.1\r\n" + std::string(70 * 1024, 'X'), "HTTP/1.1 431 Request Header Fields Too Large"},
       }) {
    SCOPED_TRACE(c.request.substr(0, 60));
    Raw raw(s.server->port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(c.request));
    EXPECT_EQ(status_line(raw.answer()), c.status);
    // After a refusal the server must also close the connection.
    EXPECT_TRUE(raw.closed_within(std::chrono::seconds(15)));
  }
}

// httplib would give up on these part way and read what follows as more
// requests (here a valid one sent along with each): one answer, saying the
// connection closes, and the connection closes.
TEST(MetricsServer, RequestsHttplibCannotTakeWholeCloseTheConnection) {
  Served s;
  const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string request;
    std::string status;
  };
  // Each malformed request is followed by a valid one in the same send. The server must answer
  // only the first and then close the connection.
  for (const auto& c : std::vector<Case>{
           // Past httplib's bound on a field line, within the gate's on a header.
           {"GET /health HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(10 * 1024, 'a') + "\r\nAccept: */*\r\n\r\n",
            "HTTP/1.1 431 Request Header Fields Too Large"},
           {"BREW /health HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {"GET /health HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {"GET /health\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {"GET /health?q=" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
       }) {
    SCOPED_TRACE(c.request.substr(0, 60));
    Raw raw(s.server->port());
    ASSERT_TRUE(raw.connected());
    // Both requests go out together, so the valid one is already buffered when the first is
    // refused.
    ASSERT_TRUE(raw.send(c.request + next));
    const auto answer = raw.answer();
    EXPECT_EQ(status_line(answer), c.status);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    const auto [rest, closed] = raw.rest_until_closed(std::chrono::seconds(15));
    // Nothing after the first answer: the pipelined /health is never answered.
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(closed);
  }
}

// Every answer is whole, whatever range (and condition on it) is asked for.
TEST(MetricsServer, RangesAreNotServed) {
  Served s;
  // Range and If-Range in several shapes, with the field name in either case, including an
  // inverted range.
  for (const std::string fields : {"Range: bytes=0-0\r\n",
                                   "Range: bytes=0-0\r\nIf-Range: \"x\"\r\n",
                                   "If-Range: Wed, 21 Oct 2015 07:28:00 GMT\r\n",
                                   "range: bytes=0-,0-,0-\r\n",
                                   "Range: bytes=9-2\r\n"}) {
    SCOPED_TRACE(fields);
    Raw raw(s.server->port());
    ASSERT_TRUE(raw.send("GET /health HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"));
    const auto answer = raw.answer();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.find("Content-Range"), std::string::npos) << answer;
    // The body runs from the blank line to the end of the answer and is exactly the JSON object,
    // so no multipart wrapper was added.
    EXPECT_TRUE(std::regex_search(answer, std::regex(R"(\r\n\r\n\{"uptime":[0-9]+\}$)"))) << answer;
  }
}

TEST(MetricsServer, LinesMayEndInABareLineFeed) {
  Served s;
  // Bare LF endings, mixed endings, and an empty line before the request line.
  for (const std::string request : {"GET /health HTTP/1.1\nHost: x\n\n",
                                    "GET /health HTTP/1.1\r\nHost: x\n\r\n",
                                    "\r\nGET /health HTTP/1.1\nHost: x\r\n\n"}) {
    SCOPED_TRACE(request);
    Raw raw(s.server->port());
    ASSERT_TRUE(raw.send(request));
    const auto answer = raw.answer();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_TRUE(std::regex_search(answer, std::regex(R"(\r\n\r\n\{"uptime":[0-9]+\}$)"))) << answer;
  }
}

// The length a request states, or 0 when it states none, is all of its
// body: what follows is the next request on the connection.
TEST(MetricsServer, ABodyEndsWhereItsLengthSaysAndTheNextRequestFollows) {
  Served s;
  const std::string next = "GET /health HTTP/1.1\nHost: x\n\n";
  // A 10-byte body with a stated length, a POST with no length and so an empty body, and a GET
  // that uses only LFs.
  for (const std::string first : {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789",
                                  "POST /x HTTP/1.1\r\nHost: x\r\n\r\n",
                                  "GET /nope HTTP/1.1\nHost: x\n\n"}) {
    SCOPED_TRACE(first);
    Raw raw(s.server->port());
    ASSERT_TRUE(raw.send(first + next));  // both at once
    // /x and /nope have no route and get 404. The 200 that follows shows the server found the
    // right boundary between the two requests.
    EXPECT_EQ(status_line(raw.answer()), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(status_line(raw.answer()), "HTTP/1.1 200 OK");
  }
}

// A client streams a body the request gives no length for, as fast as it
// can: the server is not to keep it, and cuts the stream off.
TEST(MetricsServer, AStreamedBodyIsNeitherKeptNorReadOnAndOn) {
  Served s;
  // A first request makes sure the workers and their buffers are already part of the memory
  // baseline.
  ASSERT_TRUE(s.client->Get("/health"));  // the workers and their buffers exist
  // 256 MiB in total, sent in 1 MiB blocks.
  constexpr std::size_t kStreamBytes = 256u << 20;
  const std::string data(1u << 20, 'x');
  struct Case {
    std::string header;
    std::string block;  // sent over and over
  };
  for (const auto& [header, block] : std::vector<Case>{
           {"POST /x HTTP/1.1\r\nHost: x\r\n\r\n", data},
           {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "100000\r\n" + data + "\r\n"}}) {
    SCOPED_TRACE(header);
    // Skipped where the peak resident size cannot be reset.
    if (!::selvane::testing::reset_peak_resident()) GTEST_SKIP() << "the peak resident size cannot be reset here";
    const std::size_t before = ::selvane::testing::peak_resident_bytes();
    Raw raw(s.server->port());
    ASSERT_TRUE(raw.send(header));
    std::size_t sent = 0;
    const auto start = Clock::now();
    while (sent < kStreamBytes && raw.send(block)) sent += block.size();
    const auto elapsed = Clock::now() - start;
    EXPECT_LT(sent, kStreamBytes) << "the server read the whole stream";
    EXPECT_LT(elapsed, std::chrono::seconds(30));
    // Peak growth below 64 MiB shows the server did not keep the body.
    EXPECT_LT(::selvane::testing::peak_growth(before, ::selvane::testing::peak_resident_bytes()), 64u << 20)
        << "bytes more at the peak";
  }
}

// httplib listens with a backlog of 5: connections arriving together beyond
// it are dropped. A listening socket's TCP_INFO gives its backlog.
TEST(MetricsServer, ListensWithTheSystemsLargestBacklog) {
  Served s;
  std::optional<unsigned> backlog;
  // Scans this process's descriptors to find the server's listening socket.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t size = sizeof(listening);
    sockaddr_in address{};
    socklen_t address_size = sizeof(address);
    // SO_ACCEPTCONN is non-zero only for a listening socket. Other descriptors are skipped.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) != 0 ||
        address.sin_family != AF_INET || ntohs(address.sin_port) != s.server->port())
      continue;
    tcp_info info{};
    socklen_t info_size = sizeof(info);
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_size), 0);
    backlog = info.tcpi_sacked;  // a listening socket's largest accept queue
  }
  ASSERT_TRUE(backlog.has_value());
  unsigned system_limit = SOMAXCONN;
  // If the file cannot be read, SOMAXCONN stays as the limit. The expected backlog is the smaller
  // of the two.
  std::ifstream("/proc/sys/net/core/somaxconn") >> system_limit;
  EXPECT_EQ(*backlog, std::min<unsigned>(SOMAXCONN, system_limit));
}

std::size_t open_descriptors() {
  // Counts the entries in /proc/self/fd. The iterator's own descriptor adds the same amount to
  // every count, so differences are unaffected.
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// Idle connections beyond the cap cost the server no descriptors: the
// oldest are closed, and a client that sends its request is answered.
TEST(MetricsServer, ConnectionsBeyondTheCapCloseTheOldestIdleOnes) {
  Served s;
  ASSERT_TRUE(s.client->Get("/health"));
  const std::size_t before = open_descriptors();
  // 400 idle connections. Each also costs the test one descriptor, which is subtracted below.
  constexpr std::size_t kIdle = 400;
  std::vector<std::unique_ptr<Raw>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Raw>(s.server->port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Accepted after every idle one, so answered once all of them are held.
  auto res = s.client->Get("/health");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  // Subtracting this test's own idle sockets leaves what the server holds. It must stay within the
  // gate's connection cap plus a small margin.
  const std::size_t held_by_server = open_descriptors() - before - kIdle;
  EXPECT_LE(held_by_server, detail::GateLimits{}.max_connections + 4);
  // The first 100 connections, the oldest, must be closed by the server.
  for (std::size_t i = 0; i < 100; ++i) EXPECT_TRUE(idle[i]->closed_within(std::chrono::seconds(15))) << i;
}

// ---- answers ---------------------------------------------------------------------

// The heads of a stream of answers, read as it arrives; bodies are counted
// past, not kept.
class AnswerHeads {
 public:
  // Bytes still owed to a body are skipped. Other bytes gather in pending_ until a blank line ends
  // a head.
  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      if (body_left_ > 0) {
        const auto n = std::min(body_left_, bytes.size());
        body_left_ -= n;
        bytes.remove_prefix(n);
        continue;
      }
      // before gives how much of pending_ came from earlier calls. For example, with 10 pending,
      // 20 new and the blank line ending at 25, end + 4 = 29, so 19 bytes of this chunk are used
      // and 1 starts the body.
      const std::size_t before = pending_.size();
      pending_.append(bytes);
      const auto end = pending_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      heads_.push_back(pending_.substr(0, end));
      pending_.clear();
      bytes.remove_prefix(end + 4 - before);
      std::smatch m;
      // The head's Content-Length, if there is one, sets how many bytes to skip next.
      if (std::regex_search(heads_.back(), m, std::regex(R"(\r\nContent-Length: ([0-9]+))", std::regex::icase)))
        body_left_ = std::stoul(m[1]);
    }
  }
  const std::vector<std::string>& heads() const { return heads_; }

 private:
  std::string pending_;
  std::size_t body_left_ = 0;
  std::vector<std::string> heads_;
};

// Connection after connection, pipelines `pipelined` copies of `request`
// and reads the answers at about 400 kB/s, until stopped.
class SlowReader {
 public:
  // The thread starts in the initializer list. stop_, mutex_ and answers_ are declared before
  // thread_, so they are constructed before it can use them.
  SlowReader(std::uint16_t port, std::string request, int pipelined)
      : thread_([this, port, request = std::move(request), pipelined] {
          std::string requests;
          for (int i = 0; i < pipelined; ++i) requests += request;
          while (!stop_) read_one_connection(port, requests);
        }) {}
  ~SlowReader() {
    stop_ = true;
    thread_.join();
  }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  std::vector<std::string> heads() {
    // The heads are copied under the lock, since the thread keeps feeding answers_.
    std::lock_guard lock(mutex_);
    return answers_.heads();
  }

 private:
  void read_one_connection(std::uint16_t port, std::string_view requests) {
    Raw raw(port);
    if (!raw.connected() || !raw.send(requests)) return;
    const int fd = raw.fd();
    char chunk[4096];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // A 100 ms poll lets the loop notice stop_ even when nothing arrives.
      if (::poll(&p, 1, 100) == 0) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) return;
      {
        std::lock_guard lock(mutex_);
        answers_.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
      }
      // 4 KiB every 10 ms gives the rate of about 400 kB/s.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  AnswerHeads answers_;
  std::thread thread_;
};

// A few kilobytes of ranges would have the whole body copied for each range,
// and readers that take their time over such answers would hold every
// worker. Answers are whole, and the workers stay free for /health.
TEST(MetricsServer, SlowReadersOfRangedRequestsGetWholeAnswersAndHealthStaysPrompt) {
  Served s;
  std::string ranges = "bytes=0-";
  // 2000 ranges, each from 0 to the end, so each one covers the whole body.
  for (int i = 1; i < 2000; ++i) ranges += ",0-";
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nRange: " + ranges + "\r\n\r\n";
  std::vector<std::unique_ptr<SlowReader>> readers;
  // Three readers, each pipelining 5 copies per connection.
  for (int i = 0; i < 3; ++i) readers.push_back(std::make_unique<SlowReader>(s.server->port(), request, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  s.client->set_connection_timeout(5, 0);
  s.client->set_read_timeout(5, 0);
  Clock::duration slowest{};
  // 40 probes 100 ms apart, all made while the readers are active.
  for (int i = 0; i < 40; ++i) {
    const auto start = Clock::now();
    auto res = s.client->Get("/health");
    const auto took = Clock::now() - start;
    ASSERT_TRUE(res) << i << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    slowest = std::max(slowest, took);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A bound, not a race: /health takes milliseconds when a worker is free.
  EXPECT_LT(slowest, std::chrono::seconds(1))
      << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";

  for (auto& reader : readers) {
    const auto heads = reader->heads();
    // At least 5 heads means at least one connection had all its pipelined requests answered.
    EXPECT_GE(heads.size(), 5u);
    for (const auto& head : heads) {
      EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
      // No multipart type and no Content-Range: the ranges were ignored and each answer is the
      // whole body.
      EXPECT_FALSE(std::regex_search(head, std::regex("multipart|Content-Range", std::regex::icase))) << head;
    }
  }
}

}  // namespace
}  // namespace selvane::http
