/*
 * Builds the node's Prometheus metric families from one table and offers static update calls that
 * take a telemetry handle and do nothing when it is empty. SelvaneMetrics::create walks
 * family_specs and constructs each detail::Family into the member the spec points at. It registers
 * each one first with the caller's default registry and then with a registry of the set's own, so
 * both registries hold the same collectable. Every update passes the network name and self_id as
 * the leading btc_chain and self_id label values, followed by any extra values in the order the
 * spec lists them. Telemetry pairs the metrics with shared system statistics that a detached
 * thread refreshes.
 */
#include "telemetry/metrics.h"

#include <stdexcept>
#include <thread>

#include "util/panic.h"

namespace selvane::telemetry {
namespace {

using detail::FamilyKind;

// Ascending upper bucket bounds for the histogram families; prometheus-cpp adds a +Inf bucket
// above the last bound of each list.
const std::vector<double> kB1 = {10, 50, 100, 500, 1000, 10000, 100000, 1000000};
const std::vector<double> kB2 = {10, 100, 500, 1000, 5000, 10000, 100000, 1000000};
const std::vector<double> kB3 = {10, 50, 100, 500, 1000};
const std::vector<double> kB4 = {1, 10, 100, 10000, 100000, 1000000, 10000000, 100000000};

// One row of the family table: where the family is stored, its name and kind, the labels that
// follow btc_chain and self_id, and the bounds that only histograms use.
struct FamilySpec {
  // Pointer to the SelvaneMetrics member that create fills, so this table alone drives
  // construction and both registrations.
  detail::Family SelvaneMetrics::*member;
  const char* name;
  FamilyKind kind;
  std::vector<std::string> extra_labels;
  std::vector<double> bounds;
  const char* help;
};

// The families in creation order.
const std::vector<FamilySpec>& family_specs() {
  using M = SelvaneMetrics;
  constexpr auto G = FamilyKind::IntGauge;
  constexpr auto C = FamilyKind::IntCounter;
  constexpr auto H = FamilyKind::Histogram;
  // Built once on first use and walked by both loops in create; names get their prefix there, not
  // here.
  static const std::vector<FamilySpec> specs = {
      {&M::total_signing_sessions, "total_signing_sessions", G, {}, {},
       "A metric counting the number of total signing sessions"},
      {&M::total_aborted_signing_sessions, "total_aborted_signing_sessions", G, {}, {},
       "A metric counting the number of total aborted signing sessions"},
      {&M::total_finalized_signing_sessions, "total_finalized_signing_sessions", G, {}, {},
       "A metric counting the number of total finalized signing sessions"},
      {&M::total_received_round1_signing_packages, "total_received_round1_signing_packages", C, {}, {},
       "A metric counting the number of received round 1 packages"},
      {&M::total_received_round2_signing_packages, "total_received_round2_signing_packages", C, {}, {},
       "A metric counting the number of received round 2 packages"},
      {&M::round1_signing_throughput, "round1_signing_throughput", C, {"signing_session_id"}, {},
       "A metric counting the number of gossiped round1 signing messages per signing round and id"},
      {&M::round2_signing_throughput, "round2_signing_throughput", C, {"signing_session_id"}, {},
       "A metric counting the number of gossiped round2 signing messages per signing round and id"},
      {&M::round1_signing_latency_ms, "round1_signing_latency_ms", H, {}, kB1,
       "Histogram of latencies between receiving and writing round1 signing package to db"},
      {&M::round2_signing_latency_ms, "round2_signing_latency_ms", H, {}, kB1,
       "Histogram of latencies between receiving and writing round2 signing package to db"},
      {&M::round1_signing_package_size_bytes, "round1_signing_package_size_bytes", H, {}, kB2,
       "Histogram of round1 signing packages sizes in bytes"},
      {&M::round2_signing_package_size_bytes, "round2_signing_package_size_bytes", H, {}, kB2,
       "Histogram of round2 signing packages sizes in bytes"},
      {&M::pegin_utxos_count, "pegin_utxos_count", G, {}, {}, "A metric counting the number of pegin UTXOs"},
      {&M::pegin_utxos_total_value, "pegin_utxos_total_value", G, {}, {},
       "A metric representing the total value of pegin UTXOs in satoshis"},
      {&M::pegout_utxos_count, "pegout_utxos_count", G, {}, {}, "A metric counting the number of pegout UTXOs"},
      {&M::pegout_utxos_total_value, "pegout_utxos_total_value", G, {}, {},
       "A metric representing the total value of pegout UTXOs in satoshis"},
      {&M::input_selection_time, "input_selection_time", C, {}, {},
       "A metric counting the time taken for input selection"},
      {&M::signing_error_rates, "signing_error_rates", C, {"signing_session_id", "error_type"}, {},
       "A metric counting errors or failures during signing message processing"},
      {&M::signing_success_rate, "signing_success_rate", C, {"signing_session_id"}, {},
       "A metric counting successfully signed messages"},
      {&M::member_uptime, "member_uptime", G, {}, {}, "A metric counting the uptime of federation members"},
      {&M::bitcoind_rpc_latency, "bitcoind_rpc_latency", H, {"rpc_method"}, kB2,
       "A metric representing the latency of bitcoind RPC calls"},
      {&M::bitcoind_sync_status, "bitcoind_sync_status", G, {"service"}, {},
       "A metric representing the sync status of bitcoind"},
      {&M::fee_rate_abnormalities, "fee_rate_abnormalities", C, {}, {}, "A metric counting fee rate abnormalities"},
      {&M::total_received_round1_dkg_packages, "total_received_round1_dkg_packages", C, {}, {},
       "A metric counting the number of received round 1 dkg packages"},
      {&M::total_received_round2_dkg_packages, "total_received_round2_dkg_packages", C, {}, {},
       "A metric counting the number of received round 2 dkg packages"},
      {&M::total_received_round3_dkg_packages, "total_received_round3_dkg_packages", C, {}, {},
       "A metric counting the number of received round 3 dkg packages"},
      {&M::round1_dkg_throughput, "round1_dkg_throughput", C, {}, {},
       "A metric counting the number of gossiped round1 dkg messages per id"},
      {&M::round2_dkg_throughput, "round2_dkg_throughput", C, {}, {},
       "A metric counting the number of gossiped round2 dkg messages per id"},
      {&M::round3_dkg_throughput, "round3_dkg_throughput", C, {}, {},
       "A metric counting the number of gossiped round2 dkg messages per id"},
      {&M::round1_dkg_latency_secs, "round1_dkg_latency_secs", H, {}, kB3,
       "Histogram of latencies between receiving and writing dkg package to db"},
      {&M::round2_dkg_latency_secs, "round2_dkg_latency_secs", H, {}, kB3,
       "Histogram of latencies between receiving and writing round2 dkg package to db"},
      {&M::round3_dkg_latency_secs, "round3_dkg_latency_secs", H, {}, kB3,
       "Histogram of latencies between receiving and writing round2 dkg package to db"},
      {&M::round1_dkg_package_size_bytes, "round1_dkg_package_size_bytes", H, {}, kB2,
       "Histogram of round1 dkg packages sizes in bytes"},
      {&M::round2_dkg_package_size_bytes, "round2_dkg_package_size_bytes", H, {}, kB2,
       "Histogram of round2 dkg packages sizes in bytes"},
      {&M::dkg_error_rates, "dkg_error_rates", C, {"error_type"}, {},
       "A metric counting errors or failures during dkg message processing"},
      {&M::pegout_scheduler_error_rates, "pegout_scheduler_error_rates", C, {"error_type"}, {},
       "A metric counting errors or failures during the pegout scheduler processing"},
      {&M::pending_pegouts, "pending_pegouts", G, {}, {}, "A metric counting the number of pending pegouts"},
      {&M::finalized_pegout_ids, "finalized_pegout_ids", G, {}, {},
       "A metric counting the number of pending pegouts"},
      {&M::pegin_confirmation_depth, "pegin_confirmation_depth", G, {}, {},
       "A metric representing the confirmation depth of pegin transactions"},
      {&M::transaction_fee_rates, "transaction_fee_rates", H, {}, kB4,
       "A metric representing the transaction fee rates"},
  };
  return specs;
}

// The metric set behind a handle, or nullptr when telemetry is off.
const SelvaneMetrics* metrics_of(const TelemetryHandle& t) { return t ? t->metrics.get() : nullptr; }

// Decimal text of the member id, used as the self_id label value in every update.
std::string self_id_text(std::uint16_t self_id) { return std::to_string(self_id); }

}  // namespace

// Returns whole milliseconds, dropping any remainder; a start later than now gives 0 instead of a
// negative count.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

util::Result<std::shared_ptr<SelvaneMetrics>, MetricsError> SelvaneMetrics::create(std::optional<std::string> prefix,
                                                                                  MetricRegistry& default_registry) {
  // A prefix "x" turns total_signing_sessions into x_total_signing_sessions; with no prefix the
  // bare names are used.
  const std::string name_prefix = prefix ? *prefix + "_" : std::string();
  std::shared_ptr<SelvaneMetrics> set(new SelvaneMetrics());
  // Stores the address of the caller's registry, not a copy of it.
  set->default_registry_ = &default_registry;
  for (const auto& spec : family_specs()) {
    // Every family takes btc_chain and self_id first and then its own labels, and the update calls
    // below pass values in that order.
    std::vector<std::string> labels = {"btc_chain", "self_id"};
    labels.insert(labels.end(), spec.extra_labels.begin(), spec.extra_labels.end());
    try {
      set.get()->*spec.member = detail::Family(spec.kind, name_prefix + spec.name, spec.help, labels, spec.bounds);
    } catch (const std::invalid_argument& e) {
      // An invalid label name in the table ends in util::panic with the exception text, not in an
      // error result.
      util::panic(std::string("unexpected error result: ") + e.what());
    }
    const auto& family = set.get()->*spec.member;
    // Registers the family under its own name in the caller's registry; a failure here panics.
    auto added = default_registry.add(family.collectable(), {family.name()});
    if (!added) util::panic("metric must be created: " + added.error().display());
  }
  // The set's own registry uses the same prefix, and a failure to create it also panics.
  auto registry = MetricRegistry::create(prefix);
  if (!registry) util::panic("registry to be created: " + registry.error().display());
  set->registry_ = std::move(registry).value();
  for (const auto& spec : family_specs()) {
    const auto& family = set.get()->*spec.member;
    // The same collectables are added a second time, so both registries expose the same series.
    // Only this registration reports failure as a MetricsError, and families already added to the
    // default registry remain there.
    auto added = set->registry_->add(family.collectable(), {family.name()});
    if (!added) return MetricsError{metrics_error::Registration{added.error()}};
  }
  return set;
}

// Calls create with its default arguments and panics on an error instead of returning it.
std::shared_ptr<SelvaneMetrics> SelvaneMetrics::create_default() {
  auto metrics = create();
  if (!metrics) util::panic("Failed to create default SelvaneMetrics: " + metrics.error().display());
  return std::move(metrics).value();
}

// ---- signing, DKG and Bitcoin node updates --------------------------------

void SelvaneMetrics::observe_bitcoind_rpc_latency(const TelemetryHandle& t, bitcoin::Network network,
                                                  std::uint16_t self_id, std::string_view rpc_method,
                                                  std::uint64_t latency_ms) {
  const auto* m = metrics_of(t);
  if (!m) return;
  // Labels are btc_chain, self_id and rpc_method; the latency in milliseconds is observed against
  // the kB2 bounds.
  m->bitcoind_rpc_latency.observe({bitcoin::network_name(network), self_id_text(self_id), rpc_method}, static_cast<double>(latency_ms));
}

namespace {
// References to the four families of one signing round, bound for the length of a single record
// call.
struct SigningRound {
  const detail::Family& size;
  const detail::Family& latency;
  const detail::Family& total;
  const detail::Family& throughput;
};

// Observes size and latency and counts the package twice: once in the round total and once per
// session. Only the throughput family is split by session id.
void record_signing_package(const SigningRound& r, bitcoin::Network network, std::uint16_t self_id,
                            const util::SessionId& session_id, std::uint64_t size, std::uint64_t latency_ms) {
  const auto chain = bitcoin::network_name(network);
  const auto id = self_id_text(self_id);
  const auto session = session_id.hex();
  r.size.observe({chain, id}, static_cast<double>(size));
  r.latency.observe({chain, id}, static_cast<double>(latency_ms));
  r.total.inc({chain, id});
  // The session id, written in hex, is the value of the signing_session_id label.
  r.throughput.inc({chain, id, session});
}

// The DKG families of one round; round 3 has no size histogram, so size may be null.
struct DkgRound {
  const detail::Family* size;  // none in round 3
  const detail::Family& latency;
  const detail::Family& total;
  const detail::Family& throughput;
};

void record_dkg_package(const DkgRound& r, bitcoin::Network network, std::uint16_t self_id, std::uint64_t size,
                        std::uint64_t latency_ms) {
  const auto chain = bitcoin::network_name(network);
  const auto id = self_id_text(self_id);
  // With no size family the size argument is ignored, which is why round 3 passes 0.
  if (r.size) r.size->observe({chain, id}, static_cast<double>(size));
  r.latency.observe({chain, id}, static_cast<double>(latency_ms));
  r.total.inc({chain, id});
  // DKG throughput families carry no extra label, so only the chain and id values are passed.
  r.throughput.inc({chain, id});
}
}  // namespace

void SelvaneMetrics::record_round1_signing_package(const TelemetryHandle& t, bitcoin::Network network,
                                                   std::uint16_t self_id, const util::SessionId& session_id,
                                                   std::uint64_t size, std::uint64_t latency_ms) {
  const auto* m = metrics_of(t);
  if (!m) return;
  // Bundles the round 1 families for the shared recorder; the round 2 call differs only in which
  // members it passes.
  record_signing_package({m->round1_signing_package_size_bytes, m->round1_signing_latency_ms,
                          m->total_received_round1_signing_packages, m->round1_signing_throughput},
                         network, self_id, session_id, size, latency_ms);
}

void SelvaneMetrics::record_round2_signing_package(const TelemetryHandle& t, bitcoin::Network network,
                                                   std::uint16_t self_id, const util::SessionId& session_id,
                                                   std::uint64_t size, std::uint64_t latency_ms) {
  const auto* m = metrics_of(t);
  if (!m) return;
  record_signing_package({m->round2_signing_package_size_bytes, m->round2_signing_latency_ms,
                          m->total_received_round2_signing_packages, m->round2_signing_throughput},
                         network, self_id, session_id, size, latency_ms);
}

void SelvaneMetrics::record_round1_dkg_package(const TelemetryHandle& t, bitcoin::Network network,
                                               std::uint16_t self_id, std::uint64_t size, std::uint64_t latency_ms) {
  const auto* m = metrics_of(t);
  if (!m) return;
  // Passes the address of the size histogram, because the DKG recorder takes it as a pointer that
  // may be null.
  record_dkg_package({&m->round1_dkg_package_size_bytes, m->round1_dkg_latency_secs,
                      m->total_received_round1_dkg_packages, m->round1_dkg_throughput},
                     network, self_id, size, latency_ms);
}

void SelvaneMetrics::record_round2_dkg_package(const TelemetryHandle& t, bitcoin::Network network,
                                               std::uint16_t self_id, std::uint64_t size, std::uint64_t latency_ms) {
  const auto* m = metrics_of(t);
  if (!m) return;
  record_dkg_package({&m->round2_dkg_package_size_bytes, m->round2_dkg_latency_secs,
                      m->total_received_round2_dkg_packages, m->round2_dkg_throughput},
                     network, self_id, size, latency_ms);
}

void SelvaneMetrics::record_round3_dkg_package(const TelemetryHandle& t, bitcoin::Network network,
                                               std::uint16_t self_id, std::uint64_t latency_ms) {
  const auto* m = metrics_of(t);
  if (!m) return;
  // nullptr marks the missing size histogram, and the 0 stands for a size that the recorder then
  // ignores.
  record_dkg_package({nullptr, m->round3_dkg_latency_secs, m->total_received_round3_dkg_packages,
                      m->round3_dkg_throughput},
                     network, self_id, 0, latency_ms);
}

void SelvaneMetrics::inc_dkg_error(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                   std::string_view error_type) {
  const auto* m = metrics_of(t);
  if (!m) return;
  // Each distinct error_type text becomes its own series under the same chain and id.
  m->dkg_error_rates.inc({bitcoin::network_name(network), self_id_text(self_id), error_type});
}

void SelvaneMetrics::inc_signing_success(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                         const util::SessionId& session_id) {
  const auto* m = metrics_of(t);
  if (!m) return;
  // One series for each session, keyed by the hex form of its id.
  m->signing_success_rate.inc({bitcoin::network_name(network), self_id_text(self_id), session_id.hex()});
}

void SelvaneMetrics::inc_signing_error(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                       const util::SessionId& session_id, std::string_view error_type) {
  const auto* m = metrics_of(t);
  if (!m) return;
  // Values follow the table's label order: chain, id, session hex, then error_type.
  m->signing_error_rates.inc({bitcoin::network_name(network), self_id_text(self_id), session_id.hex(), error_type});
}

// ---- wallet, health and fee updates ----------------------------------------

void SelvaneMetrics::inc_pegout_scheduler_error(const TelemetryHandle& t, bitcoin::Network network,
                                                std::uint16_t self_id, std::string_view error_type) {
  const auto* m = metrics_of(t);
  if (!m) return;
  // Same layout as the DKG error counter, with error_type after chain and id.
  m->pegout_scheduler_error_rates.inc({bitcoin::network_name(network), self_id_text(self_id), error_type});
}

void SelvaneMetrics::inc_aborted_signing_sessions(const TelemetryHandle& t, bitcoin::Network network,
                                                  std::uint16_t self_id) {
  const auto* m = metrics_of(t);
  if (!m) return;
  // This family is a gauge, so inc raises it by one through Gauge::Increment.
  m->total_aborted_signing_sessions.inc({bitcoin::network_name(network), self_id_text(self_id)});
}

void SelvaneMetrics::inc_signing_sessions(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id) {
  const auto* m = metrics_of(t);
  if (!m) return;
  m->total_signing_sessions.inc({bitcoin::network_name(network), self_id_text(self_id)});
}

void SelvaneMetrics::inc_finalized_signing_sessions(const TelemetryHandle& t, bitcoin::Network network,
                                                    std::uint16_t self_id) {
  const auto* m = metrics_of(t);
  if (!m) return;
  m->total_finalized_signing_sessions.inc({bitcoin::network_name(network), self_id_text(self_id)});
}

void SelvaneMetrics::add_pending_pegouts(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                         std::int64_t delta) {
  const auto* m = metrics_of(t);
  if (!m) return;
  // A negative delta lowers the gauge; set_pending_pegouts writes to the same series but replaces
  // the value.
  m->pending_pegouts.add({bitcoin::network_name(network), self_id_text(self_id)}, delta);
}

void SelvaneMetrics::set_pegin_utxos(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                     std::uint64_t count, std::uint64_t total_value) {
  const auto* m = metrics_of(t);
  if (!m) return;
  // Both gauges share the chain and id labels; the unsigned figures are cast to int64, and
  // Family::set then stores them as doubles.
  m->pegin_utxos_count.set({bitcoin::network_name(network), self_id_text(self_id)}, static_cast<std::int64_t>(count));
  m->pegin_utxos_total_value.set({bitcoin::network_name(network), self_id_text(self_id)}, static_cast<std::int64_t>(total_value));
}

void SelvaneMetrics::set_pegout_utxos(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                      std::uint64_t count, std::uint64_t total_value) {
  const auto* m = metrics_of(t);
  if (!m) return;
  m->pegout_utxos_count.set({bitcoin::network_name(network), self_id_text(self_id)}, static_cast<std::int64_t>(count));
  m->pegout_utxos_total_value.set({bitcoin::network_name(network), self_id_text(self_id)}, static_cast<std::int64_t>(total_value));
}

void SelvaneMetrics::set_health(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                std::uint64_t uptime,
                                const std::vector<std::pair<std::string, std::string>>& services) {
  const auto* m = metrics_of(t);
  if (!m) return;
  // The uptime is stored as given, in whatever unit the caller uses.
  m->member_uptime.set({bitcoin::network_name(network), self_id_text(self_id)}, static_cast<std::int64_t>(uptime));
  // One series per service name; the value is 1 only when the status is exactly "up", so "Up" or
  // "syncing" give 0.
  for (const auto& [service, status] : services)
    m->bitcoind_sync_status.set({bitcoin::network_name(network), self_id_text(self_id), service}, status == "up" ? 1 : 0);
}

void SelvaneMetrics::set_pending_pegouts(const TelemetryHandle& t, bitcoin::Network network, std::uint16_t self_id,
                                         std::int64_t value) {
  const auto* m = metrics_of(t);
  if (!m) return;
  m->pending_pegouts.set({bitcoin::network_name(network), self_id_text(self_id)}, value);
}

void SelvaneMetrics::set_finalized_pegout_ids(const TelemetryHandle& t, bitcoin::Network network,
                                              std::uint16_t self_id, std::int64_t value) {
  const auto* m = metrics_of(t);
  if (!m) return;
  m->finalized_pegout_ids.set({bitcoin::network_name(network), self_id_text(self_id)}, value);
}

void SelvaneMetrics::add_finalized_pegout_ids(const TelemetryHandle& t, bitcoin::Network network,
                                              std::uint16_t self_id, std::int64_t delta) {
  const auto* m = metrics_of(t);
  if (!m) return;
  // Shares a series with set_finalized_pegout_ids: set replaces the value and add shifts it by
  // delta.
  m->finalized_pegout_ids.add({bitcoin::network_name(network), self_id_text(self_id)}, delta);
}

void SelvaneMetrics::set_pegin_confirmation_depth(const TelemetryHandle& t, bitcoin::Network network,
                                                  std::uint16_t self_id, std::uint32_t depth) {
  const auto* m = metrics_of(t);
  if (!m) return;
  // The depth widens implicitly to int64 for Family::set.
  m->pegin_confirmation_depth.set({bitcoin::network_name(network), self_id_text(self_id)}, depth);
}

void SelvaneMetrics::observe_transaction_fee_rate(const TelemetryHandle& t, bitcoin::Network network,
                                                  std::uint16_t self_id, double fee_rate) {
  const auto* m = metrics_of(t);
  if (!m) return;
  // The fee rate is observed unchanged against the kB4 bounds, the widest of the four lists.
  m->transaction_fee_rates.observe({bitcoin::network_name(network), self_id_text(self_id)}, fee_rate);
}

void SelvaneMetrics::inc_fee_rate_abnormalities(const TelemetryHandle& t, bitcoin::Network network,
                                                std::uint16_t self_id) {
  const auto* m = metrics_of(t);
  if (!m) return;
  m->fee_rate_abnormalities.inc({bitcoin::network_name(network), self_id_text(self_id)});
}

// ---- Telemetry ----------------------------------------------------------------

TelemetryHandle Telemetry::create() {
  // System statistics are sampled once here and shared through LockedSystemStats; create_default
  // panics if the metrics cannot be built.
  auto stats = std::make_shared<LockedSystemStats>(SystemStats::sample());
  return std::make_shared<Telemetry>(Telemetry{std::move(stats), SelvaneMetrics::create_default()});
}

void Telemetry::spawn_refresh() const {
  // The lambda holds its own copy of the shared pointer, so the statistics stay alive while the
  // detached thread runs even if this Telemetry is destroyed. Nothing waits for the thread to
  // finish.
  std::thread([stats = system] { refresh_system_stats_task(stats); }).detach();
}

void refresh_system_stats_task(const std::shared_ptr<LockedSystemStats>& stats) {
  // An empty pointer makes the task do nothing.
  if (stats) stats->refresh();
}

}  // namespace selvane::telemetry
