// The federation's change script and the change outputs that finalization
// turns into UTXOs.
#include "fixture.h"

namespace selvane::pegout_scheduler {
namespace {

// Tests how the scheduler derives the change script from the stored group key and how a tracked
// payout splits its outputs into pegout and change indices. The finalization tests track a paying
// transaction, mine the block holding it plus one more, sync against the holding block, then read
// the database and gauges. Change outputs are stored as UTXOs with no owner, and an outpoint
// already stored keeps its earlier row.
TEST_F(SchedulerTest, ChangeScriptIsTheKeyPathOutputOfTheGroupKey) {
  auto s = make(1, tip());
  const bitcoin::Script expected = store_group_key();
  auto first = s.change_spk();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, expected);
  EXPECT_EQ((*first)->size(), 34u);
  // A second call yields the same script, so the result is stable across calls.
  EXPECT_EQ(**s.change_spk(), **first);
}

TEST_F(SchedulerTest, FinalizationStoresChangeOutputsKeepingAStoredVersion) {
  auto s = make(1, tip());
  const bitcoin::Script change = store_group_key();
  const std::vector<PegoutRequest> requests = {request(1, 70'000), request(2, 80'000)};
  const auto tx = pay(requests, change);
  auto record = track(s, tx, requests);
  EXPECT_EQ(record.pegout_idxs, (std::vector<std::uint64_t>{0, 1}));
  // Pegout indices follow request order; the change output comes after them.
  EXPECT_EQ(record.change_idxs, (std::vector<std::uint64_t>{2}));

  const OutPoint change_outpoint{tx.txid(), 2};
  // Pre-storing the change outpoint with different field values shows whether finalization
  // overwrites it.
  database::Utxo earlier{change_outpoint, tx.outputs[2], std::nullopt, 5};
  ASSERT_TRUE(db.store_utxos(std::vector<database::Utxo>{earlier}));

  const BlockHash holding = hash_of(node.mine(1)[0]);
  node.mine(1);
  ASSERT_TRUE(sync(s, holding));
  auto stored = db.get_utxo(change_outpoint).value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, earlier);
  // Only one UTXO is counted, so the stored row was not duplicated.
  EXPECT_EQ(gauge("pegout_utxos_count"), 1);
  EXPECT_EQ(gauge("pegout_utxos_total_value"), static_cast<double>(tx.outputs[2].value.to_sat()));
}

TEST_F(SchedulerTest, ChangeOutputBecomesAUtxoWithoutOwner) {
  auto s = make(1, tip());
  const bitcoin::Script change = store_group_key();
  const std::vector<PegoutRequest> requests = {request(3)};
  const auto tx = pay(requests, change);
  track(s, tx, requests);
  const BlockHash holding = hash_of(node.mine(1)[0]);
  node.mine(1);
  ASSERT_TRUE(sync(s, holding));
  auto stored = db.get_utxo(OutPoint{tx.txid(), 1}).value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, (database::Utxo{OutPoint{tx.txid(), 1}, tx.outputs[1], std::nullopt, 0}));
}

TEST_F(SchedulerTest, TwoRequestsForOneScriptShareTheFirstOutput) {
  auto s = make(1, tip());
  store_group_key();
  PegoutRequest a = request(4);
  PegoutRequest b = request(5);
  b.spk = a.spk;
  const auto tx = pay({a, b});  // two outputs with the same script
  auto r = s.add_tx(tx, {a, b}, std::chrono::system_clock::now());
  ASSERT_TRUE(r);
  // Each request maps to the first output whose script matches, so both get index 0.
  EXPECT_EQ(r->pegout_idxs, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(r->change_idxs.empty());  // the second output is neither
}

}  // namespace
}  // namespace selvane::pegout_scheduler
