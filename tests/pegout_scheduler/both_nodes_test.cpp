// Chain following written once and run against the stand-in and against a
// real Bitcoin Core: pegins, a tracked transaction, a reorganisation made
// with invalidateblock and a longer branch, and finalization at depth.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "bitcoind/regtest_nodes.h"
#include "crypto/point.h"
#include "crypto/scalar.h"
#include "pegout_scheduler/pegout_scheduler.h"
#include "util/hex.h"

namespace selvane::pegout_scheduler {
namespace {

namespace sync_error = pegout_scheduler_sync_error;
using testing::NodeKind;
using testing::PayTo;
using testing::RegtestNode;
using PegoutId = decltype(PegoutRequest{}.id);

const std::string kStranger = "5120" + std::string(64, 'e');  // someone else's P2TR output

class ChainFollowing : public ::testing::TestWithParam<NodeKind> {
 protected:
  void SetUp() override {
    SELVANE_START_REGTEST_NODE(node, GetParam(), 110);
    client.emplace(std::move(bitcoind::BitcoindClient::create(node->url(), node->user(), node->password())).value());
    static std::atomic<int> n{0};
    dir = std::filesystem::temp_directory_path() /
          ("selvane-chain-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    db.emplace(std::move(database::Database::open(dir)).value());
  }
  void TearDown() override {
    db.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  PegoutScheduler make(std::uint32_t depth) {
    return PegoutScheduler(depth, {}, block(node->tip()), *db, telemetry, 7, bitcoin::Network::Regtest);
  }
  static BlockHash block(const std::string& hex) { return *BlockHash::from_display_hex(hex); }
  SyncResult<void> sync(PegoutScheduler& s, const BlockHash& checkpoint) {
    return sync_pegout_scheduler(lock, s, *client, checkpoint);
  }

  // The federation's change script, from a group key stored as DKG would.
  std::string store_group_key(PegoutScheduler& s) {
    frost::PublicKeyPackage package;
    package.verifying_key = crypto::Point::base_mul(crypto::Scalar::from_u64(424242));
    EXPECT_TRUE(db->store_public_key_package(package));
    return util::to_hex((*s.change_spk().value()).bytes());
  }

  static PegoutRequest request(std::uint8_t n) {
    PegoutRequest r;
    r.id.tx_hash.fill(n);
    r.id.index = n;
    r.spk = {0x51, 0x20};
    r.spk.resize(34, n);
    r.value = 100'000 + n;
    r.korvane_height = 1000 + n;
    r.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count() - n;
    return r;
  }

  // A transaction paying the requests, change to `change`, accepted by the node.
  bitcoin::Transaction pay(const std::vector<PegoutRequest>& requests, const std::string& change) {
    std::vector<PayTo> outputs;
    for (const auto& r : requests) outputs.push_back({util::to_hex(r.spk), r.value});
    return std::move(bitcoin::Transaction::parse(*util::from_hex(node->pay(outputs, change)))).value();
  }

  database::Tx track(PegoutScheduler& s, const bitcoin::Transaction& tx, std::vector<PegoutRequest> requests) {
    std::lock_guard guard(lock);
    auto record = s.add_tx(tx, std::move(requests), std::chrono::system_clock::now() - std::chrono::hours(2));
    EXPECT_TRUE(record);
    EXPECT_TRUE(db->store_tracked_tx(*record));
    EXPECT_TRUE(db->flush());
    return *record;
  }

  std::unique_ptr<RegtestNode> node;
  std::optional<bitcoind::BitcoindClient> client;
  std::filesystem::path dir;
  std::optional<database::Database> db;
  std::unique_ptr<telemetry::MetricRegistry> registry = std::move(telemetry::MetricRegistry::create()).value();
  telemetry::TelemetryHandle telemetry = std::make_shared<telemetry::Telemetry>(
      telemetry::Telemetry{nullptr, std::move(telemetry::SelvaneMetrics::create(std::nullopt, *registry)).value()});
  std::mutex lock;
};

TEST_P(ChainFollowing, PeginsTrackedTransactionReorganisationAndFinalization) {
  constexpr std::uint32_t kDepth = 3;
  std::uint8_t next_request = 1;
  std::vector<PegoutRequest> all_requests;
  for (bool reincluded : {true, false}) {
    SCOPED_TRACE(reincluded ? "re-included by the new branch" : "dropped by the new branch, mined later");
    auto s = make(kDepth);
    const std::string federation = store_group_key(s);

    // Pegins: deposits to the federation's script, which the scheduler does
    // not track.
    node->pay({{federation, 2'000'000}}, kStranger);
    node->pay({{federation, 3'000'000}}, kStranger);
    const BlockHash pegins = block(node->mine(1)[0]);

    const std::vector<PegoutRequest> requests = {request(next_request), request(next_request + 1)};
    next_request += 2;
    all_requests.insert(all_requests.end(), requests.begin(), requests.end());
    const auto tx = pay(requests, federation);
    const Txid txid = tx.txid();
    const auto record = track(s, tx, requests);
    EXPECT_EQ(record.change_idxs, std::vector<std::uint64_t>{2});

    const BlockHash holding = block(node->mine_with({txid.to_display_hex()}));
    node->mine(1);
    auto before = sync(s, pegins);
    ASSERT_FALSE(before);
    EXPECT_TRUE(before.error().is<sync_error::CheckPointNotReached>()) << before.error().display();
    ASSERT_EQ(s.last_blocks().size(), kDepth);
    EXPECT_EQ(s.last_blocks()[0].hash, pegins);
    EXPECT_TRUE(s.last_blocks()[0].relevant_txs.empty());
    EXPECT_EQ(s.last_blocks()[1].hash, holding);
    EXPECT_EQ(s.last_blocks()[1].relevant_txs, std::vector<Txid>{txid});

    // The holding block and the one above it give way to a longer branch.
    std::vector<std::string> include;
    if (reincluded) include.push_back(txid.to_display_hex());
    const auto branch = node->reorg(2, include);
    auto after = sync(s, block(branch[0]));
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().is<sync_error::CheckPointNotReached>()) << after.error().display();
    EXPECT_EQ(s.last_blocks().back().hash, block(branch.back()));
    EXPECT_EQ(s.last_finalized(), pegins);
    EXPECT_TRUE(s.tracked_txs().contains(txid));
    bool relevant = false;
    for (const auto& entry : s.last_blocks()) relevant = relevant || !entry.relevant_txs.empty();
    EXPECT_EQ(relevant, reincluded);
    EXPECT_TRUE(db->get_pending_pegouts().value().empty());
    EXPECT_FALSE(db->get_utxo(OutPoint{txid, 2}).value());

    // Finalized once `kDepth` blocks stand on the block holding it.
    const BlockHash final_holding = reincluded ? block(branch[0]) : block(node->mine_with({txid.to_display_hex()}));
    node->mine(kDepth);
    auto done = sync(s, final_holding);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(s.last_finalized(), final_holding);
    EXPECT_EQ(db->get_pegout_manager_tip().value(), final_holding);
    EXPECT_FALSE(s.tracked_txs().contains(txid));
    EXPECT_TRUE(db->get_tracked_txs().value().empty());
    EXPECT_TRUE(db->get_pending_pegouts().value().empty());
    const auto change = db->get_utxo(OutPoint{txid, 2}).value();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->output, tx.outputs[2]);
    EXPECT_FALSE(change->eth_address);
  }
  std::vector<PegoutId> finalized;
  const auto stored = db->get_finalized_pegouts().value();
  for (const auto& f : stored) finalized.push_back(f.id);
  std::vector<PegoutId> expected;
  for (const auto& r : all_requests) expected.push_back(r.id);
  EXPECT_THAT(finalized, ::testing::UnorderedElementsAreArray(expected));
}

TEST_P(ChainFollowing, MempoolTrackingFollowsTheNodesOwnTexts) {
  auto s = make(1);
  const std::string federation = store_group_key(s);
  // One transaction waits in the mempool; the other was never accepted by
  // the node (its input does not exist), so the node knows nothing of it.
  const std::vector<PegoutRequest> waiting_requests = {request(20)};
  const auto waiting = pay(waiting_requests, federation);
  track(s, waiting, waiting_requests);
  const std::vector<PegoutRequest> unknown_requests = {request(21)};
  auto unknown = pay(unknown_requests, federation);
  unknown.inputs[0].previous_output.vout = 77;
  track(s, unknown, unknown_requests);

  const BlockHash empty = block(node->mine_with({}));
  node->mine_with({});
  ASSERT_TRUE(sync(s, empty));
  EXPECT_TRUE(s.tracked_txs().contains(waiting.txid()));
  // The node answers "Transaction not in mempool"; only the lower-case text
  // puts pegouts back to pending, so the transaction stays tracked.
  EXPECT_TRUE(s.tracked_txs().contains(unknown.txid()));
  EXPECT_TRUE(db->get_pending_pegouts().value().empty());
  EXPECT_EQ(db->get_tracked_txs().value().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(BothNodes, ChainFollowing, SELVANE_BOTH_NODES, testing::node_kind_name);

}  // namespace
}  // namespace selvane::pegout_scheduler
