/*
 * Serves gRPC health checking over raw byte buffers. Check answers once, and Watch streams a
 * status each time it changes. The service keeps the per-name serving flags, a shut-down flag and
 * the live watchers under one mutex. set_serving and shut_down work out each watcher's status
 * under that mutex and push it to the watcher. Each Watcher guards its write state with its own
 * mutex and sends one write at a time, keeping only the newest update that arrives during a write.
 * When gRPC reports the call done, the Watcher removes itself from the service and deletes itself.
 */
#include "rpc/detail/health.h"

#include <optional>
#include <utility>
#include <variant>

#include "rpc/detail/payload.h"

namespace selvane::rpc::detail {
namespace {

namespace v1 = grpc::health::v1;

// One single-slice buffer holding the serialized response, used by both Check and Watch.
grpc::ByteBuffer serialized(v1::HealthCheckResponse::ServingStatus status) {
  v1::HealthCheckResponse response;
  response.set_status(status);
  grpc::Slice slice(response.SerializeAsString());
  return grpc::ByteBuffer(&slice, 1);
}

// The requested service name, or the status that refuses the request.
std::variant<std::string, grpc::Status> service_name(const grpc::ByteBuffer* request,
                                                     std::uint64_t limit) {
  // A refusal from request_payload passes through with its code and message. An empty service name
  // stands for the server as a whole.
  if (request == nullptr) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request");
  auto payload = request_payload(*request, limit);
  if (auto* refusal = std::get_if<Status>(&payload)) {
    return grpc::Status(refusal->code, refusal->message);
  }
  v1::HealthCheckRequest parsed;
  if (!parsed.ParseFromString(std::get<std::string>(payload))) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "could not parse request");
  }
  return parsed.service();
}

}  // namespace

// One Watch call: the current status at once, then each change, until the
// client leaves or the server stops.
class HealthService::Watcher final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  Watcher(HealthService& service, std::string name) : service_(service), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // Only one write is in flight at a time. An update during a write overwrites any earlier pending
  // one. For example, if NOT_SERVING then SERVING arrive while SERVING is being written, only
  // SERVING waits, and write_locked then drops it because it matches last_.
  void update(Serving status) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    if (writing_) {
      pending_ = status;
      return;
    }
    write_locked(status);
  }

  void finish(grpc::Status status) {
    std::lock_guard lock(mutex_);
    finish_locked(std::move(status));
  }

  // Ends the call once what is being written has gone out: a server
  // shutting down does not wait for its watchers to leave.
  void end() {
    // If a write is in flight, OnWriteDone does the finish instead.
    std::lock_guard lock(mutex_);
    ending_ = true;
    if (!writing_) finish_locked(grpc::Status::OK);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mutex_);
    writing_ = false;
    // A failed write means the stream is gone, so the call ends as CANCELLED.
    if (!ok) return finish_locked(grpc::Status::CANCELLED);
    if (auto next = std::exchange(pending_, std::nullopt)) write_locked(*next);
    // Finishes an end() that came during a write, once no further write was started.
    if (ending_ && !writing_) finish_locked(grpc::Status::OK);
  }
  void OnCancel() override { finish(grpc::Status::CANCELLED); }
  // OnDone is the reactor's last callback. Deregistering first means the service's set stops
  // holding this pointer before it is deleted.
  void OnDone() override {
    service_.forget(this);
    delete this;
  }

 private:
  void write_locked(Serving status) {
    // Consecutive identical statuses are not sent again.
    if (finished_ || (last_ && *last_ == status)) return;
    last_ = status;
    writing_ = true;
    // Kept in a member because the buffer must stay valid until OnWriteDone runs for this write.
    buffer_ = serialized(status);
    StartWrite(&buffer_);
  }
  // Finish is called at most once, whichever of cancel, failed write, end or refusal comes first.
  void finish_locked(grpc::Status status) {
    if (finished_) return;
    finished_ = true;
    Finish(std::move(status));
  }

  HealthService& service_;
  std::string name_;
  std::mutex mutex_;
  bool writing_ = false;
  bool ending_ = false;
  bool finished_ = false;
  std::optional<Serving> last_;
  std::optional<Serving> pending_;
  grpc::ByteBuffer buffer_;
};

// Shut down wins for every name. After that, the empty name is SERVING, an unregistered name is
// SERVICE_UNKNOWN, and a registered name follows its flag.
HealthService::Serving HealthService::status_locked(const std::string& service) const {
  if (shut_down_) return v1::HealthCheckResponse::NOT_SERVING;
  if (service.empty()) return v1::HealthCheckResponse::SERVING;
  auto it = serving_.find(service);
  if (it == serving_.end()) return v1::HealthCheckResponse::SERVICE_UNKNOWN;
  return it->second ? v1::HealthCheckResponse::SERVING : v1::HealthCheckResponse::NOT_SERVING;
}

void HealthService::notify_locked() {
  // Runs with the service mutex held and takes each watcher's mutex inside it. Watcher code never
  // takes the service mutex while holding its own.
  for (auto* watcher : watchers_) watcher->update(status_locked(watcher->name()));
}

void HealthService::set_serving(const std::string& service, bool serving) {
  std::lock_guard lock(mutex_);
  // The first call for a name registers it. From then on, Check and Watch know that name.
  serving_[service] = serving;
  notify_locked();
}

void HealthService::shut_down() {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  notify_locked();
  // Each watcher has been sent NOT_SERVING before it is ended. Watchers stay in the set until
  // their OnDone.
  for (auto* watcher : watchers_) watcher->end();
}

std::optional<int> HealthService::serving_status(const std::string& service) {
  std::lock_guard lock(mutex_);
  const auto status = status_locked(service);
  // An unregistered name gives no value. Any other status is returned as its enum number.
  if (status == v1::HealthCheckResponse::SERVICE_UNKNOWN) return std::nullopt;
  return static_cast<int>(status);
}

void HealthService::forget(Watcher* watcher) {
  std::lock_guard lock(mutex_);
  watchers_.erase(watcher);
}

grpc::ServerUnaryReactor* HealthService::Check(grpc::CallbackServerContext* context,
                                               const grpc::ByteBuffer* request,
                                               grpc::ByteBuffer* response) {
  auto* reactor = context->DefaultReactor();
  auto name = service_name(request, decoding_limit_);
  if (auto* refusal = std::get_if<grpc::Status>(&name)) {
    reactor->Finish(*refusal);
    return reactor;
  }
  Serving status;
  {
    std::lock_guard lock(mutex_);
    status = status_locked(std::get<std::string>(name));
  }
  // Check reports an unregistered name as NOT_FOUND, while Watch streams SERVICE_UNKNOWN for it
  // instead.
  if (status == v1::HealthCheckResponse::SERVICE_UNKNOWN) {
    reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "service name unregistered"));
    return reactor;
  }
  *response = serialized(status);
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<grpc::ByteBuffer>* HealthService::Watch(
    grpc::CallbackServerContext*, const grpc::ByteBuffer* request) {
  auto name = service_name(request, decoding_limit_);
  // A reactor must be returned even for a refused request, so one is built with an empty name. It
  // is never added to watchers_, and its OnDone erases nothing.
  auto* watcher = new Watcher(*this, std::holds_alternative<std::string>(name)
                                         ? std::get<std::string>(name)
                                         : std::string());
  if (auto* refusal = std::get_if<grpc::Status>(&name)) {
    watcher->finish(*refusal);
    return watcher;
  }
  std::lock_guard lock(mutex_);
  watchers_.insert(watcher);
  // The first status is sent under the service mutex, so a concurrent set_serving cannot slip
  // between registration and the first update.
  watcher->update(status_locked(watcher->name()));
  // A Watch arriving after shut_down gets NOT_SERVING and then ends.
  if (shut_down_) watcher->end();
  return watcher;
}

}  // namespace selvane::rpc::detail
