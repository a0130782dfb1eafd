/*
 * Checks each static update function of SelvaneMetrics against the exact sample lines it leaves
 * behind. Every case runs on a fresh Fixture, and the rendered lines, without HELP and TYPE, are
 * compared as sorted lists with the expected ones. The other tests show that a null handle or a
 * null metric set makes every update do nothing, that distinct label values create distinct
 * children while repeated values accumulate, that both registries render alike, and that
 * elapsed_ms never goes below zero.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <sstream>

#include "telemetry/metrics.h"

namespace selvane::telemetry {
namespace {

// These render in the btc_chain label as regtest, bitcoin and signet.
constexpr auto kNetRegtest = bitcoin::Network::Regtest;
constexpr auto kNetBitcoin = bitcoin::Network::Bitcoin;
constexpr auto kNetSignet = bitcoin::Network::Signet;

using M = SelvaneMetrics;

struct Fixture {
  std::unique_ptr<MetricRegistry> default_registry = std::move(MetricRegistry::create()).value();
  TelemetryHandle telemetry = std::make_shared<Telemetry>(
      Telemetry{nullptr, std::move(SelvaneMetrics::create(std::nullopt, *default_registry)).value()});
  std::string text() const { return encode_text(telemetry->metrics->registry().gather()); }
};

// Keeps only sample lines, dropping blanks and the # HELP and # TYPE lines.
std::vector<std::string> sample_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  return lines;
}

// Every byte is the same, so the rendered session id is 64 identical hex digits: 0xaa gives 64 'a'
// characters and 0 gives 64 '0' characters.
util::SessionId session_of(std::uint8_t byte) {
  util::SessionId id;
  id.bytes.fill(byte);
  return id;
}

const std::string kSession = std::string(64, 'a') ;  // 32 bytes of 0xaa
// Labels render in name order.
const std::string kL = "btc_chain=\"regtest\",self_id=\"7\"";
// Merges one extra label into the sorted pair. rpc_method lands between btc_chain and self_id,
// while service sorts after self_id because 'l' < 'r'.
std::string with_label(const std::string& name, const std::string& value) {
  std::map<std::string, std::string> labels = {{"btc_chain", "regtest"}, {"self_id", "7"}, {name, value}};
  std::string out;
  for (const auto& [k, v] : labels) out += (out.empty() ? "" : ",") + k + "=\"" + v + "\"";
  return out;
}

// Buckets of a histogram child that observed one value: 1 from the first
// bound at or above it.
std::vector<std::string> histogram(const std::string& name, const std::string& labels,
                                   const std::vector<std::string>& bounds, double value, const std::string& shown) {
  // Histogram buckets are cumulative. A value counts in every bucket whose bound is at or above
  // it, plus +Inf. For 250 with B2, the buckets at 10 and 100 show 0, and those from 500 up show
  // 1.
  std::vector<std::string> lines = {name + "_count{" + labels + "} 1", name + "_sum{" + labels + "} " + shown};
  for (const auto& b : bounds)
    lines.push_back(name + "_bucket{" + labels + ",le=\"" + b + "\"} " + (value <= std::stod(b) ? "1" : "0"));
  lines.push_back(name + "_bucket{" + labels + ",le=\"+Inf\"} 1");
  return lines;
}

// The same bounds as in the metric-set test, written as their le text.
const std::vector<std::string> B1 = {"10", "50", "100", "500", "1000", "10000", "100000", "1000000"};
const std::vector<std::string> B2 = {"10", "100", "500", "1000", "5000", "10000", "100000", "1000000"};
const std::vector<std::string> B3 = {"10", "50", "100", "500", "1000"};
const std::vector<std::string> B4 = {"1", "10", "100", "10000", "100000", "1000000", "10000000", "100000000"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One update and the complete set of sample lines it must leave on a fresh set.
struct UpdateCase {
  std::string name;
  std::function<void(const TelemetryHandle&)> update;
  std::vector<std::string> lines;  // every sample line afterwards, in any order
};

std::vector<UpdateCase> cases() {
  const auto sid = session_of(0xaa);
  // signing_session_id sorts after self_id, so appending it keeps the labels in name order.
  const std::string withS = kL + ",signing_session_id=\"" + kSession + "\"";
  return {
      {"observe_bitcoind_rpc_latency",
       [](auto& t) { M::observe_bitcoind_rpc_latency(t, kNetRegtest, 7, "get_block", 250); },
       histogram("bitcoind_rpc_latency", with_label("rpc_method", "get_block"), B2, 250, "250")},
      {"record_round1_signing_package",
       [sid](auto& t) { M::record_round1_signing_package(t, kNetRegtest, 7, sid, 600, 1500); },
       concat({histogram("round1_signing_package_size_bytes", kL, B2, 600, "600"),
               histogram("round1_signing_latency_ms", kL, B1, 1500, "1500"),
               {"total_received_round1_signing_packages{" + kL + "} 1", "round1_signing_throughput{" + withS + "} 1"}})},
      {"record_round2_signing_package",
       [sid](auto& t) { M::record_round2_signing_package(t, kNetRegtest, 7, sid, 5, 0); },
       concat({histogram("round2_signing_package_size_bytes", kL, B2, 5, "5"),
               histogram("round2_signing_latency_ms", kL, B1, 0, "0"),
               {"total_received_round2_signing_packages{" + kL + "} 1", "round2_signing_throughput{" + withS + "} 1"}})},
      {"record_round1_dkg_package", [](auto& t) { M::record_round1_dkg_package(t, kNetRegtest, 7, 300, 1500); },
       concat({histogram("round1_dkg_package_size_bytes", kL, B2, 300, "300"),
               histogram("round1_dkg_latency_secs", kL, B3, 1500, "1500"),
               {"total_received_round1_dkg_packages{" + kL + "} 1", "round1_dkg_throughput{" + kL + "} 1"}})},
      {"record_round2_dkg_package", [](auto& t) { M::record_round2_dkg_package(t, kNetRegtest, 7, 20, 40); },
       concat({histogram("round2_dkg_package_size_bytes", kL, B2, 20, "20"),
               histogram("round2_dkg_latency_secs", kL, B3, 40, "40"),
               {"total_received_round2_dkg_packages{" + kL + "} 1", "round2_dkg_throughput{" + kL + "} 1"}})},
      {"record_round3_dkg_package", [](auto& t) { M::record_round3_dkg_package(t, kNetRegtest, 7, 9); },
       concat({histogram("round3_dkg_latency_secs", kL, B3, 9, "9"),
               {"total_received_round3_dkg_packages{" + kL + "} 1", "round3_dkg_throughput{" + kL + "} 1"}})},
      {"inc_dkg_error", [](auto& t) { M::inc_dkg_error(t, kNetRegtest, 7, "dkg not initialized"); },
       {"dkg_error_rates{" + with_label("error_type", "dkg not initialized") + "} 1"}},
      {"inc_signing_success", [sid](auto& t) { M::inc_signing_success(t, kNetRegtest, 7, sid); },
       {"signing_success_rate{" + withS + "} 1"}},
      {"inc_signing_error", [sid](auto& t) { M::inc_signing_error(t, kNetRegtest, 7, sid, "say \"no\"\\\n"); },
       // Label values are escaped: backslash, double quote, line feed.
       {"signing_error_rates{btc_chain=\"regtest\",error_type=\"say \\\"no\\\"\\\\\\n\",self_id=\"7\","
        "signing_session_id=\"" + kSession + "\"} 1"}},
      {"inc_pegout_scheduler_error", [](auto& t) { M::inc_pegout_scheduler_error(t, kNetRegtest, 7, "rpc down"); },
       {"pegout_scheduler_error_rates{" + with_label("error_type", "rpc down") + "} 1"}},
      {"inc_aborted_signing_sessions", [](auto& t) { M::inc_aborted_signing_sessions(t, kNetRegtest, 7); },
       {"total_aborted_signing_sessions{" + kL + "} 1"}},
      {"inc_signing_sessions", [](auto& t) { M::inc_signing_sessions(t, kNetRegtest, 7); },
       {"total_signing_sessions{" + kL + "} 1"}},
      {"inc_finalized_signing_sessions", [](auto& t) { M::inc_finalized_signing_sessions(t, kNetRegtest, 7); },
       {"total_finalized_signing_sessions{" + kL + "} 1"}},
      {"add_pending_pegouts then below zero",
       [](auto& t) {
         // A gauge that is added to can go negative: 2 then -3 gives -1.
         M::add_pending_pegouts(t, kNetRegtest, 7, 2);
         M::add_pending_pegouts(t, kNetRegtest, 7, -3);
       },
       {"pending_pegouts{" + kL + "} -1"}},
      {"set_pegin_utxos", [](auto& t) { M::set_pegin_utxos(t, kNetRegtest, 7, 3, 2100000000000000); },
       {"pegin_utxos_count{" + kL + "} 3", "pegin_utxos_total_value{" + kL + "} 2100000000000000"}},
      {"set_pegout_utxos", [](auto& t) { M::set_pegout_utxos(t, kNetRegtest, 7, 0, 0); },
       {"pegout_utxos_count{" + kL + "} 0", "pegout_utxos_total_value{" + kL + "} 0"}},
      {"set_health",
       [](auto& t) {
         // Only the exact value "up" gives 1. "Up" differs in case and "up " has a trailing space,
         // so both give 0, as does "syncing". Each service becomes its own child.
         M::set_health(t, kNetRegtest, 7, 0, {{"bitcoind", "up"}, {"a", "Up"}, {"b", "up "}, {"c", "syncing"}});
       },
       {"member_uptime{" + kL + "} 0", "bitcoind_sync_status{" + with_label("service", "bitcoind") + "} 1",
        "bitcoind_sync_status{" + with_label("service", "a") + "} 0",
        "bitcoind_sync_status{" + with_label("service", "b") + "} 0",
        "bitcoind_sync_status{" + with_label("service", "c") + "} 0"}},
      {"set_health without services", [](auto& t) { M::set_health(t, kNetRegtest, 7, 42, {}); },
       {"member_uptime{" + kL + "} 42"}},
      {"set_pending_pegouts",
       [](auto& t) {
         // Setting the gauge replaces the earlier 5.
         M::add_pending_pegouts(t, kNetRegtest, 7, 5);
         M::set_pending_pegouts(t, kNetRegtest, 7, 0);
       },
       {"pending_pegouts{" + kL + "} 0"}},
      {"add_finalized_pegout_ids",
       [](auto& t) {
         // Additions accumulate: 4 + 2 = 6.
         M::add_finalized_pegout_ids(t, kNetRegtest, 7, 4);
         M::add_finalized_pegout_ids(t, kNetRegtest, 7, 2);
       },
       {"finalized_pegout_ids{" + kL + "} 6"}},
      {"set_pegin_confirmation_depth", [](auto& t) { M::set_pegin_confirmation_depth(t, kNetRegtest, 7, 18); },
       {"pegin_confirmation_depth{" + kL + "} 18"}},
      // 1000 is not a bound of this family: the rate lands from 10000 up.
      {"observe_transaction_fee_rate", [](auto& t) { M::observe_transaction_fee_rate(t, kNetRegtest, 7, 1000); },
       histogram("transaction_fee_rates", kL, B4, 1000, "1000")},
      {"inc_fee_rate_abnormalities", [](auto& t) { M::inc_fee_rate_abnormalities(t, kNetRegtest, 7); },
       {"fee_rate_abnormalities{" + kL + "} 1"}},
  };
}

TEST(MetricUpdates, EachOperationTouchesItsFamiliesWithItsLabels) {
  // A new Fixture for each case, so one case's lines cannot leak into another's.
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.update(f.telemetry);
    auto actual = sample_lines(f.text());
    auto expected = c.lines;
    // Both lists are sorted because the text's line order is not part of what is checked.
    std::sort(actual.begin(), actual.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(actual, expected);
  }
}

TEST(MetricUpdates, NothingHappensWithoutTelemetryOrMetricSet) {
  Fixture f;
  // A handle that exists but has no metric set.
  auto without_metrics = std::make_shared<Telemetry>(Telemetry{nullptr, nullptr});
  for (const auto& c : cases()) {
    // Each update is called with a null handle and with a handle whose metric set is null; neither
    // may throw.
    c.update(nullptr);
    c.update(without_metrics);
  }
  EXPECT_EQ(f.text(), "");
}

TEST(MetricUpdates, ChildrenFollowLabelValues) {
  Fixture f;
  auto zero = session_of(0);
  // The same labels twice reuse one child, so the throughput counter and the package counter both
  // reach 2.
  M::record_round1_signing_package(f.telemetry, kNetBitcoin, 0, zero, 1, 1);
  M::record_round1_signing_package(f.telemetry, kNetBitcoin, 0, zero, 1, 1);
  // Different error_type values make separate children, each at 1, and self_id 65535 renders in
  // decimal.
  M::inc_signing_error(f.telemetry, kNetSignet, 65535, zero, "a");
  M::inc_signing_error(f.telemetry, kNetSignet, 65535, zero, "b");
  M::inc_pegout_scheduler_error(f.telemetry, kNetSignet, 65535, "same");
  M::inc_pegout_scheduler_error(f.telemetry, kNetSignet, 65535, "same");
  auto lines = sample_lines(f.text());
  const std::string zeros(64, '0');
  for (const auto& expected : {
           "round1_signing_throughput{btc_chain=\"bitcoin\",self_id=\"0\",signing_session_id=\"" + zeros + "\"} 2",
           std::string("total_received_round1_signing_packages{btc_chain=\"bitcoin\",self_id=\"0\"} 2"),
           "signing_error_rates{btc_chain=\"signet\",error_type=\"a\",self_id=\"65535\",signing_session_id=\"" +
               zeros + "\"} 1",
           "signing_error_rates{btc_chain=\"signet\",error_type=\"b\",self_id=\"65535\",signing_session_id=\"" +
               zeros + "\"} 1",
           std::string("pegout_scheduler_error_rates{btc_chain=\"signet\",error_type=\"same\",self_id=\"65535\"} 2"),
       })
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
}

TEST(MetricUpdates, BothRegistriesShowTheSameValues) {
  Fixture f;
  M::set_pegin_confirmation_depth(f.telemetry, kNetRegtest, 7, 1);
  // One update must render identically from the own registry and the default one.
  EXPECT_EQ(f.text(), encode_text(f.default_registry->gather()));
}

TEST(MetricUpdates, ElapsedMillisecondsNeverGoNegative) {
  // A start an hour in the future gives 0 rather than a wrapped unsigned value.
  EXPECT_EQ(elapsed_ms(std::chrono::steady_clock::now() + std::chrono::hours(1)), 0u);
  // A start 1500 ms ago gives at least 1500, since some time passes before the call.
  EXPECT_GE(elapsed_ms(std::chrono::steady_clock::now() - std::chrono::milliseconds(1500)), 1500u);
}

}  // namespace
}  // namespace selvane::telemetry
