#pragma once
// The router: gRPC hands it every call that no registered service takes;
// it serves the 25 methods of selvane.Selvane and answers every other path
// with Unimplemented.
#include <grpcpp/generic/async_generic_service.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "rpc/detail/pool.h"
#include "rpc/serving_settings.h"

namespace selvane::rpc::detail {

// Whether the path is one of the methods of selvane.Selvane.
bool is_selvane_method(std::string_view path);

// The connection a call came on, as the relay names it: a key unique to the
// connection and the client's address.
struct CallOrigin {
  std::string connection;
  std::string peer;
};
CallOrigin origin_of(grpc::GenericCallbackServerContext& ctx);

class Router final : public grpc::CallbackGenericService {
 public:
  explicit Router(SelvaneServer settings);
  ~Router() override;

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  const SelvaneServer& settings() const { return settings_; }
  WorkerPool& pool() { return *pool_; }
  WorkerPool& liveness_pool() { return *liveness_pool_; }
  // Ends both pools by the deadline; gives how many handlers were left running.
  std::size_t stop_workers(WorkerPool::Clock::time_point deadline);
  Timer& timer() { return timer_; }
  ConnectionLimiter* limiter() { return limiter_.get(); }

  // Calls open at once, over all connections: each one holds gRPC's stream
  // state and the call's own, whether it runs, waits for a slot or a worker,
  // or only waits for its request. Beyond the bound a call is refused.
  // (Streams per connection are bounded by the relay, before gRPC.)
  static constexpr std::size_t kMaxOpenCalls = 4096;
  // Counts a call in; false when the bound is reached.
  bool call_started();
  void call_ended();

 private:
  std::atomic<std::size_t> open_calls_{0};
  SelvaneServer settings_;
  Timer timer_;
  std::unique_ptr<ConnectionLimiter> limiter_;
  std::unique_ptr<WorkerPool> pool_;
  // HealthCheck only: it answers while every other worker is stuck.
  static constexpr std::size_t kLivenessWorkers = 2;
  std::unique_ptr<WorkerPool> liveness_pool_;
};

}  // namespace selvane::rpc::detail
