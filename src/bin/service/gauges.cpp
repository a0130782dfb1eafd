/*
 * Sets the wallet gauges from what the store holds. Each function returns at once when the
 * telemetry handle tests false, so without telemetry the store is never read for them. The refresh
 * functions read a set or a count and pass it on, and a failed read is logged and changes nothing.
 * set_utxo_gauges also sums the UTXO values itself.
 */
#include "bin/service/gauges.h"

#include "bin/service/errors.h"

namespace selvane::service {

void set_utxo_gauges(const GaugeLabels& labels, std::span<const database::Utxo> utxos) {
  if (!labels.telemetry) return;
  std::uint64_t total = 0;
  for (const auto& utxo : utxos) {
    // __builtin_add_overflow stores the wrapped sum and returns true on overflow. Returning here
    // publishes neither the count nor a wrapped total.
    if (__builtin_add_overflow(total, utxo.output.value.to_sat(), &total)) {
      service_log()->error("UTXO values sum beyond 2^64 - 1 satoshis; pegin UTXO gauges left unchanged");
      return;
    }
  }
  // The count and the total are set in one call, so the two gauges always describe the same UTXO
  // set.
  telemetry::SelvaneMetrics::set_pegin_utxos(labels.telemetry, labels.network, labels.self_id, utxos.size(),
                                             total);
}

void refresh_utxo_gauges(const GaugeLabels& labels, const database::Database& db) {
  if (!labels.telemetry) return;
  auto utxos = db.get_all_utxos();
  if (!utxos) {
    service_log()->error("Failed to read UTXOs for the wallet gauges: {}", utxos.error().display());
    return;
  }
  set_utxo_gauges(labels, *utxos);
}

void refresh_pending_pegouts_gauge(const GaugeLabels& labels, const database::Database& db) {
  if (!labels.telemetry) return;
  auto pending = db.get_pending_pegouts();
  if (!pending) {
    service_log()->error("Failed to read pending pegouts for the wallet gauges: {}", pending.error().display());
    return;
  }
  // The pending set is read in full only to take its size, which is then converted to the gauge's
  // signed 64-bit type.
  telemetry::SelvaneMetrics::set_pending_pegouts(labels.telemetry, labels.network, labels.self_id,
                                                 static_cast<std::int64_t>(pending->size()));
}

void refresh_finalized_pegouts_gauge(const GaugeLabels& labels, const database::Database& db) {
  if (!labels.telemetry) return;
  // The count comes straight from count_finalized_pegouts with no error branch, so this refresh
  // never logs.
  telemetry::SelvaneMetrics::set_finalized_pegout_ids(labels.telemetry, labels.network, labels.self_id,
                                                      static_cast<std::int64_t>(db.count_finalized_pegouts()));
}

}  // namespace selvane::service
