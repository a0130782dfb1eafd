#pragma once
// Pieces the signing-session handlers share: request bytes and the
// signing-error count.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// The labels of every metric update a handler makes.
struct MetricLabels {
  const telemetry::TelemetryHandle& telemetry;
  util::Network network;
  std::uint16_t self_id;

  // Counts one signing error of the session; a request whose session id
  // did not parse has no label to count under and is not counted.
  void signing_error(const std::optional<util::SessionId>& session, std::string_view error_type) const;
};

}  // namespace selvane::service::signing
