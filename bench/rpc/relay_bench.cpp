// What the relay in front of gRPC costs a call: a unary HealthCheck through
// the port, as a multiple ("x_straight") of the same call on a server that
// serves the same router straight from gRPC's own listener, measured in the
// same run. One channel and one call at a time: the latency a chain node
// sees; then clients on channels of their own calling at once, and calls
// that carry a large request, as the time for the same work.
#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/detail/router.h"
#include "rpc/fake_selvane.h"
#include "rpc/server.h"
#include "unary_call.h"

namespace selvane::rpc {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 2000;

// An empty message in gRPC's framing is no bytes at all; a larger one is
// an unknown bytes field the decoder skips.
std::string request_of(std::size_t size) {
  if (size == 0) return {};
  std::string message(1, '\x0a');
  for (std::size_t n = size; ; n >>= 7) {
    message += static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
    if (n < 0x80) break;
  }
  message.append(size, 'm');
  return message;
}

bool call(grpc::GenericStub& stub, const std::string& message = {}) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return health_check(stub, context, message);
}

std::unique_ptr<grpc::GenericStub> stub_for(int port) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  return std::make_unique<grpc::GenericStub>(channel);
}

// The router on gRPC's own listener, without the relay.
class Straight {
 public:
  Straight() : router_(SelvaneServer(std::make_shared<testing::FakeSelvane>())) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&router_);
    server_ = builder.BuildAndStart();
  }
  ~Straight() {
    server_->Shutdown();
    router_.stop_workers(Clock::now());
  }
  int port() const { return port_; }

 private:
  detail::Router router_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

std::unique_ptr<GrpcServer> through_the_port() {
  auto address = parse_socket_address("127.0.0.1:0");
  return std::move(GrpcServer::start(*address, config::GrpcConfig::defaults(),
                                     SelvaneServer(std::make_shared<testing::FakeSelvane>())))
      .value();
}

double seconds_per_call(grpc::GenericStub& stub, int calls) {
  call(stub);  // connected
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) call(stub);
  return std::chrono::duration<double>(Clock::now() - start).count() / calls;
}

void BM_UnaryCallThroughThePort(benchmark::State& state) {
  Straight straight;
  auto direct = stub_for(straight.port());
  const double baseline = seconds_per_call(*direct, kCalls);
  auto server = through_the_port();
  auto stub = stub_for(server->port());
  call(*stub);
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!call(*stub)) state.SkipWithError("the call failed");
  }
  const double per_call =
      std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  state.counters["x_straight"] = per_call / baseline;
  state.counters["straight_us"] = baseline * 1e6;
}
BENCHMARK(BM_UnaryCallThroughThePort)->Iterations(kCalls)->Unit(benchmark::kMicrosecond)->UseRealTime();

// `clients` threads, each on a channel of its own, making `calls` calls of
// `message` each; the seconds it took all of them.
double seconds_for(int port, int clients, int calls, const std::string& message) {
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (int i = 0; i < clients; ++i) {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    arguments.SetInt("selvane.bench.channel", i);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                             arguments);
    stubs.push_back(std::make_unique<grpc::GenericStub>(channel));
    call(*stubs.back());
  }
  std::atomic<int> failed = 0;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& stub : stubs) {
    threads.emplace_back([&, s = stub.get()] {
      for (int i = 0; i < calls; ++i) failed += call(*s, message) ? 0 : 1;
    });
  }
  for (auto& thread : threads) thread.join();
  return failed ? -1 : std::chrono::duration<double>(Clock::now() - start).count();
}

// Arguments: clients, calls per client, request bytes.
void BM_ConcurrentCallsThroughThePort(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int calls = static_cast<int>(state.range(1));
  const auto message = request_of(static_cast<std::size_t>(state.range(2)));
  Straight straight;
  const double baseline = seconds_for(straight.port(), clients, calls, message);
  auto server = through_the_port();
  double through = 0;
  for (auto _ : state) through = seconds_for(server->port(), clients, calls, message);
  if (baseline <= 0 || through <= 0) return state.SkipWithError("a call failed");
  state.counters["x_straight"] = through / baseline;
  state.counters["straight_MBps"] =
      static_cast<double>(clients) * calls * static_cast<double>(message.size()) / baseline / 1e6;
  state.counters["calls_per_s"] = static_cast<double>(clients) * calls / through;
}
BENCHMARK(BM_ConcurrentCallsThroughThePort)
    ->Args({16, 200, 0})
    ->Args({4, 20, 3 << 20})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace selvane::rpc
