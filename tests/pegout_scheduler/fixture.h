#pragma once
// A pegout scheduler over a fresh store, following a stand-in node, with
// its own metric set so that tests can read the counters.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "bitcoind/standin_node.h"
#include "crypto/point.h"
#include "crypto/scalar.h"
#include "pegout_scheduler/pegout_scheduler.h"
#include "util/hex.h"

namespace selvane::pegout_scheduler {

using nlohmann::json;
using testing::StandinNode;

class SchedulerTest : public ::testing::Test {
 protected:
  static StandinNode::Options node_options() {
    StandinNode::Options o;
    o.blocks = 130;  // thirty mature coins to pay transactions from
    return o;
  }

  SchedulerTest()
      : node(node_options()),
        client(std::move(bitcoind::BitcoindClient::create(node.url(), node.user(), node.password())).value()),
        dir(std::filesystem::temp_directory_path() /
            ("selvane-scheduler-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++))),
        db(std::move(database::Database::open(dir)).value()) {}
  ~SchedulerTest() override { std::filesystem::remove_all(dir); }

  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }

  PegoutScheduler make(std::uint32_t depth, const BlockHash& start) {
    return PegoutScheduler(depth, {}, start, db, telemetry, 7, bitcoin::Network::Regtest);
  }

  BlockHash tip() { return client.get_best_block_hash().value(); }
  BlockHash at(std::uint64_t height) { return client.get_block_hash(height).value(); }
  std::uint64_t height() { return client.get_block_count().value(); }
  static BlockHash hash_of(const std::string& hex) { return *BlockHash::from_display_hex(hex); }

  SyncResult<void> sync(PegoutScheduler& s, const BlockHash& checkpoint) {
    return sync_pegout_scheduler(lock, s, client, checkpoint);
  }

  // A pending pegout to a script of its own.
  static PegoutRequest request(std::uint8_t n, std::uint64_t value = 100'000) {
    PegoutRequest r;
    r.id.tx_hash.fill(n);
    r.id.index = n;
    r.spk = {0x51, 0x20};
    r.spk.resize(34, n);
    r.value = value;
    r.korvane_height = 1000 + n;
    // Recent: finalized pegouts older than the retention period are pruned.
    r.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count() - n;
    return r;
  }

  // A transaction the node signs and holds in its mempool, paying each
  // request's script, then `change_script` when given. The last output
  // takes the rest of a 50 BTC coin, so there is no output of the node's.
  bitcoin::Transaction pay(const std::vector<PegoutRequest>& requests,
                           const std::optional<bitcoin::Script>& change_script = std::nullopt) {
    json outputs = json::array();
    std::uint64_t left = 5'000'000'000 - 10'000;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      std::uint64_t value = i + 1 == requests.size() && !change_script ? left : requests[i].value;
      outputs.push_back({{"script", util::to_hex(requests[i].spk)}, {"value", value}});
      left -= value;
    }
    if (change_script) outputs.push_back({{"script", util::to_hex(change_script->bytes())}, {"value", left}});
    auto funded = node.fund(outputs, false, false);
    return std::move(bitcoin::Transaction::parse(*util::from_hex(funded["hex"].get<std::string>()))).value();
  }

  // Starts tracking `tx` as the round-2 handler does: add_tx, then store it.
  database::Tx track(PegoutScheduler& s, const bitcoin::Transaction& tx, std::vector<PegoutRequest> requests,
                     SystemTime created = std::chrono::system_clock::now() - std::chrono::hours(2)) {
    std::lock_guard guard(lock);
    auto record = s.add_tx(tx, std::move(requests), created);
    EXPECT_TRUE(record.has_value());
    EXPECT_TRUE(db.store_tracked_tx(*record).has_value());
    EXPECT_TRUE(db.flush().has_value());
    return *record;
  }

  // Stores a group key (as DKG would) and returns the federation's change
  // script as the node's own library computes it.
  bitcoin::Script store_group_key(std::uint64_t secret = 424242) {
    frost::PublicKeyPackage package;
    package.verifying_key = crypto::Point::base_mul(crypto::Scalar::from_u64(secret));
    EXPECT_TRUE(db.store_public_key_package(package).has_value());
    const auto x = *package.verifying_key.x_only();
    return bitcoin::Script(*util::from_hex(node.p2tr_script(util::to_hex(x))));
  }

  // The pegout-scheduler error counter for one error_type.
  double errors_counted(const std::string& error_type) const {
    for (const auto& family : telemetry->metrics->registry().gather()) {
      if (family.name != "pegout_scheduler_error_rates") continue;
      for (const auto& metric : family.metric) {
        for (const auto& label : metric.label) {
          if (label.name == "error_type" && label.value == error_type) return metric.counter.value;
        }
      }
    }
    return 0;
  }
  double gauge(const std::string& name) const {
    for (const auto& family : telemetry->metrics->registry().gather()) {
      if (family.name == name && !family.metric.empty()) return family.metric[0].gauge.value;
    }
    return 0;
  }

  StandinNode node;
  bitcoind::BitcoindClient client;
  std::filesystem::path dir;
  database::Database db;
  std::unique_ptr<telemetry::MetricRegistry> registry = std::move(telemetry::MetricRegistry::create()).value();
  telemetry::TelemetryHandle telemetry = std::make_shared<telemetry::Telemetry>(
      telemetry::Telemetry{nullptr, std::move(telemetry::SelvaneMetrics::create(std::nullopt, *registry)).value()});
  std::mutex lock;
};

}  // namespace selvane::pegout_scheduler
