#pragma once
// The standard health service (grpc.health.v1.Health), served by the server
// itself rather than by gRPC's built-in one, so that its requests are read
// within the decoding limit like every other: "" is the server as a whole,
// other names are known once a status is set for them.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "grpc/health/v1/health.grpc.pb.h"

namespace selvane::rpc::detail {

// The one call of the service a client may keep open.
inline constexpr std::string_view kHealthWatchPath = "/grpc.health.v1.Health/Watch";

class HealthService final
    : public grpc::health::v1::Health::WithRawCallbackMethod_Check<
          grpc::health::v1::Health::WithRawCallbackMethod_Watch<grpc::health::v1::Health::Service>> {
 public:
  explicit HealthService(std::uint64_t decoding_limit) : decoding_limit_(decoding_limit) {}

  void set_serving(const std::string& service, bool serving);
  // Every service is NOT_SERVING from now on, whatever is set later.
  void shut_down();
  // What a Check of `service` answers: SERVING or NOT_SERVING, nothing
  // for a name not known.
  std::optional<int> serving_status(const std::string& service);

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* context,
                                  const grpc::ByteBuffer* request,
                                  grpc::ByteBuffer* response) override;
  grpc::ServerWriteReactor<grpc::ByteBuffer>* Watch(grpc::CallbackServerContext* context,
                                                    const grpc::ByteBuffer* request) override;

  class Watcher;

 private:
  using Serving = grpc::health::v1::HealthCheckResponse::ServingStatus;
  Serving status_locked(const std::string& service) const;
  void notify_locked();
  void forget(Watcher* watcher);

  std::uint64_t decoding_limit_;
  std::mutex mutex_;
  std::map<std::string, bool> serving_;
  bool shut_down_ = false;
  std::set<Watcher*> watchers_;
};

}  // namespace selvane::rpc::detail
