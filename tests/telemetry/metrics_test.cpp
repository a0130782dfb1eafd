/*
 * Checks that the metric set registers 39 families, each with the expected name, type, help text,
 * labels and histogram bounds. These appear both in the set's own registry and in the default
 * registry it is created against. It also checks that a fresh set renders nothing, that a prefix
 * renames every family, that construction errors surface as panics with known messages, and that
 * the process-wide default registry carries process metrics. Each test builds its own Fixture.
 * touch then finds every family through a table of member pointers and records one sample in it.
 * The rendered text is then scanned line by line for exact matches.
 */
#include "telemetry/metrics.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <sstream>

#include "util/panic.h"

namespace selvane::telemetry {
namespace {

// std::getline strips each '\n', and a trailing newline does not produce an empty last element, so
// "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Only whole lines count, so a line that merely starts with the wanted text, like a histogram's
// _bucket line, does not match.
bool contains_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text))
    if (l == line) return true;
  return false;
}

// A metric set in a default registry of its own, so that every test starts fresh.
struct Fixture {
  // This member is declared before telemetry, so it is built first; the initializer of telemetry
  // dereferences it and relies on that order.
  std::unique_ptr<MetricRegistry> default_registry = std::move(MetricRegistry::create()).value();
  // The handle's first member is left null, so only the metric set is live; std::nullopt means the
  // families get no prefix.
  TelemetryHandle telemetry = std::make_shared<Telemetry>(
      Telemetry{nullptr, std::move(SelvaneMetrics::create(std::nullopt, *default_registry)).value()});
  // Renders only what the set's own registry gathers.
  std::string own_text() const { return encode_text(telemetry->metrics->registry().gather()); }
  // Renders the registry passed to SelvaneMetrics::create, which the set also registers its
  // families in.
  std::string default_text() const { return encode_text(default_registry->gather()); }
};

// Expected shape of one family: extra_labels follow the btc_chain and self_id labels that every
// family has, and bounds hold the le values as they appear in the text, empty for non-histograms.
struct FamilyRow {
  std::string name;
  std::string type;
  std::vector<std::string> extra_labels;
  std::vector<std::string> bounds;
  std::string help;
};

// Bucket bounds written exactly as the le label text, excluding the +Inf bucket that every
// histogram adds.
const std::vector<std::string> B1 = {"10", "50", "100", "500", "1000", "10000", "100000", "1000000"};
const std::vector<std::string> B2 = {"10", "100", "500", "1000", "5000", "10000", "100000", "1000000"};
const std::vector<std::string> B3 = {"10", "50", "100", "500", "1000"};
const std::vector<std::string> B4 = {"1", "10", "100", "10000", "100000", "1000000", "10000000", "100000000"};

// One row per family; the first test asserts there are 39 rows so a dropped row cannot go
// unnoticed.
const std::vector<FamilyRow> kFamilies = {
    {"total_signing_sessions", "gauge", {}, {}, "A metric counting the number of total signing sessions"},
    {"total_aborted_signing_sessions", "gauge", {}, {}, "A metric counting the number of total aborted signing sessions"},
    {"total_finalized_signing_sessions", "gauge", {}, {}, "A metric counting the number of total finalized signing sessions"},
    {"total_received_round1_signing_packages", "counter", {}, {}, "A metric counting the number of received round 1 packages"},
    {"total_received_round2_signing_packages", "counter", {}, {}, "A metric counting the number of received round 2 packages"},
    {"round1_signing_throughput", "counter", {"signing_session_id"}, {}, "A metric counting the number of gossiped round1 signing messages per signing round and id"},
    {"round2_signing_throughput", "counter", {"signing_session_id"}, {}, "A metric counting the number of gossiped round2 signing messages per signing round and id"},
    {"round1_signing_latency_ms", "histogram", {}, B1, "Histogram of latencies between receiving and writing round1 signing package to db"},
    {"round2_signing_latency_ms", "histogram", {}, B1, "Histogram of latencies between receiving and writing round2 signing package to db"},
    {"round1_signing_package_size_bytes", "histogram", {}, B2, "Histogram of round1 signing packages sizes in bytes"},
    {"round2_signing_package_size_bytes", "histogram", {}, B2, "Histogram of round2 signing packages sizes in bytes"},
    {"pegin_utxos_count", "gauge", {}, {}, "A metric counting the number of pegin UTXOs"},
    {"pegin_utxos_total_value", "gauge", {}, {}, "A metric representing the total value of pegin UTXOs in satoshis"},
    {"pegout_utxos_count", "gauge", {}, {}, "A metric counting the number of pegout UTXOs"},
    {"pegout_utxos_total_value", "gauge", {}, {}, "A metric representing the total value of pegout UTXOs in satoshis"},
    {"input_selection_time", "counter", {}, {}, "A metric counting the time taken for input selection"},
    {"signing_error_rates", "counter", {"signing_session_id", "error_type"}, {}, "A metric counting errors or failures during signing message processing"},
    {"signing_success_rate", "counter", {"signing_session_id"}, {}, "A metric counting successfully signed messages"},
    {"member_uptime", "gauge", {}, {}, "A metric counting the uptime of federation members"},
    {"bitcoind_rpc_latency", "histogram", {"rpc_method"}, B2, "A metric representing the latency of bitcoind RPC calls"},
    {"bitcoind_sync_status", "gauge", {"service"}, {}, "A metric representing the sync status of bitcoind"},
    {"fee_rate_abnormalities", "counter", {}, {}, "A metric counting fee rate abnormalities"},
    {"total_received_round1_dkg_packages", "counter", {}, {}, "A metric counting the number of received round 1 dkg packages"},
    {"total_received_round2_dkg_packages", "counter", {}, {}, "A metric counting the number of received round 2 dkg packages"},
    {"total_received_round3_dkg_packages", "counter", {}, {}, "A metric counting the number of received round 3 dkg packages"},
    {"round1_dkg_throughput", "counter", {}, {}, "A metric counting the number of gossiped round1 dkg messages per id"},
    {"round2_dkg_throughput", "counter", {}, {}, "A metric counting the number of gossiped round2 dkg messages per id"},
    {"round3_dkg_throughput", "counter", {}, {}, "A metric counting the number of gossiped round2 dkg messages per id"},
    {"round1_dkg_latency_secs", "histogram", {}, B3, "Histogram of latencies between receiving and writing dkg package to db"},
    {"round2_dkg_latency_secs", "histogram", {}, B3, "Histogram of latencies between receiving and writing round2 dkg package to db"},
    {"round3_dkg_latency_secs", "histogram", {}, B3, "Histogram of latencies between receiving and writing round2 dkg package to db"},
    {"round1_dkg_package_size_bytes", "histogram", {}, B2, "Histogram of round1 dkg packages sizes in bytes"},
    {"round2_dkg_package_size_bytes", "histogram", {}, B2, "Histogram of round2 dkg packages sizes in bytes"},
    {"dkg_error_rates", "counter", {"error_type"}, {}, "A metric counting errors or failures during dkg message processing"},
    {"pegout_scheduler_error_rates", "counter", {"error_type"}, {}, "A metric counting errors or failures during the pegout scheduler processing"},
    {"pending_pegouts", "gauge", {}, {}, "A metric counting the number of pending pegouts"},
    {"finalized_pegout_ids", "gauge", {}, {}, "A metric counting the number of pending pegouts"},
    {"pegin_confirmation_depth", "gauge", {}, {}, "A metric representing the confirmation depth of pegin transactions"},
    {"transaction_fee_rates", "histogram", {}, B4, "A metric representing the transaction fee rates"},
};

// Touches one child of the family with labels "x0", "x1", ... so that it renders.
void touch(const SelvaneMetrics& m, const FamilyRow& row) {
  // Built once, the first time this runs. The M macro stringizes each member name so the key
  // equals the family name. at() throws std::out_of_range if a row names a family with no member
  // here.
  static const std::map<std::string, detail::Family SelvaneMetrics::*> members = {
#define M(name) {#name, &SelvaneMetrics::name}
      M(total_signing_sessions), M(total_aborted_signing_sessions), M(total_finalized_signing_sessions),
      M(total_received_round1_signing_packages), M(total_received_round2_signing_packages),
      M(round1_signing_throughput), M(round2_signing_throughput), M(round1_signing_latency_ms),
      M(round2_signing_latency_ms), M(round1_signing_package_size_bytes), M(round2_signing_package_size_bytes),
      M(pegin_utxos_count), M(pegin_utxos_total_value), M(pegout_utxos_count), M(pegout_utxos_total_value),
      M(input_selection_time), M(signing_error_rates), M(signing_success_rate), M(member_uptime),
      M(bitcoind_rpc_latency), M(bitcoind_sync_status), M(fee_rate_abnormalities),
      M(total_received_round1_dkg_packages), M(total_received_round2_dkg_packages),
      M(total_received_round3_dkg_packages), M(round1_dkg_throughput), M(round2_dkg_throughput),
      M(round3_dkg_throughput), M(round1_dkg_latency_secs), M(round2_dkg_latency_secs), M(round3_dkg_latency_secs),
      M(round1_dkg_package_size_bytes), M(round2_dkg_package_size_bytes), M(dkg_error_rates),
      M(pegout_scheduler_error_rates), M(pending_pegouts), M(finalized_pegout_ids), M(pegin_confirmation_depth),
      M(transaction_fee_rates),
#undef M
  };
  // Applies the member pointer to the const metric set to reach that family.
  const auto& family = m.*members.at(row.name);
  // Every family gets the same four values. The expectations below assume btc_chain takes x0,
  // self_id takes x1, and the row's extra labels take x2 and x3 in order. Histograms observe 1, so
  // their _sum and _count both render as 1.
  if (row.type == "histogram") family.observe({"x0", "x1", "x2", "x3"}, 1);
  else family.inc({"x0", "x1", "x2", "x3"});
}

TEST(MetricSet, EveryFamilyHasItsNameTypeHelpLabelsAndBuckets) {
  Fixture f;
  // Guards the table against losing or duplicating a row.
  ASSERT_EQ(kFamilies.size(), 39u);
  for (const auto& row : kFamilies) touch(*f.telemetry->metrics, row);
  const auto own = f.own_text();
  const auto all = f.default_text();
  for (const auto& row : kFamilies) {
    SCOPED_TRACE(row.name);
    // The same checks run on both texts, so the two registries must agree line for line on these
    // families.
    for (const auto* text : {&own, &all}) {
      EXPECT_TRUE(contains_line(*text, "# HELP " + row.name + " " + row.help));
      EXPECT_TRUE(contains_line(*text, "# TYPE " + row.name + " " + row.type));
      // std::map keeps the labels sorted by name, which the expected text relies on. For
      // signing_error_rates this gives btc_chain=x0, error_type=x3, self_id=x1,
      // signing_session_id=x2.
      std::map<std::string, std::string> labels = {{"btc_chain", "x0"}, {"self_id", "x1"}};
      for (std::size_t i = 0; i < row.extra_labels.size(); ++i) labels[row.extra_labels[i]] = "x" + std::to_string(i + 2);
      std::string label_text;
      // Joins the pairs as k="v" with bare commas, for example btc_chain="x0",self_id="x1".
      for (const auto& [k, v] : labels) label_text += (label_text.empty() ? "" : ",") + k + "=\"" + v + "\"";
      if (row.type != "histogram") {
        EXPECT_TRUE(contains_line(*text, row.name + "{" + label_text + "} 1"));
        continue;
      }
      // The le values are gathered in the order their lines appear, so the comparison below checks
      // both the set of bounds and their order, ending with +Inf.
      std::vector<std::string> le;
      for (const auto& line : lines_of(*text)) {
        auto prefix = row.name + "_bucket{" + label_text + ",le=\"";
        // Cuts out the text between the opening quote after le= and the next quote.
        if (line.rfind(prefix, 0) == 0) le.push_back(line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size()));
      }
      auto expected = row.bounds;
      expected.push_back("+Inf");
      EXPECT_EQ(le, expected);
      EXPECT_TRUE(contains_line(*text, row.name + "_count{" + label_text + "} 1"));
      EXPECT_TRUE(contains_line(*text, row.name + "_sum{" + label_text + "} 1"));
    }
  }
  // Both registries list exactly the 39 families; the own one in name order.
  std::vector<std::string> names;
  // Gathering the own registry must list the families in name order.
  for (const auto& family : f.telemetry->metrics->registry().gather()) names.push_back(family.name);
  EXPECT_EQ(names.size(), 39u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The default registry is fresh per Fixture, so it holds exactly this set's families.
  EXPECT_EQ(f.default_registry->gather().size(), 39u);
}

// A family with no child is left out of gather entirely, so not even HELP or TYPE lines appear.
TEST(MetricSet, FreshSetHasNoChildrenAndRendersNothing) {
  Fixture f;
  EXPECT_TRUE(f.telemetry->metrics->registry().gather().empty());
  EXPECT_EQ(f.own_text(), "");
}

// Uses its own registries rather than Fixture, so that it can pass the prefix "p".
TEST(MetricSet, PrefixNamesFamiliesAndBecomesTheOwnNamespace) {
  auto default_registry = std::move(MetricRegistry::create()).value();
  auto metrics = std::move(SelvaneMetrics::create("p", *default_registry)).value();
  for (const auto& row : kFamilies) touch(*metrics, row);
  auto defaults = default_registry->gather();
  ASSERT_EQ(defaults.size(), 39u);
  // Every family registered in the default registry carries the prefix, for example
  // p_bitcoind_rpc_latency.
  for (const auto& family : defaults) EXPECT_EQ(family.name.rfind("p_", 0), 0u) << family.name;
  // The own registry puts its namespace in front of the registered names.
  auto own = metrics->registry().gather();
  ASSERT_EQ(own.size(), 39u);
  // The own registry's names are prefixed twice. In name order, p_p_bitcoind_rpc_latency comes
  // first, ahead of p_p_bitcoind_sync_status.
  EXPECT_EQ(own.front().name, "p_p_bitcoind_rpc_latency");
}

// Returns the panic's description, or "no panic", which contains none of the expected fragments,
// so a missing panic fails the find checks below.
std::string panic_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const util::Panic& p) {
    return p.description();
  }
  return "no panic";
}

// Three separate failures are checked: an empty prefix, registering the same families twice in one
// registry, and a prefix containing '-'.
TEST(MetricSet, ConstructionFailuresAreFatal) {
  auto registry = std::move(MetricRegistry::create()).value();
  EXPECT_NE(panic_text([&] { (void)SelvaneMetrics::create("", *registry); }).find("registry to be created: "),
            std::string::npos);

  // The first create on this registry succeeds and registers all 39 names, so the second create
  // collides with them.
  auto second = std::move(MetricRegistry::create()).value();
  (void)SelvaneMetrics::create(std::nullopt, *second);
  EXPECT_NE(panic_text([&] { (void)SelvaneMetrics::create(std::nullopt, *second); }).find("metric must be created: "),
            std::string::npos);

  // A fresh registry, so that only the hyphen in the prefix can cause the failure.
  auto third = std::move(MetricRegistry::create()).value();
  EXPECT_NE(panic_text([&] { (void)SelvaneMetrics::create("bad-prefix", *third); }).find("unexpected error result: "),
            std::string::npos);
}

// Uses the process-wide default_registry() function, not a Fixture member, and only checks that
// these names are present among possibly more.
TEST(MetricSet, DefaultRegistryCarriesTheProcessMetrics) {
  std::vector<std::string> names;
  for (const auto& family : default_registry().gather()) names.push_back(family.name);
  for (const char* name : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_virtual_memory_bytes", "process_resident_memory_bytes",
                           "process_start_time_seconds", "process_threads"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

}  // namespace
}  // namespace selvane::telemetry
