#pragma once
// Pieces the signing-session handlers share: request bytes, the status
// text a signing-error count carries, and the count itself.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "rpc/selvane.h"
#include "telemetry/metrics.h"
#include "util/ids.h"
#include "util/network.h"

namespace selvane::service::signing {

inline std::span<const std::uint8_t> bytes_of(const std::string& field) {
  return {reinterpret_cast<const std::uint8_t*>(field.data()), field.size()};
}

inline std::string as_field(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The logger of the program's own records ("selvane").
std::shared_ptr<spdlog::logger> log();

// The code's name as gRPC spells it in CamelCase ("InvalidArgument").
std::string_view code_name(grpc::StatusCode code);

// A status as a metric label: its code, message, details and metadata.
std::string status_text(const rpc::Status& status);

// The labels of every metric update a handler makes.
struct MetricLabels {
  const telemetry::TelemetryHandle& telemetry;
  util::Network network;
  std::uint16_t self_id;

  // Counts one signing error of the session; a request whose session id
  // did not parse has no label to count under and is not counted.
  void signing_error(const std::optional<util::SessionId>& session, std::string_view error_type) const;
};

// "INTERNAL ERROR: " + text at error level, and Internal "internal error: " + text:
// the form of every internal failure that has no handler-error variant.
rpc::Status logged_internal(const std::string& text);

}  // namespace selvane::service::signing
