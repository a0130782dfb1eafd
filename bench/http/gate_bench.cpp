// A /health round trip on a new connection while the metrics port holds
// connections whose headers are not complete yet, as a multiple of the same
// round trip with none ("x_no_idle", measured in the same run). The gate's
// work per wake-up is to be the new bytes alone: a gate that searched every
// buffered header again at each one makes this grow with their number and
// their size.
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

// Below the header limit, so that the gate keeps reading and holding them.
constexpr std::size_t kIdleHeaderBytes = 60 * 1024;

std::unique_ptr<MetricsServer> serve() {
  static const auto telemetry = telemetry::Telemetry::create();
  auto server = std::move(MetricsServer::bind(ServerState::create(telemetry), 0, "127.0.0.1")).value();
  server->start();
  return server;
}

// A connection that has sent most of a header and nothing that ends it.
int idle_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return fd;
  std::string header = "GET /health HTTP/1.1\r\n";
  while (header.size() < kIdleHeaderBytes) header += "X-Fill: " + std::string(1000, 'x') + "\r\n";
  [[maybe_unused]] auto sent = ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
  return fd;
}

bool round_trip(std::uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/health");
  return res && res->status == 200;
}

double baseline_seconds() {
  static const double seconds = [] {
    auto server = serve();
    constexpr int kRounds = 300;
    for (int i = 0; i < 20; ++i) round_trip(server->port());
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) round_trip(server->port());
    return std::chrono::duration<double>(Clock::now() - start).count() / kRounds;
  }();
  return seconds;
}

// The idle connections live until the header deadline (5 s); the run is
// kept well within it.
void BM_HealthBesideUnfinishedHeaders(benchmark::State& state) {
  const double baseline = baseline_seconds();
  auto server = serve();
  std::vector<int> idle;
  for (std::int64_t i = 0; i < state.range(0); ++i) idle.push_back(idle_connection(server->port()));
  round_trip(server->port());  // the gate has read every idle header by now
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!round_trip(server->port())) state.SkipWithError("no answer");
  }
  const double per_iteration =
      std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  state.counters["x_no_idle"] = per_iteration / baseline;
  for (int fd : idle) ::close(fd);
}
BENCHMARK(BM_HealthBesideUnfinishedHeaders)
    ->Arg(0)
    ->Arg(250)
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace selvane::http
