#pragma once
// A unary HealthCheck of selvane.Selvane through the generic stub, waited
// for: what both port benchmarks time.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace selvane::rpc {

// `message` is the request's serialized bytes; true when the call succeeded.
inline bool health_check(grpc::GenericStub& stub, grpc::ClientContext& context, const std::string& message) {
  grpc::Slice slice(message);
  grpc::ByteBuffer request(&slice, 1), response;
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

}  // namespace selvane::rpc
