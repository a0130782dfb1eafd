/*
 * Counts one signing error under the handler's telemetry labels plus the session id, and only when
 * that id parsed.
 */
#include "bin/service/signing_support.h"

namespace selvane::service::signing {

void MetricLabels::signing_error(const std::optional<util::SessionId>& session,
                                 std::string_view error_type) const {
  if (!session) return;
  telemetry::SelvaneMetrics::inc_signing_error(telemetry, network, self_id, *session, error_type);
}

}  // namespace selvane::service::signing
