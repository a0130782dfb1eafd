// Chain following written once and run against the stand-in and against a
// real Bitcoin Core: pegins, a tracked transaction, a reorganisation made
// with invalidateblock and a longer branch, and finalization at depth.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "bitcoind/regtest_nodes.h"
#include "coordinator/coordinator.h"
#include "crypto/point.h"
#include "crypto/scalar.h"
#include "pegout_scheduler/pegout_scheduler.h"
#include "util/hex.h"
#include "wallet/coin_selection.h"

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

  static bitcoin::Transaction parse(const std::string& hex) {
    return std::move(bitcoin::Transaction::parse(*util::from_hex(hex))).value();
  }
  // Outputs paying the requests as the federation's builder does: each
  // request's value less its share of `fee`.
  static std::vector<PayTo> outputs_of(const std::vector<PegoutRequest>& requests,
                                       std::uint64_t fee = RegtestNode::kFee) {
    std::vector<std::uint64_t> values;
    for (const auto& r : requests) values.push_back(r.value);
    const auto shares = wallet::uneven_fee_shares(values, fee).value();
    std::vector<PayTo> outputs;
    for (std::size_t i = 0; i < requests.size(); ++i)
      outputs.push_back({util::to_hex(requests[i].spk), requests[i].value - shares[i]});
    return outputs;
  }

  // A transaction paying the requests, change to `change`, accepted by the node.
  bitcoin::Transaction pay(const std::vector<PegoutRequest>& requests, const std::string& change) {
    return std::move(bitcoin::Transaction::parse(*util::from_hex(node->pay(outputs_of(requests), change)))).value();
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

TEST_P(ChainFollowing, ATransactionIsReleasedOnlyWhenTheNodeLostItAndNoInputIsSpent) {
  auto s = make(1);
  const std::string federation = store_group_key(s);
  // One transaction waits in the mempool; a rival paying the same pegout
  // from the same coin was signed but never reached the node; a third
  // spends an output that does not exist.
  const std::vector<PegoutRequest> requests = {request(20)};
  const auto waiting = pay(requests, federation);
  track(s, waiting, requests);
  auto rival = waiting;
  rival.outputs.back().value = bitcoin::Amount::from_sat(rival.outputs.back().value.to_sat() - 1000);
  track(s, rival, requests);
  const std::vector<PegoutRequest> unknown_requests = {request(21)};
  auto unknown = pay(unknown_requests, federation);
  unknown.inputs[0].previous_output.vout = 77;
  track(s, unknown, unknown_requests);

  // The node knows neither the rival nor the third, but an input of each is
  // spent or unknown (gettxout answers null): mined or replaced, they stay.
  const BlockHash first = block(node->mine_with({}));
  node->mine_with({});
  ASSERT_TRUE(sync(s, first));
  EXPECT_TRUE(s.released().empty());
  EXPECT_EQ(s.tracked_txs().size(), 3u);
  EXPECT_TRUE(db->get_pending_pegouts().value().empty());

  // The node loses its mempool: the pegout is pending once, both versions
  // stay tracked for a new payment to conflict with.
  node->lose_mempool();
  const BlockHash second = block(node->mine_with({}));
  node->mine_with({});
  ASSERT_TRUE(sync(s, second));
  EXPECT_EQ(s.released(), (std::set<Txid>{waiting.txid(), rival.txid()}));
  EXPECT_EQ(db->get_pending_pegouts().value(), requests);
  EXPECT_EQ(db->get_tracked_txs().value().size(), 3u);
}

// Scenarios that need a rival spend of a tracked transaction's coin, which
// only Bitcoin Core's fixture coins allow (OP_TRUE outputs anyone can spend),
// and a mempool that a node really loses on restart.
class OnCore : public ChainFollowing {
 protected:
  // Spends the coin of `tx`'s first input (a 50 BTC coinbase of the
  // fixture) to `outputs` and the rest to `rest`, through the node.
  bitcoin::Transaction spend_same_coin(const bitcoin::Transaction& tx, std::vector<PayTo> outputs,
                                       const std::string& rest) {
    std::uint64_t left = RegtestNode::kCoin - 2 * RegtestNode::kFee;
    for (const auto& o : outputs) left -= o.value;
    outputs.push_back({rest, left});
    const auto& coin = tx.inputs[0].previous_output;
    const std::string hex = testing::detail::op_true_spend(coin.txid.to_display_hex(), coin.vout, outputs);
    node->call("sendrawtransaction", {hex});
    return parse(hex);
  }
  BlockHash checkpoint_with_one_above() {
    const BlockHash checkpoint = block(node->mine_with({}));
    node->mine_with({});
    return checkpoint;
  }
};

TEST_P(OnCore, ALostTransactionGivesItsPegoutsBackOnceAndItsReplacementConflictsWithIt) {
  auto s = make(1);
  const std::string federation = store_group_key(s);
  const std::vector<PegoutRequest> requests = {request(40), request(41)};
  const std::string lost_hex = node->pay(outputs_of(requests), federation);
  const auto lost = parse(lost_hex);
  track(s, lost, requests);

  node->lose_mempool();
  ASSERT_TRUE(sync(s, checkpoint_with_one_above()));
  EXPECT_EQ(s.released(), std::set<Txid>{lost.txid()});
  EXPECT_EQ(db->get_tracked_txs().value().size(), 1u);
  EXPECT_EQ(db->get_pending_pegouts().value(), requests);

  // The next PSBT paying them spends the lost transaction's coin, although
  // another UTXO would do.
  const OutPoint coin = lost.inputs[0].previous_output;
  const bitcoin::Script change = *s.change_spk().value();
  const std::vector<database::Utxo> utxos = {
      {coin, {bitcoin::Amount::from_sat(RegtestNode::kCoin), bitcoin::Script(*util::from_hex(testing::kOpTrueScriptHex))},
       std::nullopt, 0},
      {OutPoint{Txid::from_bytes(std::array<std::uint8_t, 32>{9}), 0}, {bitcoin::Amount::from_sat(RegtestNode::kCoin), change},
       std::nullopt, 0}};
  ASSERT_TRUE(db->store_utxos(utxos));
  std::vector<wallet::PegoutOutput> pegouts;
  const auto oldest = db->get_oldest_pegout_requests(500).value();
  for (const auto& r : oldest) {
    pegouts.push_back({r.id, bitcoin::Script(r.spk), r.value});
  }
  auto psbt = coordinator::Coordinator::make_tx(pegouts, 250, change, *db, 2, db->get_tracked_txs().value());
  ASSERT_TRUE(psbt) << psbt.error().display();
  bool conflicts = false;
  for (const auto& input : psbt->unsigned_tx.inputs) conflicts |= input.previous_output == coin;
  EXPECT_TRUE(conflicts);

  // Later checkpoints, after a restart of the member too, give nothing back
  // again; nor once a replacement spending the same coin pays them.
  s = std::move(PegoutScheduler::load(*db, s.last_finalized(), 1, telemetry, 7, bitcoin::Network::Regtest)).value();
  EXPECT_EQ(s.released(), std::set<Txid>{lost.txid()});
  ASSERT_TRUE(sync(s, checkpoint_with_one_above()));
  EXPECT_EQ(db->get_pending_pegouts().value(), requests);
  const auto replacement = spend_same_coin(lost, outputs_of(requests), federation);
  {
    std::vector<util::PegoutId> ids;
    for (const auto& r : requests) ids.push_back(r.id);
    std::lock_guard guard(lock);
    ASSERT_TRUE(s.track_tx(replacement, ids, std::chrono::system_clock::now() - std::chrono::hours(1),
                           PegoutScheduler::UnknownPegouts::Refuse));
  }
  EXPECT_TRUE(db->get_pending_pegouts().value().empty());
  ASSERT_TRUE(sync(s, checkpoint_with_one_above()));
  EXPECT_TRUE(db->get_pending_pegouts().value().empty());

  // The replacement confirms; the lost transaction, which spends its coin,
  // is forgotten with nothing given back.
  const BlockHash holding = block(node->mine_with({replacement.txid().to_display_hex()}));
  node->mine_with({});
  ASSERT_TRUE(sync(s, holding));
  EXPECT_TRUE(s.tracked_txs().empty());
  EXPECT_TRUE(s.released().empty());
  EXPECT_TRUE(db->get_tracked_txs().value().empty());
  EXPECT_TRUE(db->get_released_txids().value().empty());
  EXPECT_TRUE(db->get_pending_pegouts().value().empty());
  for (const auto& r : requests) EXPECT_TRUE(db->is_finalized_pegout(r.id).value());
  EXPECT_FALSE(db->get_utxo(coin).value());
  // Whoever still holds the old signed transaction cannot make it pay twice.
  EXPECT_TRUE(node->error_of("sendrawtransaction", {lost_hex}));
}

TEST_P(OnCore, FinalizationJudgesByTheBlocksOwnSpendsWhateverWasTrackedWhenItWasConnected) {
  auto s = make(2);
  const std::string federation = store_group_key(s);
  const PegoutRequest paid = request(60);
  const PegoutRequest rival_paid = request(61);
  const auto mined = parse(node->pay(outputs_of({paid}), federation));
  const OutPoint coin = mined.inputs[0].previous_output;
  // The coin is a wallet UTXO, as a pegin would be.
  const std::vector<database::Utxo> wallet = {
      {coin, {bitcoin::Amount::from_sat(RegtestNode::kCoin), bitcoin::Script(*util::from_hex(testing::kOpTrueScriptHex))},
       std::nullopt, 0}};
  ASSERT_TRUE(db->store_utxos(wallet));
  const BlockHash holding = block(node->mine_with({mined.txid().to_display_hex()}));
  node->mine_with({});
  // This member meets the block before it tracks anything.
  EXPECT_FALSE(sync(s, holding));
  ASSERT_EQ(s.last_blocks().front().hash, holding);

  // Then it tracks the mined transaction (a late round 2, a late broadcast)
  // and a rival spending the same coin.
  ASSERT_TRUE(db->store_pegout_requests(std::vector{paid, rival_paid}));
  std::vector<PayTo> rival_outputs = outputs_of({rival_paid});
  rival_outputs.push_back({federation, RegtestNode::kCoin - 2 * RegtestNode::kFee - rival_paid.value});
  const auto rival =
      parse(testing::detail::op_true_spend(coin.txid.to_display_hex(), coin.vout, rival_outputs));
  {
    std::lock_guard guard(lock);
    const auto now = std::chrono::system_clock::now();
    ASSERT_TRUE(s.track_tx(mined, std::vector{paid.id}, now, PegoutScheduler::UnknownPegouts::Refuse));
    ASSERT_TRUE(s.track_tx(rival, std::vector{rival_paid.id}, now, PegoutScheduler::UnknownPegouts::Refuse));
  }
  EXPECT_TRUE(db->get_pending_pegouts().value().empty());

  node->mine_with({});
  ASSERT_TRUE(sync(s, holding));
  EXPECT_TRUE(s.tracked_txs().empty());
  EXPECT_TRUE(db->get_tracked_txs().value().empty());
  EXPECT_TRUE(db->is_finalized_pegout(paid.id).value());
  EXPECT_FALSE(db->is_finalized_pegout(rival_paid.id).value());
  EXPECT_EQ(db->get_pending_pegouts().value(), std::vector{rival_paid});
  EXPECT_FALSE(db->get_utxo(coin).value());
  EXPECT_TRUE(db->get_utxo(OutPoint{mined.txid(), 1}).value());
}

TEST_P(OnCore, FinalizationForgetsAConflictLoserAndGivesBackWhatNothingElsePays) {
  auto s = make(1);
  const std::string federation = store_group_key(s);
  const PegoutRequest unpaid = request(50);
  const PegoutRequest paid_elsewhere = request(51);
  const PegoutRequest finalized = request(52);
  ASSERT_TRUE(db->finalize_pegouts(
      std::vector{database::FinalizedPegout{finalized.id, finalized.korvane_height, finalized.timestamp}},
      std::chrono::system_clock::now()));
  const std::vector<PegoutRequest> loser_requests = {unpaid, paid_elsewhere, finalized};
  const auto loser = parse(node->pay(outputs_of(loser_requests), federation));
  track(s, loser, loser_requests);
  const std::string other_hex = node->pay(outputs_of({paid_elsewhere}), federation);
  const auto other = parse(other_hex);
  track(s, other, {paid_elsewhere});

  // The loser leaves the mempool and someone else's spend of its coin is mined.
  node->lose_mempool();
  node->call("sendrawtransaction", {other_hex});
  const auto winner = spend_same_coin(loser, {}, kStranger);
  const BlockHash holding = block(node->mine_with({winner.txid().to_display_hex()}));
  node->mine_with({});
  ASSERT_TRUE(sync(s, holding));

  EXPECT_FALSE(s.tracked_txs().contains(loser.txid()));
  EXPECT_FALSE(s.input_spenders().contains(loser.inputs[0].previous_output));
  EXPECT_TRUE(s.tracked_txs().contains(other.txid()));
  EXPECT_EQ(db->get_pending_pegouts().value(), std::vector{unpaid});
  const auto tracked = db->get_tracked_txs().value();
  ASSERT_EQ(tracked.size(), 1u);
  EXPECT_EQ(tracked[0].txid, other.txid());
  EXPECT_EQ(db->get_tracked_txs_root().value(), merkle::root({database::tracked_tx_leaf(other.txid())}));
  EXPECT_EQ(db->get_pegouts_root().value(), merkle::root({database::pending_pegout_leaf(unpaid.id)}));
}

// A member that took no part in a session learns its payment from the
// finalized block, kept package or not: the wallet outpoints it spends
// leave, its change comes back, the request its output pays by script and
// value less fee share is finalized, and an output paying no request known
// here is kept unclaimed until its request arrives, which is then
// finalized on arrival.
TEST_P(ChainFollowing, APaymentThisMemberDidNotTrackIsLearnedFromTheFinalizedBlock) {
  std::uint8_t tag = 70;
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "session PSBT kept" : "no session PSBT kept");
    auto s = make(1);
    const std::string federation = store_group_key(s);
    const PegoutRequest known = request(tag), unknown = request(tag + 1), unpaid = request(tag + 2);
    tag += 3;
    ASSERT_TRUE(db->store_pegout_requests(std::vector{known, unpaid}));
    const auto tx = pay({known, unknown}, federation);
    const Txid txid = tx.txid();
    const OutPoint coin = tx.inputs[0].previous_output;
    const std::vector<database::Utxo> wallet = {
        {coin, {bitcoin::Amount::from_sat(RegtestNode::kCoin), bitcoin::Script(bitcoin::Bytes{0x51})}, std::nullopt, 0}};
    ASSERT_TRUE(db->store_utxos(wallet));
    if (kept) {
      ASSERT_TRUE(db->keep_session_tx(database::SessionTx{txid, {{known.id, 0}, {unknown.id, 1}}, {}}));
    }

    const BlockHash holding = block(node->mine_with({txid.to_display_hex()}));
    node->mine(1);
    ASSERT_TRUE(sync(s, holding));

    EXPECT_FALSE(db->get_utxo(coin).value());
    EXPECT_EQ(db->get_all_utxos().value().size(), 1u);
    const auto change = db->get_utxo(OutPoint{txid, 2}).value();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->output, tx.outputs[2]);
    EXPECT_TRUE(s.tracked_txs().empty());
    EXPECT_FALSE(db->get_session_tx(txid).value());
    EXPECT_EQ(db->get_pending_pegouts().value(), std::vector{unpaid});
    const auto finalized = db->get_finalized_pegouts().value();
    ASSERT_EQ(finalized.size(), 1u);
    EXPECT_EQ(finalized[0], (database::FinalizedPegout{known.id, known.korvane_height, known.timestamp}));
    const auto unclaimed = db->get_unclaimed_outputs().value();
    ASSERT_EQ(unclaimed.size(), 1u);
    EXPECT_EQ(unclaimed[0].outpoint, (OutPoint{txid, 1}));

    // The request arrives after its payment was finalized here: it is
    // finalized on arrival; one to the same script with another amount
    // stays pending.
    PegoutRequest other = request(tag++);
    other.spk = unknown.spk;
    other.value = unknown.value + 1000;
    const auto arrived =
        db->store_arriving_pegout_requests(std::vector{other, unknown}, std::chrono::system_clock::now()).value();
    EXPECT_EQ(arrived, std::vector{unknown.id});
    EXPECT_TRUE(db->is_finalized_pegout(unknown.id).value());
    EXPECT_EQ(db->get_pending_pegouts().value(), (std::vector{unpaid, other}));
    EXPECT_TRUE(db->get_unclaimed_outputs().value().empty());
    ASSERT_TRUE(db->clear_finalized_pegouts());
    ASSERT_TRUE(db->clear_pending_pegouts());
    ASSERT_TRUE(db->clear_utxos());
  }
}

// A checkpoint that finalizes a payment's block but is not reached keeps
// that block finalized, through a restart: the package handed again and the
// block behind the stored tip change nothing, and a later request alike to
// the paid one is pending, not finalized on arrival.
TEST_P(ChainFollowing, ACheckpointNotReachedKeepsWhatItFinalizedThroughARestart) {
  auto s = make(1);
  const std::string federation = store_group_key(s);
  const PegoutRequest paid = request(90);
  PegoutRequest alike = request(91);
  alike.spk = paid.spk;
  alike.value = paid.value;
  ASSERT_TRUE(db->store_pegout_requests(std::vector{paid}));
  const auto tx = pay({paid}, federation);
  const OutPoint coin = tx.inputs[0].previous_output;
  ASSERT_TRUE(db->store_utxos(std::vector<database::Utxo>{
      {coin, {bitcoin::Amount::from_sat(RegtestNode::kCoin), bitcoin::Script(bitcoin::Bytes{0x51})}, std::nullopt, 0}}));
  track(s, tx, {paid});
  const BlockHash holding = block(node->mine_with({tx.txid().to_display_hex()}));
  const BlockHash newest = block(node->mine(1)[0]);

  const auto not_reached = sync(s, newest);
  ASSERT_FALSE(not_reached);
  EXPECT_TRUE(not_reached.error().is<sync_error::CheckPointNotReached>());
  EXPECT_EQ(db->get_pegout_manager_tip().value(), holding);
  EXPECT_TRUE(db->is_finalized_pegout(paid.id).value());
  ASSERT_TRUE(db->keep_session_tx(database::SessionTx{tx.txid(), {{paid.id, 0}}, {}}));

  auto restarted = PegoutScheduler::load(*db, block(node->tip()), 1, telemetry, 7, bitcoin::Network::Regtest);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->last_finalized(), holding);
  node->mine(1);
  ASSERT_TRUE(sync(*restarted, newest));

  EXPECT_TRUE(db->store_arriving_pegout_requests(std::vector{alike}, std::chrono::system_clock::now())->empty());
  EXPECT_EQ(db->get_pending_pegouts().value(), std::vector{alike});
  EXPECT_TRUE(db->get_unclaimed_outputs().value().empty());
  const auto settled = db->get_settled_output(OutPoint{tx.txid(), 0}).value();
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->paid, paid.id);
  EXPECT_EQ(db->get_utxo(OutPoint{tx.txid(), 1}).value()->output, tx.outputs[1]);
}

// A tracked transaction confirms paying an id finalized already (another
// payment was taken for it): its output pays the alike pending request, or
// is kept unclaimed for one that arrives later; it is never lost.
TEST_P(ChainFollowing, ATrackedPaymentOfAFinalizedIdPaysAnAlikeRequest) {
  std::uint8_t tag = 130;
  for (const bool alike_pending : {true, false}) {
    SCOPED_TRACE(alike_pending ? "an alike request pending" : "none pending");
    auto s = make(1);
    const std::string federation = store_group_key(s);
    const PegoutRequest paid = request(tag);
    PegoutRequest alike = request(tag + 1);
    tag += 2;
    alike.spk = paid.spk;
    alike.value = paid.value;
    const auto tx = pay({paid}, federation);
    track(s, tx, {paid});
    ASSERT_TRUE(db->finalize_pegouts(std::vector{database::FinalizedPegout{paid.id, paid.korvane_height, paid.timestamp}},
                                     std::chrono::system_clock::now()));
    if (alike_pending) {
      ASSERT_TRUE(db->store_pegout_requests(std::vector{alike}));
    }
    const BlockHash holding = block(node->mine_with({tx.txid().to_display_hex()}));
    node->mine(1);
    ASSERT_TRUE(sync(s, holding));
    if (!alike_pending) {
      EXPECT_EQ(db->get_unclaimed_outputs().value().size(), 1u);
      EXPECT_EQ(db->store_arriving_pegout_requests(std::vector{alike}, std::chrono::system_clock::now()).value(),
                std::vector{alike.id});
    }
    EXPECT_TRUE(db->is_finalized_pegout(alike.id).value());
    EXPECT_TRUE(db->get_pending_pegouts().value().empty());
    EXPECT_TRUE(db->get_unclaimed_outputs().value().empty());
    EXPECT_EQ(db->get_settled_output(OutPoint{tx.txid(), 0}).value()->paid, alike.id);
    ASSERT_TRUE(db->clear_finalized_pegouts());
  }
}

// Two pending requests that an output pays alike: the one the kept
// package names for that output is finalized, else the oldest; the other
// stays pending.
TEST_P(ChainFollowing, OfRequestsPaidAlikeTheNamedOneElseTheOldestIsFinalized) {
  std::uint8_t tag = 110;
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "the kept package names the younger" : "nothing kept");
    auto s = make(1);
    const std::string federation = store_group_key(s);
    const PegoutRequest older = request(tag);
    PegoutRequest younger = request(tag + 1);
    tag += 2;
    younger.spk = older.spk;
    younger.value = older.value;
    younger.korvane_height = older.korvane_height + 1;
    ASSERT_TRUE(db->store_pegout_requests(std::vector{older, younger}));
    const auto tx = pay({older}, federation);
    const OutPoint coin = tx.inputs[0].previous_output;
    ASSERT_TRUE(db->store_utxos(std::vector<database::Utxo>{
        {coin, {bitcoin::Amount::from_sat(RegtestNode::kCoin), bitcoin::Script(bitcoin::Bytes{0x51})}, std::nullopt, 0}}));
    if (named) {
      ASSERT_TRUE(db->keep_session_tx(database::SessionTx{tx.txid(), {{younger.id, 0}}, {}}));
    }
    const BlockHash holding = block(node->mine_with({tx.txid().to_display_hex()}));
    node->mine(1);
    ASSERT_TRUE(sync(s, holding));
    const PegoutRequest& paid = named ? younger : older;
    const PegoutRequest& left = named ? older : younger;
    EXPECT_TRUE(db->is_finalized_pegout(paid.id).value());
    EXPECT_EQ(db->get_pending_pegouts().value(), std::vector{left});
    ASSERT_TRUE(db->clear_finalized_pegouts());
    ASSERT_TRUE(db->clear_pending_pegouts());
    ASSERT_TRUE(db->clear_utxos());
  }
}

// A transaction paid from coins outside the wallet is none of the
// federation's, whatever a package said of it: one paying pending P's
// script, and naming P there and an unknown R on another output, finalizes
// nothing and leaves nothing unclaimed; R's request stays pending when it
// arrives.
TEST_P(ChainFollowing, ATransactionSpendingNothingOfTheFederationTeachesNothing) {
  auto s = make(1);
  const std::string federation = store_group_key(s);
  const PegoutRequest p = request(90), r = request(91);
  ASSERT_TRUE(db->store_pegout_requests(std::vector{p}));
  const auto tx = parse(node->pay({{util::to_hex(p.spk), 1000}, {kStranger, 50'000}}, federation));
  ASSERT_TRUE(db->keep_session_tx(database::SessionTx{tx.txid(), {{p.id, 0}, {r.id, 1}}, {}}));
  const BlockHash holding = block(node->mine_with({tx.txid().to_display_hex()}));
  node->mine(1);
  ASSERT_TRUE(sync(s, holding));
  EXPECT_TRUE(db->get_finalized_pegouts().value().empty());
  EXPECT_TRUE(db->get_unclaimed_outputs().value().empty());
  EXPECT_TRUE(db->get_all_utxos().value().empty());
  EXPECT_EQ(db->get_pending_pegouts().value(), std::vector{p});
  EXPECT_TRUE(db->store_arriving_pegout_requests(std::vector{r}, std::chrono::system_clock::now()).value().empty());
  EXPECT_EQ(db->get_pending_pegouts().value(), (std::vector{p, r}));
}

// The node does not know the transaction that would create an input of a
// tracked transaction: that transaction can never confirm, and its pegouts
// go back to pending.
TEST_P(ChainFollowing, AnInputWhoseCreatorTheNodeDoesNotKnowIsMissingNotSpent) {
  auto s = make(1);
  const std::string federation = store_group_key(s);
  const std::vector<PegoutRequest> requests = {request(95)};
  auto orphan = pay(requests, federation);
  node->lose_mempool();
  orphan.inputs[0].previous_output = OutPoint{Txid::from_bytes(std::array<std::uint8_t, 32>{0xab}), 1};
  track(s, orphan, requests);
  const BlockHash checkpoint = block(node->mine_with({}));
  node->mine_with({});
  ASSERT_TRUE(sync(s, checkpoint));
  EXPECT_EQ(s.released(), std::set<Txid>{orphan.txid()});
  EXPECT_EQ(db->get_pending_pegouts().value(), requests);
}

// Session A pays P, is signed and lost; session M spends A's change to pay
// Q; C replaces A (spending A's coin, paying P and R) and is finalized. A
// is forgotten, and M with it: its input will never exist, so no block
// will ever spend what M spends, and Q must be payable again.
TEST_P(OnCore, ATransactionSpendingTheChangeOfAForgottenOneIsForgottenWithIt) {
  auto s = make(1);
  const std::string federation = store_group_key(s);
  const PegoutRequest p = request(100), q = request(101), r = request(102);
  const auto a = parse(node->pay(outputs_of({p}), federation));
  track(s, a, {p});
  node->lose_mempool();
  bitcoin::Transaction m;
  m.version = 2;
  m.inputs.push_back(bitcoin::TxIn{OutPoint{a.txid(), 1}, {}, 0xfffffffd, {}});
  m.outputs.push_back(bitcoin::TxOut{bitcoin::Amount::from_sat(q.value), bitcoin::Script(q.spk)});
  m.outputs.push_back(a.outputs[1]);
  m.outputs.back().value = bitcoin::Amount::from_sat(a.outputs[1].value.to_sat() - q.value - 1000);
  track(s, m, {q});

  ASSERT_TRUE(db->store_pegout_requests(std::vector{r}));
  const auto c = spend_same_coin(a, outputs_of({p, r}, 2 * RegtestNode::kFee), federation);
  const BlockHash holding = block(node->mine_with({c.txid().to_display_hex()}));
  node->mine_with({});
  ASSERT_TRUE(sync(s, holding));

  EXPECT_TRUE(s.tracked_txs().empty());
  EXPECT_TRUE(s.input_spenders().empty());
  EXPECT_TRUE(db->get_tracked_txs().value().empty());
  EXPECT_EQ(db->get_pending_pegouts().value(), std::vector{q});
  for (const auto& paid : {p, r}) EXPECT_TRUE(db->is_finalized_pegout(paid.id).value());
  EXPECT_TRUE(db->get_utxo(OutPoint{c.txid(), 2}).value());
}

INSTANTIATE_TEST_SUITE_P(RealNode, OnCore, ::testing::Values(NodeKind::Core), testing::node_kind_name);

INSTANTIATE_TEST_SUITE_P(BothNodes, ChainFollowing, SELVANE_BOTH_NODES, testing::node_kind_name);

}  // namespace
}  // namespace selvane::pegout_scheduler
