// The indexes that keep a finalized block's reads small: the pending
// requests by script, and the outputs of finalized payments by the time
// they were stored. Each stays in step with its tree through every write,
// and a store kept before it existed gets it at opening. And the outpoints
// finalized blocks spent, kept with each block's finalization and pruned
// with the finalized pegouts.
#include "database/detail/lmdb.h"
#include "store_fixture.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace selvane::database::testing {
namespace {

SystemTime at(std::uint64_t secs) { return SystemTime(std::chrono::seconds(secs)); }

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

const btc::Bytes kScriptA = {0x00, 0x14, 0xaa};
const btc::Bytes kScriptB = {0x00, 0x14, 0xbb};

PegoutRequest to(const btc::Bytes& script, std::uint8_t fill, std::uint32_t idx) {
  PegoutRequest r = make_request(fill, idx);
  r.spk = script;
  return r;
}

class IndexesTest : public StoreTest {
 protected:
  // The index answers for each script exactly what a read of every pending
  // request would.
  void expect_in_step(const std::string& after) {
    const auto all = db().get_pending_pegouts().value();
    for (const btc::Bytes* script : {&kScriptA, &kScriptB}) {
      std::vector<PegoutRequest> want;
      std::copy_if(all.begin(), all.end(), std::back_inserter(want),
                   [&](const PegoutRequest& r) { return r.spk == *script; });
      const std::vector<btc::Bytes> asked = {*script, *script};
      EXPECT_EQ(db().get_pending_pegouts_paying(asked).value(), want) << after;
    }
    const std::vector<btc::Bytes> both = {kScriptA, kScriptB};
    EXPECT_EQ(db().get_pending_pegouts_paying(both)->size(), all.size()) << after;
  }
};

TEST_F(IndexesTest, PendingRequestsAreFoundByScriptThroughEveryWrite) {
  const PegoutRequest a1 = to(kScriptA, 1, 0);
  const PegoutRequest a2 = to(kScriptA, 1, 1);
  const PegoutRequest b1 = to(kScriptB, 2, 0);
  const PegoutRequest b2 = to(kScriptB, 2, 1);
  struct Step {
    std::string name;
    std::function<bool()> write;
  };
  const std::vector<Step> steps = {
      {"stored one by one", [&] { return db().store_pegout_request(a1) && db().store_pegout_request(b1).has_value(); }},
      {"stored together", [&] { return db().store_pegout_requests(std::vector{a2, b2}).has_value(); }},
      {"replaced with another script", [&] { return db().store_pegout_request(to(kScriptB, 1, 0)).has_value(); }},
      {"removed", [&] { return db().remove_pegout_requests(std::vector{b2.id}).has_value(); }},
      {"finalized", [&] { return db().finalize_pegouts(std::vector{make_finalized(1, 1)}, at(unix_now())).has_value(); }},
      {"tracked",
       [&] {
         return db()
             .track_tx_paying(std::vector{b1.id},
                              [&](std::span<const std::optional<PegoutRequest>>) {
                                Tx tx = make_tx(9);
                                tx.pegout_requests = {b1};
                                return std::optional<Tx>(tx);
                              })
             .has_value();
       }},
      {"restored", [&] { return db().untrack_and_restore_pegouts(make_tx(9).txid, std::vector{b1, b2}).has_value(); }},
      {"arrived", [&] { return db().store_arriving_pegout_requests(std::vector{to(kScriptA, 3, 0)}, at(unix_now())).has_value(); }},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(step.write()) << step.name;
    expect_in_step(step.name);
  }
  EXPECT_EQ(db().get_pending_pegouts_paying(std::vector<btc::Bytes>{{0x51}})->size(), 0u);

  // A store kept before the index existed gets it at opening.
  clear_raw(&detail::Trees::pegoutspk);
  reopen();
  expect_in_step("reopened without the index");
  ASSERT_TRUE(db().clear_pending_pegouts());
  expect_in_step("cleared");
}

// Pruning reads the outputs due through their index by time; a store kept
// before that index existed gets it at opening and prunes the same.
TEST_F(IndexesTest, SettledOutputsArePrunedThroughTheirTimeIndex) {
  const std::uint64_t now = 1'800'000'000;
  auto output = [](std::uint32_t vout) {
    return SettledOutput{{txid_of(0xab), vout}, {btc::Amount{4'000}, btc::Script(kScriptA)}, 1'000, false, false,
                         std::nullopt};
  };
  auto settle = [&](std::uint32_t vout, std::uint64_t when) {
    BlockFinalization block;
    block.settled = {output(vout)};
    return db().finalize_block(block, at(when)).has_value();
  };
  ASSERT_TRUE(settle(1, now));
  ASSERT_TRUE(settle(2, now + 100));
  clear_raw(&detail::Trees::settleddue);
  reopen();
  ASSERT_TRUE(settle(3, now + 200));
  ASSERT_TRUE(db().prune_finalized_pegouts(at(now + 100 + kFinalizedPegoutRetentionSecs + 1)));
  EXPECT_FALSE(db().is_settled_output(output(1).outpoint).value());
  EXPECT_FALSE(db().is_settled_output(output(2).outpoint).value());
  EXPECT_TRUE(db().is_settled_output(output(3).outpoint).value());
  PegoutRequest request = to(kScriptA, 5, 0);
  request.value = 5'000;
  EXPECT_EQ(db().store_arriving_pegout_requests(std::vector{request}, at(now + 300)).value(), std::vector{request.id})
      << "the output left is still found by its script";
}

// A block's finalization keeps every outpoint it spends as spent for good,
// with the time it was first finalized: finalizing it again later does not
// put its pruning off. Pruning at the retention's edge takes every outpoint
// kept before the cutoff and none at it.
TEST_F(IndexesTest, OutpointsSpentByFinalizedBlocksAreKeptUntilTheRetentionHasPassed) {
  const std::uint64_t now = 1'800'000'000;
  auto spent_at = [&](std::vector<btc::OutPoint> spent, std::uint64_t when) {
    BlockFinalization block;
    block.spent = std::move(spent);
    return db().finalize_block(block, at(when)).has_value();
  };
  auto outpoint = [](std::uint8_t fill, std::uint32_t vout) { return btc::OutPoint{txid_of(fill), vout}; };
  const btc::OutPoint before = outpoint(1, 0);
  std::vector<btc::OutPoint> crowd;
  for (std::uint32_t vout = 0; vout < 300; ++vout) crowd.push_back(outpoint(2, vout));
  const btc::OutPoint after = outpoint(3, 0);
  const btc::OutPoint never = outpoint(4, 0);
  ASSERT_TRUE(db().store_utxos(std::vector{make_utxo(2, 7)}));
  ASSERT_TRUE(spent_at({before}, now - 1));
  ASSERT_TRUE(spent_at(crowd, now));
  ASSERT_TRUE(spent_at({after}, now + 1));
  ASSERT_TRUE(spent_at({before, crowd[0]}, now + 50)) << "the same spends finalized again";
  EXPECT_FALSE(db().get_utxo(crowd[7]).value()) << "the UTXO it spent left in the same write";

  std::vector<btc::OutPoint> asked = crowd;
  asked.insert(asked.end(), {before, after, never});
  auto kept = [&] { return db().spent_by_finalized_blocks(asked).value(); };
  std::set<btc::OutPoint> all(asked.begin(), asked.end());
  all.erase(never);
  EXPECT_EQ(kept(), all);

  ASSERT_TRUE(db().prune_finalized_pegouts(at(now + kFinalizedPegoutRetentionSecs)));
  all.erase(before);
  EXPECT_EQ(kept(), all) << "only the outpoint kept before the cutoff is pruned";
  ASSERT_TRUE(db().prune_finalized_pegouts(at(now + kFinalizedPegoutRetentionSecs + 1)));
  EXPECT_EQ(kept(), std::set{after}) << "the crowd at the cutoff is pruned one second later, whole";
  reopen();
  EXPECT_EQ(kept(), std::set{after});
}

// A store written before these outpoints were kept has neither tree: it
// opens, knows no spend, and keeps those of the blocks it finalizes next.
TEST_F(IndexesTest, AStoreWithoutTheSpentOutpointsOpensAndKeepsTheNextOnes) {
  const btc::OutPoint earlier{txid_of(5), 0};
  const btc::OutPoint next{txid_of(6), 1};
  BlockFinalization block;
  block.spent = {earlier};
  ASSERT_TRUE(db().finalize_block(block, at(unix_now())));
  {
    // Gone as in a store that never had them.
    MDB_txn* txn = nullptr;
    ASSERT_EQ(mdb_txn_begin(db().env()->handle(), nullptr, 0, &txn), MDB_SUCCESS);
    for (MDB_dbi tree : {db().env()->trees().finalspent, db().env()->trees().finalspentdue})
      ASSERT_EQ(mdb_drop(txn, tree, 1), MDB_SUCCESS);
    ASSERT_EQ(mdb_txn_commit(txn), MDB_SUCCESS);
  }
  reopen();
  const std::vector<btc::OutPoint> both = {earlier, next};
  EXPECT_TRUE(db().spent_by_finalized_blocks(both).value().empty());
  block.spent = {next};
  ASSERT_TRUE(db().finalize_block(block, at(unix_now())));
  EXPECT_EQ(db().spent_by_finalized_blocks(both).value(), std::set{next});
}

}  // namespace
}  // namespace selvane::database::testing
