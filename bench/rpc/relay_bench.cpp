// What the relay in front of gRPC costs a call: a unary HealthCheck through
// the port, as a multiple ("x_straight") of the same call on a server that
// serves the same router straight from gRPC's own listener, measured in the
// same run. One channel and one call at a time: the latency a chain node
// sees.
#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "rpc/detail/router.h"
#include "rpc/fake_selvane.h"
#include "rpc/server.h"

namespace selvane::rpc {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 2000;

// An empty message in gRPC's framing is no bytes at all.
bool call(grpc::GenericStub& stub) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::ByteBuffer request, response;
  grpc::Slice empty("");
  request = grpc::ByteBuffer(&empty, 1);
  grpc::Status status;
  bool done = false;
  std::mutex mutex;
  std::condition_variable finished;
  stub.UnaryCall(&context, "/selvane.Selvane/HealthCheck", grpc::StubOptions(), &request, &response,
                 [&](grpc::Status s) {
                   std::lock_guard lock(mutex);
                   status = std::move(s);
                   done = true;
                   finished.notify_one();
                 });
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return done; });
  return status.ok();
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

}  // namespace
}  // namespace selvane::rpc
