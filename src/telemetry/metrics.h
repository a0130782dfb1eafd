#pragma once
// The member's Prometheus metric set and the telemetry record that carries
// it together with the host and process statistics.
//
// Callers hold a `TelemetryHandle` that is null when telemetry is off (no
// metrics port). Every update is a static operation of SelvaneMetrics that
// takes that handle first and does nothing when it is null, so a call site
// never checks:
//
//   SelvaneMetrics::inc_signing_sessions(state.telemetry, network, self_id);
//
// Every update labels its children with btc_chain (the network's name) and
// self_id (the member's number in decimal).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bitcoin/address.h"
#include "telemetry/detail/family.h"
#include "telemetry/registry.h"
#include "telemetry/system_stats.h"
#include "util/error.h"
#include "util/ids.h"
#include "util/result.h"

namespace selvane::telemetry {

struct Telemetry;
// Shared handle to the telemetry record; null when telemetry is off.
using TelemetryHandle = std::shared_ptr<Telemetry>;

// The error `SelvaneMetrics::create` returns: the own registry refused a
// family. Every other construction failure is a broken invariant (panic).
namespace metrics_error {
using Registration = util::Wrap<"Registration", "", RegistryError>;
}  // namespace metrics_error
struct MetricsError : util::ErrorEnum<MetricsError, metrics_error::Registration> {
  using ErrorEnum::ErrorEnum;
};

// Whole milliseconds since `start` on the monotonic clock (0 if the clock
// reads earlier): the latency figure every timed update takes.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

class SelvaneMetrics {
 public:
  // Builds the 39 families named "<prefix>_<name>" (or "<name>" without a
  // prefix), registers each in `default_registry` and in the set's own
  // registry, whose namespace is the prefix. Panics when the metrics client
  // refuses a name ("unexpected error result: "), when `default_registry`
  // already holds a family of the set ("metric must be created: ": a second
  // set in one process) and when the prefix is present but empty ("registry
  // to be created: "); a refusal of the own registry is returned.
  static util::Result<std::shared_ptr<SelvaneMetrics>, MetricsError> create(
      std::optional<std::string> prefix = std::nullopt, MetricRegistry& default_registry = telemetry::default_registry());
  // `create` without a prefix; panics with "Failed to create default
  // SelvaneMetrics: " and the error when it fails.
  static std::shared_ptr<SelvaneMetrics> create_default();

  const MetricRegistry& registry() const { return *registry_; }
  // The shared registry the families were also placed in.
  const MetricRegistry& default_registry() const { return *default_registry_; }

  // ---- signing, DKG and Bitcoin node updates ----------------------------
  static void observe_bitcoind_rpc_latency(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                           std::string_view rpc_method, std::uint64_t latency_ms);
  static void record_round1_signing_package(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                            const util::SessionId& session_id, std::uint64_t size, std::uint64_t latency_ms);
  static void record_round2_signing_package(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                            const util::SessionId& session_id, std::uint64_t size, std::uint64_t latency_ms);
  static void record_round1_dkg_package(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                        std::uint64_t size, std::uint64_t latency_ms);
  static void record_round2_dkg_package(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                        std::uint64_t size, std::uint64_t latency_ms);
  static void record_round3_dkg_package(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                        std::uint64_t latency_ms);
  static void inc_dkg_error(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                            std::string_view error_type);
  static void inc_signing_success(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                  const util::SessionId& session_id);
  static void inc_signing_error(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                const util::SessionId& session_id, std::string_view error_type);

  // ---- wallet, health and fee updates ------------------------------------
  static void inc_pegout_scheduler_error(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                         std::string_view error_type);
  static void inc_aborted_signing_sessions(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id);
  static void inc_signing_sessions(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id);
  static void inc_finalized_signing_sessions(const TelemetryHandle& t, bitcoin::Network network,
                                             std::uint16_t self_id);
  static void add_pending_pegouts(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                  std::int64_t delta);
  static void set_pegin_utxos(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                              std::uint64_t count, std::uint64_t total_value);
  static void set_pegout_utxos(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                               std::uint64_t count, std::uint64_t total_value);
  // Each service is (name, status); status "up" exactly counts as in sync.
  static void set_health(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                         std::uint64_t uptime, const std::vector<std::pair<std::string, std::string>>& services);
  static void set_pending_pegouts(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                  std::int64_t value);
  // The number of finalized pegout ids the store holds.
  static void set_finalized_pegout_ids(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                       std::int64_t value);
  static void add_finalized_pegout_ids(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                       std::int64_t delta);
  static void set_pegin_confirmation_depth(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                           std::uint32_t depth);
  static void observe_transaction_fee_rate(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                           double fee_rate);
  static void inc_fee_rate_abnormalities(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id);

  // The families, one per metric, named after it.
  detail::Family total_signing_sessions;
  detail::Family total_aborted_signing_sessions;
  detail::Family total_finalized_signing_sessions;
  detail::Family total_received_round1_signing_packages;
  detail::Family total_received_round2_signing_packages;
  detail::Family round1_signing_throughput;
  detail::Family round2_signing_throughput;
  detail::Family round1_signing_latency_ms;
  detail::Family round2_signing_latency_ms;
  detail::Family round1_signing_package_size_bytes;
  detail::Family round2_signing_package_size_bytes;
  detail::Family pegin_utxos_count;
  detail::Family pegin_utxos_total_value;
  detail::Family pegout_utxos_count;
  detail::Family pegout_utxos_total_value;
  detail::Family input_selection_time;
  detail::Family signing_error_rates;
  detail::Family signing_success_rate;
  detail::Family member_uptime;
  detail::Family bitcoind_rpc_latency;
  detail::Family bitcoind_sync_status;
  detail::Family fee_rate_abnormalities;
  detail::Family total_received_round1_dkg_packages;
  detail::Family total_received_round2_dkg_packages;
  detail::Family total_received_round3_dkg_packages;
  detail::Family round1_dkg_throughput;
  detail::Family round2_dkg_throughput;
  detail::Family round3_dkg_throughput;
  detail::Family round1_dkg_latency_secs;
  detail::Family round2_dkg_latency_secs;
  detail::Family round3_dkg_latency_secs;
  detail::Family round1_dkg_package_size_bytes;
  detail::Family round2_dkg_package_size_bytes;
  detail::Family dkg_error_rates;
  detail::Family pegout_scheduler_error_rates;
  detail::Family pending_pegouts;
  detail::Family finalized_pegout_ids;
  detail::Family pegin_confirmation_depth;
  detail::Family transaction_fee_rates;

 private:
  SelvaneMetrics() = default;
  std::unique_ptr<MetricRegistry> registry_;
  MetricRegistry* default_registry_ = nullptr;
};

// What start-up builds when a metrics port is given.
struct Telemetry {
  std::shared_ptr<LockedSystemStats> system;
  std::shared_ptr<SelvaneMetrics> metrics;  // always filled by `create`; readers still check

  // Samples the statistics (the own process twice, 100 ms apart), then
  // creates the metric set with `SelvaneMetrics::create_default`. Once per
  // process: a second call panics.
  static TelemetryHandle create();

  // Starts `refresh_system_stats_task` on a detached thread.
  void spawn_refresh() const;
};

// Refreshes the statistics once under the write lock.
void refresh_system_stats_task(const std::shared_ptr<LockedSystemStats>& stats);

}  // namespace selvane::telemetry
