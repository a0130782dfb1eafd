// How long a new channel of the chain node waits for its first call while
// four processes of peers reconnect to the port as fast as it lets them go,
// far more of them than its cap: the median seconds of a HealthCheck on a
// fresh channel ("fresh_p50_s"), and as a multiple of the same on the quiet
// port measured in the same run ("x_quiet").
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

#include "bin/churning_peers.h"
#include "rpc/fake_selvane.h"
#include "rpc/server.h"
#include "unary_call.h"

namespace selvane::rpc {
namespace {

using Clock = std::chrono::steady_clock;
// The cap this limit gives (170), as a member run under it has.
constexpr rlim_t kOpenFiles = 1024;
constexpr int kProcesses = 4;
constexpr int kPeersEach = 1024;
constexpr int kCalls = 11;

// The seconds of a new channel's first call, or a negative number when it
// failed.
double first_call_seconds(int port) {
  static std::atomic<int> channels = 0;
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  arguments.SetInt("selvane.bench.channel", ++channels);
  const auto start = Clock::now();
  grpc::GenericStub stub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                                   grpc::InsecureChannelCredentials(), arguments));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  context.set_wait_for_ready(true);
  if (!health_check(stub, context, {})) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median_first_call(int port) {
  std::vector<double> seconds;
  for (int i = 0; i < kCalls; ++i) {
    const double took = first_call_seconds(port);
    if (took < 0) return -1;
    seconds.push_back(took);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::nth_element(seconds.begin(), seconds.begin() + kCalls / 2, seconds.end());
  return seconds[kCalls / 2];
}

void BM_NewChannelWhilePeersChurnAtTheCap(benchmark::State& state) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  const rlimit capped{std::min(kOpenFiles, own.rlim_max), own.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &capped);
  auto address = parse_socket_address("127.0.0.1:0");
  auto server = std::move(GrpcServer::start(*address, config::GrpcConfig::defaults(),
                                            SelvaneServer(std::make_shared<testing::FakeSelvane>())))
                    .value();
  ::setrlimit(RLIMIT_NOFILE, &own);
  const int port = server->port();
  const double quiet = median_first_call(port);
  double churned = 0;
  {
    ::selvane::testing::ChurningPeers churning(port, kProcesses, kPeersEach);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (auto _ : state) churned = median_first_call(port);
  }
  server.reset();
  if (quiet < 0 || churned < 0) return state.SkipWithError("a call failed");
  state.counters["fresh_p50_s"] = churned;
  state.counters["quiet_p50_s"] = quiet;
  state.counters["x_quiet"] = churned / quiet;
}
BENCHMARK(BM_NewChannelWhilePeersChurnAtTheCap)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace selvane::rpc
