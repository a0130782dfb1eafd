// Chain synchronisation against the stand-in node: checkpoints, the window,
// reorganisations, node state and failures.
#include "fixture.h"

namespace selvane::pegout_scheduler {
namespace {

namespace sync_error = pegout_scheduler_sync_error;

// With depth 18, the checkpoint is mined first and 17 blocks follow, so the window holds exactly
// 18 entries from the checkpoint to the tip. Sync then fails with CheckPointNotReached. One more
// block pushes the checkpoint out of the window, and it becomes both last_finalized and the stored
// manager tip.
TEST_F(SchedulerTest, CheckpointIsReachedOnceItLeavesTheWindow) {
  for (std::uint32_t depth : {1u, 18u}) {
    SCOPED_TRACE(depth);
    const BlockHash start = tip();
    auto s = make(depth, start);
    const BlockHash checkpoint = hash_of(node.mine(1)[0]);
    // With depth 1 nothing more is mined: the checkpoint is the tip and fills the window alone.
    if (depth > 1) node.mine(static_cast<int>(depth) - 1);

    auto inside = sync(s, checkpoint);
    ASSERT_FALSE(inside);
    EXPECT_TRUE(inside.error().is<sync_error::CheckPointNotReached>());
    EXPECT_EQ(s.last_blocks().size(), depth);
    EXPECT_EQ(s.last_blocks().front().hash, checkpoint);
    EXPECT_EQ(s.last_blocks().back().hash, tip());
    // Nothing has left the window yet, so last_finalized is still the start block.
    EXPECT_EQ(s.last_finalized(), start);

    node.mine(1);
    auto reached = sync(s, checkpoint);
    ASSERT_TRUE(reached) << reached.error().display();
    EXPECT_EQ(s.last_finalized(), checkpoint);
    EXPECT_EQ(s.last_blocks().size(), depth);
    EXPECT_EQ(db.get_pegout_manager_tip().value(), checkpoint);
  }
  // Each depth fails once before it succeeds, so the count is 2 under the error's display text.
  EXPECT_EQ(errors_counted("target sync checkpoint not reached yet"), 2);
}

TEST_F(SchedulerTest, WindowAtTheTipSucceedsWithoutWork) {
  auto s = make(1, tip());
  node.clear_calls();
  // The window's only entry is already the tip, so a checkpoint five blocks back needs no getblock
  // or getrawtransaction call at all.
  ASSERT_TRUE(sync(s, at(height() - 5)));
  for (const auto& call : node.calls()) {
    EXPECT_NE(call["method"], "getblock");
    EXPECT_NE(call["method"], "getrawtransaction");
  }
}

TEST_F(SchedulerTest, CheckpointAlreadyFinalizedConnectsNothing) {
  const BlockHash start = tip();
  auto s = make(1, start);
  node.mine(2);
  // The checkpoint is the start block itself, so the two new blocks are not connected.
  ASSERT_TRUE(sync(s, start));
  ASSERT_EQ(s.last_blocks().size(), 1u);
  EXPECT_EQ(s.last_blocks().back().hash, start);
}

TEST_F(SchedulerTest, TipChangingDuringTheWalkBackStartsItAgain) {
  auto s = make(3, tip());
  const BlockHash checkpoint = hash_of(node.mine(1)[0]);
  // The third getbestblockhash (the second of the walk-back) sees a new block.
  node.fail_next("getbestblockhash", {{"kind", "mine"}, {"after", 2}});
  node.clear_calls();
  auto r = sync(s, checkpoint);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<sync_error::CheckPointNotReached>());
  int best_hash_calls = 0;
  for (const auto& call : node.calls()) best_hash_calls += call["method"] == "getbestblockhash";
  // This count pins how often the tip is asked for, once the walk-back restarts from the moved
  // tip.
  EXPECT_EQ(best_hash_calls, 5);
  // The window now ends at the block mined mid-walk and holds three entries, so the checkpoint is
  // still inside it.
  EXPECT_EQ(s.last_blocks().back().hash, tip());
  EXPECT_EQ(s.last_blocks().size(), 3u);
}

TEST_F(SchedulerTest, ReorganisationKeepsTrackedTransactionAndFinalizesItOnce) {
  struct Case {
    int reorg_depth;
    bool reinclude;
  };
  std::uint8_t n = 1;
  // Reorgs of depth 1 and 2, with the tracked payment either re-included in the new branch or
  // dropped from it.
  for (const auto& c : {Case{1, true}, Case{2, true}, Case{1, false}, Case{2, false}}) {
    SCOPED_TRACE(std::to_string(c.reorg_depth) + (c.reinclude ? " re-included" : " dropped"));
    auto s = make(3, tip());
    const std::vector<PegoutRequest> requests = {request(n), request(n + 1)};
    // Steps by two so each case gets two fresh request ids and scripts: 4 cases × 2 requests = 8
    // finalized pegouts at the end.
    n += 2;
    const auto tx = pay(requests);
    const Txid txid = tx.txid();
    track(s, tx, requests);

    const BlockHash first = hash_of(node.mine(1)[0]);
    if (c.reorg_depth > 1) node.mine(c.reorg_depth - 1);
    ASSERT_FALSE(sync(s, first));
    // The window's entry at index 1 is the first block mined after tracking, and it holds the
    // payment.
    EXPECT_EQ(s.last_blocks()[1].relevant_txs, std::vector<Txid>{txid});

    // branch[0] is the first block of the replacing branch; the txid list decides whether that
    // branch includes the payment.
    const auto branch = node.reorg(c.reorg_depth, c.reinclude ? json::array({txid.to_display_hex()}) : json::array());
    auto after_reorg = sync(s, hash_of(branch[0]));
    ASSERT_FALSE(after_reorg);
    EXPECT_TRUE(after_reorg.error().is<sync_error::CheckPointNotReached>()) << after_reorg.error().display();
    EXPECT_TRUE(s.tracked_txs().contains(txid));
    EXPECT_TRUE(db.get_pending_pegouts().value().empty());
    bool relevant = false;
    for (const auto& entry : s.last_blocks()) relevant = relevant || !entry.relevant_txs.empty();
    // An entry lists relevant transactions only when the branch re-included the payment.
    EXPECT_EQ(relevant, c.reinclude);

    BlockHash holding = hash_of(branch[0]);
    // When the branch dropped the payment, the next mined block is the one expected to hold it.
    if (!c.reinclude) holding = hash_of(node.mine(1)[0]);
    // Three blocks on top push the holding block out of the depth-3 window, so it finalizes.
    node.mine(3);
    ASSERT_TRUE(sync(s, holding));
    EXPECT_FALSE(s.tracked_txs().contains(txid));
    EXPECT_TRUE(db.get_tracked_txs().value().empty());
    EXPECT_TRUE(db.get_pending_pegouts().value().empty());
  }
  const auto finalized = db.get_finalized_pegouts().value();
  // Eight entries means each request was finalized exactly once, despite the reorg.
  EXPECT_EQ(finalized.size(), 8u);
  EXPECT_EQ(gauge("finalized_pegout_ids"), 8);
}

// The window's only entry is reorged away, leaving no shared block to fall back to. The result is
// DeepReorg, and the window keeps its stale entry.
TEST_F(SchedulerTest, WindowOfOneEntryOffTheChainIsADeepReorg) {
  auto s = make(1, tip());
  const BlockHash block = hash_of(node.mine(1)[0]);
  ASSERT_FALSE(sync(s, block));
  ASSERT_EQ(s.last_blocks().back().hash, block);
  node.reorg(1);
  auto r = sync(s, tip());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<sync_error::DeepReorg>());
  EXPECT_EQ(r.error().display(), "deep reorg wiped out entire index");
  EXPECT_EQ(errors_counted("deep reorg wiped out entire index"), 1);
  ASSERT_EQ(s.last_blocks().size(), 1u);
  EXPECT_EQ(s.last_blocks().back().hash, block);
}

TEST_F(SchedulerTest, NodeInInitialBlockDownloadIsNotSynced) {
  auto s = make(1, tip());
  node.mine(1);
  node.set_initial_block_download(true);
  auto r = sync(s, tip());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<sync_error::NodeNotSynced>());
  EXPECT_EQ(errors_counted("the bitcoind isn't synced yet"), 1);
}

// A tip exactly 3600 s old counts as synced, while one nanosecond more means syncing. A tip
// timestamped after now counts as synced.
TEST_F(SchedulerTest, TipOlderThanAnHourMeansSyncing) {
  const std::int64_t tip_time = 1'800'000'000;
  node.mine(1, nullptr, json::array(), tip_time);
  const SystemTime at_tip{std::chrono::seconds(tip_time)};
  struct Case {
    SystemTime now;
    bool syncing;
  };
  for (const auto& c : {Case{at_tip + std::chrono::seconds(3600), false},
                        Case{at_tip + std::chrono::seconds(3600) + std::chrono::nanoseconds(1), true},
                        Case{at_tip + std::chrono::seconds(3601), true},
                        Case{at_tip - std::chrono::seconds(100), false}}) {
    auto r = is_node_syncing(client, telemetry, bitcoin::Network::Regtest, 7, c.now);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.syncing);
  }
}

TEST_F(SchedulerTest, RpcFailuresAreCountedByTheirOwnText) {
  struct Case {
    const char* method;
    int after;
    bool counted;
  };
  const std::vector<Case> cases = {
      {"getblockheader", 0, true},     // the checkpoint's header
      {"getbestblockhash", 1, true},   // the tip before the walk-back
      {"getblock", 0, true},           // a block to connect
      {"getblockchaininfo", 0, false}, // the node-state test
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto s = make(1, tip());
    const BlockHash checkpoint = hash_of(node.mine(1)[0]);
    // "after" lets that many calls through first, so getbestblockhash fails on its second call.
    node.fail_next(c.method, {{"after", c.after}});
    auto r = sync(s, checkpoint);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<sync_error::Rpc>()) << r.error().display();
    const std::string text = std::string(c.method) + ": RPC error -1: injected failure";
    EXPECT_EQ(r.error().display(), "bitcoind RPC error: " + text);
    // The text is counted under its own words, except for a failure of the node-state check.
    EXPECT_EQ(errors_counted(text), c.counted ? 1 : 0);
  }
}

// A transaction only a kept package points at is anyone's: when the node
// cannot give it, it is no payment, and the synchronisation goes on. One
// that spends from the wallet must be read: its failure is retried.
TEST_F(SchedulerTest, ATransactionOnlyAPackagePointsAtThatTheNodeCannotGiveIsNoPayment) {
  store_group_key();
  auto s = make(1, tip());
  const auto tx = pay({request(5)});
  // A kept package naming only the txid points at this transaction; nothing in the wallet is spent
  // by it.
  ASSERT_TRUE(db.keep_session_tx(database::SessionTx{tx.txid(), {}, {}}));
  const BlockHash holding = hash_of(node.mine(1)[0]);
  node.mine(1);
  node.fail_next("getrawtransaction");
  // The failed getrawtransaction is not counted, and it does not stop finalization.
  ASSERT_TRUE(sync(s, holding));
  EXPECT_EQ(s.last_finalized(), holding);
  EXPECT_EQ(db.get_pegout_manager_tip().value(), holding);
  EXPECT_EQ(errors_counted("getrawtransaction: RPC error -1: injected failure"), 0);

  const auto spending = pay({request(6)});
  const database::Utxo coin{spending.inputs[0].previous_output,
                            {bitcoin::Amount::from_sat(5'000'000'000), bitcoin::Script(bitcoin::Bytes{0x51})},
                            std::nullopt, 0};
  // Storing the spent coin makes the next payment spend from the wallet, so the transaction must
  // be read.
  ASSERT_TRUE(db.store_utxos(std::vector{coin}));
  const BlockHash next = hash_of(node.mine(1)[0]);
  node.mine(1);
  node.fail_next("getrawtransaction");
  const auto failed = sync(s, next);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<sync_error::Rpc>()) << failed.error().display();
  // The retry succeeds, and the coin is then gone from the store as spent.
  ASSERT_TRUE(sync(s, next));
  EXPECT_FALSE(db.get_utxo(coin.outpoint).value());
}

TEST_F(SchedulerTest, BlockThatDoesNotConnectLeavesTheWindowAlone) {
  auto s = make(1, tip());
  node.mine(2);
  auto block = client.get_block(tip()).value();
  // The tip is two blocks above the window's only entry, so this block cannot connect, and the
  // window is left as it was.
  auto r = s.connect_block(block, height());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<sync_error::Block>());
  EXPECT_EQ(r.error().debug(), "Block(CantConnectBlock)");
  EXPECT_EQ(r.error().display(), "failed to connect block to the index");
  EXPECT_EQ(s.last_blocks().size(), 1u);
}

TEST_F(SchedulerTest, AnAbsurdTipHeightIsRefusedNotAllocatedFor) {
  auto s = make(1, tip());
  const auto blocks = node.mine(2);
  // The absurd height must yield a Block error, with the window untouched.
  node.set_header_height(blocks[1], 9'007'199'254'740'991);  // the largest height JSON carries exactly
  auto r = sync(s, hash_of(blocks[0]));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<sync_error::Block>()) << r.error().display();
  EXPECT_EQ(s.last_blocks().size(), 1u);
}

}  // namespace
}  // namespace selvane::pegout_scheduler
