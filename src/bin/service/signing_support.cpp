#include "bin/service/signing_support.h"

#include "util/error.h"
#include "util/log.h"

namespace selvane::service::signing {

std::shared_ptr<spdlog::logger> log() { return util::logger("selvane"); }

std::string_view code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "Ok";
    case grpc::StatusCode::CANCELLED: return "Cancelled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

std::string status_text(const rpc::Status& status) {
  std::string metadata = "{";
  bool first = true;
  for (const auto& [key, value] : status.metadata.entries()) {
    if (!first) metadata += ", ";
    first = false;
    metadata += util::quote(key) + ": " + util::quote(value);
  }
  metadata += "}";
  return "status: " + std::string(code_name(status.code)) + ", message: " + util::quote(status.message) +
         ", details: [], metadata: " + metadata;
}

void MetricLabels::signing_error(const std::optional<util::SessionId>& session,
                                 std::string_view error_type) const {
  if (!session) return;
  telemetry::SelvaneMetrics::inc_signing_error(telemetry, network, self_id, *session, error_type);
}

rpc::Status logged_internal(const std::string& text) {
  log()->error("INTERNAL ERROR: {}", text);
  return rpc::Status(grpc::StatusCode::INTERNAL, "internal error: " + text);
}

}  // namespace selvane::service::signing
