// The gate's work as bytes arrive on connections whose headers are not
// complete yet: one byte on each of 250 such connections, then a /health
// round trip, with 60 KiB already buffered on each, as a multiple of the
// same with 100 bytes buffered ("x_small_headers", measured in the same
// run). Work per arriving byte is to be independent of what is buffered: a
// gate that searched every buffered header again at each wake-up made this
// grow with their number and size.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/metrics_server.h"

namespace selvane::http {
namespace {

using Clock = std::chrono::steady_clock;

// Below the gate's cap, so that it keeps every one of them.
constexpr int kConnections = 250;
constexpr std::size_t kSmallHeaderBytes = 100;
constexpr int kRounds = 100;

std::unique_ptr<MetricsServer> serve() {
  static const auto telemetry = telemetry::Telemetry::create();
  auto server = std::move(MetricsServer::bind(ServerState::create(telemetry), 0, "127.0.0.1")).value();
  server->start();
  return server;
}

bool round_trip(std::uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/health");
  return res && res->status == 200;
}

// Connections that have sent `header_bytes` of a header and nothing that
// ends it; they live until the header deadline (5 s), well beyond a run.
class Unfinished {
 public:
  Unfinished(std::uint16_t port, std::size_t header_bytes) {
    std::string header = "GET /health HTTP/1.1\r\n";
    while (header.size() < header_bytes) header += "X-Fill: " + std::string(100, 'x') + "\r\n";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kConnections; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      fds_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        [[maybe_unused]] auto sent = ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
    }
    round_trip(port);  // the gate has taken them all in
  }
  ~Unfinished() {
    for (int fd : fds_) ::close(fd);
  }

  // One more header byte on each.
  void trickle() const {
    for (int fd : fds_) [[maybe_unused]] auto sent = ::send(fd, "x", 1, MSG_NOSIGNAL);
  }

 private:
  std::vector<int> fds_;
};

double seconds_per_round(std::size_t header_bytes) {
  auto server = serve();
  Unfinished unfinished(server->port(), header_bytes);
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    unfinished.trickle();
    round_trip(server->port());
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / kRounds;
}

void BM_TrickleIntoUnfinishedHeaders(benchmark::State& state) {
  static const double baseline = seconds_per_round(kSmallHeaderBytes);
  auto server = serve();
  Unfinished unfinished(server->port(), static_cast<std::size_t>(state.range(0)));
  const auto start = Clock::now();
  for (auto _ : state) {
    unfinished.trickle();
    if (!round_trip(server->port())) state.SkipWithError("no answer");
  }
  const double per_iteration =
      std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  state.counters["x_small_headers"] = per_iteration / baseline;
}
BENCHMARK(BM_TrickleIntoUnfinishedHeaders)
    ->Arg(kSmallHeaderBytes)
    ->Arg(60 * 1024)
    ->Iterations(kRounds)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace selvane::http
