/*
 * Builds the gRPC statuses that the service's handlers return, and the text labels used for their
 * error metrics. Internal failures go through internal_status, which logs the text at error level
 * and prefixes it for the caller. lock_not_taken tells a cancelled caller apart from a busy
 * member. status_label turns a status into one string of code name, quoted message and quoted
 * metadata. The shared logger is created on first use and reused after that.
 */
#include "bin/service/errors.h"

#include "util/log.h"

namespace selvane::service {

namespace {

// Names are in CamelCase. Codes not listed fall back to "Unknown", the same as UNKNOWN.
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

}  // namespace

const std::shared_ptr<spdlog::logger>& service_log() {
  // A function-local static, so the logger is created once, on the first call, with thread-safe
  // initialisation.
  static const auto logger = util::logger("selvane");
  return logger;
}

rpc::Status internal_status(std::string_view text) {
  service_log()->error("INTERNAL ERROR: {}", text);
  return rpc::Status(grpc::StatusCode::INTERNAL, "internal error: " + std::string(text));
}

rpc::Status internal_error(const HandlerError& error) { return internal_status(error.display()); }

rpc::Status internal_error(const cbor::DecodeError& error) {
  return internal_error(HandlerError{handler_error::DkgDeserialization{util::Message(error.debug())}});
}

rpc::Status missing_key_package_status() {
  return internal_status("missing key package, run the dkg process first");
}

rpc::Status tweaked_key_status(const wallet::KeyConversionError& error) {
  return internal_status("Failed to generate tweaked public key: " + error.display());
}

// CANCELLED is the one code that counted leaves out of the signing-error metric.
rpc::Status call_ended() { return rpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"); }

// A caller that stopped gets CANCELLED. Otherwise the lock was not taken for another reason, and
// the reply is UNAVAILABLE.
rpc::Status lock_not_taken(const std::stop_token& stop) {
  if (stop.stop_requested()) return call_ended();
  return rpc::Status(grpc::StatusCode::UNAVAILABLE, "the member is busy: too many calls wait for the same operation");
}

rpc::Status status(grpc::StatusCode code, std::string message) {
  return rpc::Status(code, std::move(message));
}

// Metadata entries are joined as quoted key: quoted value pairs inside braces, and details is
// always an empty list. An INTERNAL status with no metadata ends with "details: [], metadata: {}".
std::string status_label(const rpc::Status& status) {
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

}  // namespace selvane::service
