#pragma once
// The router: gRPC hands it every call that no registered service takes;
// it serves the 25 methods of selvane.Selvane and answers every other path
// with Unimplemented.
#include <grpcpp/generic/async_generic_service.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "rpc/detail/pool.h"
#include "rpc/server.h"

namespace selvane::rpc::detail {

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
  static constexpr std::size_t kMaxOpenCalls = 4096;
  // Counts a call of the connection `peer` in; false when a bound is
  // reached.
  bool call_started(const std::string& peer);
  void call_ended(const std::string& peer);

  // Told the peer address of a connection holding more than `bound`
  // unfinished calls. Until the client has acknowledged the server's
  // settings gRPC enforces no stream limit, so a client that floods first
  // gets as many streams as it can write; such a connection is ended whole.
  using Overloaded = std::function<void(const std::string& peer)>;
  void bound_calls_per_connection(std::size_t bound, Overloaded overloaded);

 private:
  std::atomic<std::size_t> open_calls_{0};
  std::mutex per_peer_mutex_;
  std::unordered_map<std::string, std::size_t> per_peer_;
  std::size_t per_peer_bound_ = kMaxOpenCalls;
  Overloaded overloaded_;
  SelvaneServer settings_;
  Timer timer_;
  std::unique_ptr<ConnectionLimiter> limiter_;
  std::unique_ptr<WorkerPool> pool_;
  // HealthCheck only: it answers while every other worker is stuck.
  static constexpr std::size_t kLivenessWorkers = 2;
  std::unique_ptr<WorkerPool> liveness_pool_;
};

}  // namespace selvane::rpc::detail
