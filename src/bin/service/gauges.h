#pragma once
// The wallet gauges, set from what the store holds after a handler changed
// it: counting what a request carried would count duplicates and ids that
// were dropped as already finalized.
#include <span>

#include "database/database.h"
#include "telemetry/metrics.h"
#include "util/network.h"

namespace selvane::service {

struct GaugeLabels {
  const telemetry::TelemetryHandle& telemetry;
  util::Network network;
  std::uint16_t self_id;
};

// Sets pegin_utxos_count and pegin_utxos_total_value from this UTXO set. A
// total beyond 64 bits is logged and leaves both gauges as they were.
void set_utxo_gauges(const GaugeLabels& labels, std::span<const database::Utxo> utxos);

// Reads the UTXO set and sets its gauges; a failed read is logged.
void refresh_utxo_gauges(const GaugeLabels& labels, const database::Database& db);

// Sets pending_pegouts to the number of stored requests; a failed read is logged.
void refresh_pending_pegouts_gauge(const GaugeLabels& labels, const database::Database& db);

// Sets finalized_pegout_ids to the number of stored finalized pegouts.
void refresh_finalized_pegouts_gauge(const GaugeLabels& labels, const database::Database& db);

}  // namespace selvane::service
