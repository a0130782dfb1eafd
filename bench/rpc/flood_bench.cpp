// How long the chain node's calls wait while 512 connections without a
// call flood the port with PRIORITY frames (and a few other frames no call
// pays for) as fast as the port takes them: the median of a unary
// HealthCheck on the chain node's established connection and on a fresh
// one, in seconds ("p50_s", "fresh_p50_s"), and as a multiple of the same
// call on the quiet port measured in the same run ("x_quiet").
#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bin/raw_peer.h"
#include "rpc/fake_selvane.h"
#include "rpc/server.h"
#include "unary_call.h"

namespace selvane::rpc {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFlooders = 512;
constexpr int kFloodThreads = 4;
constexpr int kCalls = 20;

bool call(grpc::GenericStub& stub) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  context.set_wait_for_ready(true);
  return health_check(stub, context, {});
}

std::unique_ptr<grpc::GenericStub> fresh_stub(int port) {
  static std::atomic<int> channels = 0;
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  arguments.SetInt("selvane.bench.channel", ++channels);
  return std::make_unique<grpc::GenericStub>(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), arguments));
}

// The median seconds of one call, each made by `make` (negative when one
// failed).
template <class Call>
double median_seconds(Call make) {
  std::vector<double> seconds;
  for (int i = 0; i < kCalls; ++i) {
    const auto start = Clock::now();
    if (!make()) return -1;
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::nth_element(seconds.begin(), seconds.begin() + kCalls / 2, seconds.end());
  return seconds[kCalls / 2];
}

std::string flood_bytes() {
  std::string flood;
  const std::string priority("\0\0\0\0\x0f", 5);  // on the root, weight 16
  for (std::uint32_t stream = 1; flood.size() < 16 * 1024; stream += 2) {
    flood += ::selvane::testing::RawPeer::frame_bytes(0x2, 0, stream, priority);
    if (stream % 16 == 1) flood += ::selvane::testing::RawPeer::frame_bytes(0x20, 0, 0, "unknown");
    if (stream % 16 == 5) flood += ::selvane::testing::RawPeer::frame_bytes(0x6, 0x1, 0, std::string(8, '\0'));
  }
  return flood;
}

void BM_CallWhilePeersFloodThePort(benchmark::State& state) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  const rlimit raised{own.rlim_max, own.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &raised);
  auto address = parse_socket_address("127.0.0.1:0");
  auto server = std::move(GrpcServer::start(*address, config::GrpcConfig::defaults(),
                                            SelvaneServer(std::make_shared<testing::FakeSelvane>())))
                    .value();
  const int port = server->port();
  auto established = fresh_stub(port);
  call(*established);
  const double quiet = median_seconds([&] { return call(*established); });

  const auto flood = flood_bytes();
  std::atomic<bool> stop = false;
  std::vector<std::thread> flooders;
  for (int t = 0; t < kFloodThreads; ++t) {
    flooders.emplace_back([&] {
      std::vector<std::unique_ptr<::selvane::testing::RawPeer>> peers(kFlooders / kFloodThreads);
      while (!stop) {
        for (auto& peer : peers) {
          if (!peer || !peer->read_available()) peer = std::make_unique<::selvane::testing::RawPeer>(port);
          peer->send_without_reading(flood);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double on_established = 0, on_fresh = 0;
  for (auto _ : state) {
    on_established = median_seconds([&] { return call(*established); });
    on_fresh = median_seconds([&] { return call(*fresh_stub(port)); });
  }
  stop = true;
  for (auto& thread : flooders) thread.join();
  server.reset();
  ::setrlimit(RLIMIT_NOFILE, &own);
  if (on_established < 0 || on_fresh < 0) return state.SkipWithError("a call failed");
  state.counters["p50_s"] = on_established;
  state.counters["fresh_p50_s"] = on_fresh;
  state.counters["x_quiet"] = on_established / quiet;
}
BENCHMARK(BM_CallWhilePeersFloodThePort)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace selvane::rpc
