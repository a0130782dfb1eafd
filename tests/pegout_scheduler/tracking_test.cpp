// Tracked transactions: finalization into the store, mempool tracking,
// restarts and the scheduler's own bookkeeping.
#include "fixture.h"

namespace selvane::pegout_scheduler {
namespace {

namespace sync_error = pegout_scheduler_sync_error;

// A stored coin at the given outpoint worth the given value in satoshis, with a one-byte script.
database::Utxo utxo_at(const OutPoint& outpoint, std::uint64_t value) {
  return database::Utxo{outpoint, bitcoin::TxOut{bitcoin::Amount::from_sat(value), bitcoin::Script(bitcoin::Bytes{0x51})},
                        std::nullopt, 0};
}

TEST_F(SchedulerTest, FinalizationRecordsPegoutsAndRemovesSpentOutpoints) {
  // With a depth of 1, sync reports finalization only once one block sits above the holding block,
  // as the second mine below provides.
  auto s = make(1, tip());
  const std::vector<PegoutRequest> requests = {request(1), request(2)};
  const auto tx = pay(requests);
  const OutPoint spent = tx.inputs[0].previous_output;
  // Same txid but the next vout: a coin the transaction does not spend, which finalization must
  // leave in the store.
  OutPoint unrelated{spent.txid, spent.vout + 1};
  const std::vector<database::Utxo> stored = {utxo_at(spent, 5'000'000'000), utxo_at(unrelated, 1234)};
  ASSERT_TRUE(db.store_utxos(stored));
  auto record = track(s, tx, requests);
  // Outputs 0 and 1 pay the two requests in order, and pay adds no change output.
  EXPECT_EQ(record.pegout_idxs, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(record.change_idxs.empty());

  const BlockHash holding = hash_of(node.mine(1)[0]);
  node.mine(1);
  // Without the second block, sync would return false, as in the next test.
  ASSERT_TRUE(sync(s, holding));

  EXPECT_FALSE(db.get_utxo(spent).value().has_value());
  EXPECT_TRUE(db.get_utxo(unrelated).value().has_value());
  auto finalized = db.get_finalized_pegouts().value();
  ASSERT_EQ(finalized.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(finalized[i].id, requests[i].id);
    EXPECT_EQ(finalized[i].block_number, requests[i].korvane_height);
    EXPECT_EQ(finalized[i].timestamp, requests[i].timestamp);
  }
  EXPECT_TRUE(s.tracked_txs().empty());
  EXPECT_TRUE(s.input_spenders().empty());
  EXPECT_TRUE(db.get_tracked_txs().value().empty());
  EXPECT_EQ(gauge("finalized_pegout_ids"), 2);
  // Only the unrelated coin is left, so the count is 1 and the value 1234; the spent 5'000'000'000
  // is gone.
  EXPECT_EQ(gauge("pegout_utxos_count"), 1);
  EXPECT_EQ(gauge("pegout_utxos_total_value"), 1234);
}

TEST_F(SchedulerTest, FinalizingTwiceChangesNothing) {
  auto s = make(1, tip());
  const std::vector<PegoutRequest> requests = {request(3)};
  const auto tx = pay(requests);
  track(s, tx, requests);
  const BlockHash holding = hash_of(node.mine(1)[0]);
  // One block only: the holding block is indexed but not yet finalized, so its entry is still in
  // last_blocks.
  ASSERT_FALSE(sync(s, holding));
  const IndexedBlock entry = s.last_blocks().back();
  ASSERT_EQ(entry.relevant_txs.size(), 1u);

  // A copy of the scheduler stands for a finalization repeated after a
  // failure: the second run finds everything already written.
  PegoutScheduler again = s;
  // The original writes the finalized pegouts and drops the tracked record from the store.
  ASSERT_TRUE(s.finalize_block(entry));
  const auto finalized = db.get_finalized_pegouts().value();
  // The copy still holds the tracked transaction in memory, so it repeats every step; the store
  // must come out the same.
  ASSERT_TRUE(again.finalize_block(entry));
  EXPECT_EQ(db.get_finalized_pegouts().value(), finalized);
  EXPECT_TRUE(db.get_tracked_txs().value().empty());
  // The copy still advances its own finalized tip to the holding block.
  EXPECT_EQ(again.last_finalized(), holding);
}

TEST_F(SchedulerTest, MempoolTrackingReleasesOnceWhatTheNodeNoLongerHas) {
  auto s = make(1, tip());
  const std::vector<PegoutRequest> old_requests = {request(4), request(5)};
  const auto old_tx = pay(old_requests);
  // Created an hour ago, so it is older than the checkpoint the sync below reaches and gets looked
  // up.
  track(s, old_tx, old_requests, std::chrono::system_clock::now() - std::chrono::hours(1));
  const std::vector<PegoutRequest> new_requests = {request(6)};
  const auto new_tx = pay(new_requests);
  // Created an hour ahead, so it is newer than any checkpoint here and is never looked up.
  track(s, new_tx, new_requests, std::chrono::system_clock::now() + std::chrono::hours(1));
  node.evict(old_tx.txid().to_display_hex());
  node.evict(new_tx.txid().to_display_hex());

  // Other failures of the mempool lookup keep it tracked with its pegouts.
  node.fail_next("getmempoolentry", {{"code", -1}, {"message", "Work queue depth exceeded"}});
  // The injected failure is used up by this sync, so the next one gets the node's real answer.
  ASSERT_TRUE(sync(s, hash_of(node.mine(2)[0])));
  EXPECT_TRUE(s.released().empty());
  EXPECT_TRUE(db.get_pending_pegouts().value().empty());

  // The node's own answer (-5, "Transaction not in mempool"): its pegouts
  // are pending again and it stays tracked, so that a new payment conflicts.
  node.clear_calls();
  // Both evicted transactions are now missing from the node, but only the old one is old enough to
  // be checked.
  ASSERT_TRUE(sync(s, hash_of(node.mine(2)[0])));
  EXPECT_EQ(s.released(), std::set<Txid>{old_tx.txid()});
  EXPECT_TRUE(s.tracked_txs().contains(old_tx.txid()));
  EXPECT_EQ(db.get_tracked_txs().value().size(), 2u);
  EXPECT_EQ(db.get_pending_pegouts().value(), old_requests);
  EXPECT_EQ(gauge("pending_pegouts"), 2);
  // The transaction created after the checkpoint was not looked at.
  for (const auto& call : node.calls()) {
    if (call["method"] == "getrawtransaction") {
      EXPECT_EQ(call["params"][0], old_tx.txid().to_display_hex());
    }
  }

  // Later checkpoints, and a restart of the member, change nothing; once a
  // new transaction pays the pegouts, the old record never gives them back.
  for (const bool repaid : {false, true}) {
    SCOPED_TRACE(repaid ? "paid by a new transaction" : "pending");
    if (repaid) {
      std::vector<util::PegoutId> ids;
      for (const auto& r : old_requests) ids.push_back(r.id);
      // With a change output, so that it differs from the old transaction
      // even when it spends the same coin.
      const auto again = pay(old_requests, store_group_key());
      ASSERT_NE(again.txid(), old_tx.txid());
      std::lock_guard guard(lock);
      ASSERT_TRUE(s.track_tx(again, ids, std::chrono::system_clock::now() + std::chrono::hours(1),
                             PegoutScheduler::UnknownPegouts::Refuse));
    }
    // Taken before the restart: what is pending must not change across the reload and sync.
    const auto pending = db.get_pending_pegouts().value();
    // Reloaded from the store, so the released set must survive a restart.
    s = std::move(PegoutScheduler::load(db, tip(), 1, telemetry, 7, bitcoin::Network::Regtest)).value();
    EXPECT_EQ(s.released(), std::set<Txid>{old_tx.txid()});
    node.clear_calls();
    ASSERT_TRUE(sync(s, hash_of(node.mine(2)[0])));
    EXPECT_EQ(db.get_pending_pegouts().value(), pending);
    EXPECT_EQ(gauge("pending_pegouts"), static_cast<double>(pending.size()));
    // A released transaction is not looked up in the mempool again.
    for (const auto& call : node.calls()) EXPECT_NE(call["method"], "getmempoolentry");
  }

}

TEST_F(SchedulerTest, TheRecordListsEveryPegoutTheTransactionPays) {
  using Unknown = PegoutScheduler::UnknownPegouts;
  auto s = make(1, tip());
  const PegoutRequest p = request(21);
  const PegoutRequest q = request(22);
  const PegoutRequest unknown = request(23);
  // Stored as pending, so track_tx can take them from there.
  ASSERT_TRUE(db.store_pegout_requests(std::vector{p, q}));
  const auto ids = [](const std::vector<PegoutRequest>& requests) {
    std::vector<util::PegoutId> out;
    for (const auto& r : requests) out.push_back(r.id);
    return out;
  };
  // Reads the requests in the stored record, rather than the scheduler's in-memory copy.
  const auto stored_requests = [&](const Txid& txid) {
    std::vector<PegoutRequest> requests;
    const auto records = db.get_tracked_txs();
    EXPECT_TRUE(records);
    for (const auto& record : records ? *records : std::vector<database::Tx>{})
      if (record.txid == txid) requests = record.pegout_requests;
    return requests;
  };
  // Transactions as the federation signs them, spending wallet outpoints.
  const auto coin = [](std::uint8_t n) { return OutPoint{Txid::from_bytes(std::array<std::uint8_t, 32>{n}), n}; };
  // Inputs use sequence 0xfffffffd, which under BIP 125 marks the transaction as replaceable.
  const auto spending = [](std::vector<OutPoint> inputs, const std::vector<PegoutRequest>& pays) {
    bitcoin::Transaction tx;
    tx.version = 2;
    for (const auto& outpoint : inputs) tx.inputs.push_back(bitcoin::TxIn{outpoint, {}, 0xfffffffd, {}});
    for (const auto& r : pays) tx.outputs.push_back(bitcoin::TxOut{bitcoin::Amount{r.value}, bitcoin::Script(r.spk)});
    return tx;
  };
  const auto now = std::chrono::system_clock::now();
  std::lock_guard guard(lock);

  // B pays P, taken from pending.
  const auto b = spending({coin(1)}, {p});
  auto tracked = s.track_tx(b, ids({p}), now, Unknown::Refuse);
  ASSERT_TRUE(tracked && *tracked) << (tracked ? "not tracked" : tracked.error().display());
  // P leaves pending once B is tracked; Q stays.
  EXPECT_EQ(db.get_pending_pegouts().value(), std::vector{q});

  // Paying P again without conflicting with B is refused: both could confirm.
  const auto e = spending({coin(4)}, {p});
  // e spends coin(4), which B does not, so nothing makes the two exclusive.
  auto unconflicted = s.track_tx(e, ids({p}), now, Unknown::Refuse);
  ASSERT_FALSE(unconflicted);
  EXPECT_EQ(unconflicted.error().display(),
            "tx shares no input with a tracked tx paying the same pegout: " + p.id.display());

  // C replaces B and pays Q too; P only B's record holds here. The record
  // lists both, whatever this member's pending set holds at the moment.
  const auto c = spending({coin(1), coin(2)}, {p, q});
  // c shares coin(1) with B, so it conflicts with B and is accepted; Q comes from pending.
  tracked = s.track_tx(c, ids({p, q}), now, Unknown::Refuse);
  ASSERT_TRUE(tracked && *tracked);
  EXPECT_EQ(stored_requests(c.txid()), (std::vector{p, q}));
  EXPECT_EQ(s.tracked_txs().at(c.txid()).pegout_requests, (std::vector{p, q}));
  EXPECT_TRUE(db.get_pending_pegouts().value().empty());

  // B signed again while nothing is pending keeps what it pays.
  tracked = s.track_tx(b, ids({p}), now, Unknown::Refuse);
  ASSERT_TRUE(tracked && *tracked);
  EXPECT_EQ(stored_requests(b.txid()), std::vector{p});
  // Tracking B again moves it to the end: the order was B, then C, then B again, so the list is C,
  // B.
  EXPECT_EQ(s.input_spenders().at(coin(1)), (std::vector{c.txid(), b.txid()}));

  // Released (P pending again), then signed or broadcast again: it pays P
  // again, in memory and after a restart.
  ASSERT_TRUE(db.release_tracked_tx(b.txid(), std::vector{p}));
  s = std::move(PegoutScheduler::load(db, tip(), 1, telemetry, 7, bitcoin::Network::Regtest)).value();
  ASSERT_EQ(s.released(), std::set<Txid>{b.txid()});
  // Skip is used here for a transaction already broadcast; tracking B again takes P off pending
  // and clears B's release.
  tracked = s.track_tx(b, ids({p}), now, Unknown::Skip);
  ASSERT_TRUE(tracked && *tracked);
  EXPECT_TRUE(s.released().empty());
  EXPECT_TRUE(db.get_pending_pegouts().value().empty());
  EXPECT_EQ(gauge("pending_pegouts"), 0);
  // The cleared release must also hold in the store after another restart.
  s = std::move(PegoutScheduler::load(db, tip(), 1, telemetry, 7, bitcoin::Network::Regtest)).value();
  EXPECT_TRUE(s.released().empty());

  // A pegout this member has no request for: refused before signing,
  // passed over once broadcast; neither tracks a transaction paying nothing known.
  const auto d = spending({coin(3)}, {unknown});
  auto refused = s.track_tx(d, ids({unknown}), now, Unknown::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "tx pays a pegout that is neither pending nor tracked: " + unknown.id.display());
  auto skipped = s.track_tx(d, ids({unknown}), now, Unknown::Skip);
  ASSERT_TRUE(skipped);
  // With Skip the call succeeds but returns false, meaning nothing was tracked.
  EXPECT_FALSE(*skipped);
  EXPECT_FALSE(s.tracked_txs().contains(d.txid()));
  // Only B and C stay recorded; d left no record.
  EXPECT_EQ(db.get_tracked_txs().value().size(), 2u);
}

TEST_F(SchedulerTest, NotInMempoolIsReadFromTheCodeOrTheTextInAnyCase) {
  struct Case {
    int code;
    std::string message;
    bool released;
  };
  // Code -5 releases whatever the message; otherwise only the exact text matches, ignoring case,
  // so a message with a txid inside it does not.
  const Case cases[] = {
      {-5, "Transaction not in mempool", true},
      {-5, "something else entirely", true},
      {-1, "TRANSACTION NOT IN MEMPOOL", true},
      {-1, "Transaction 00ab not in mempool", false},
      {-28, "Loading block index...", false},
  };
  // A new request number for each case, so pegouts never repeat between cases.
  std::uint8_t n = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto s = make(1, tip());
    const std::vector<PegoutRequest> requests = {request(n++)};
    const auto tx = pay(requests);
    track(s, tx, requests);
    node.evict(tx.txid().to_display_hex());
    node.fail_next("getmempoolentry", {{"code", c.code}, {"message", c.message}});
    ASSERT_TRUE(sync(s, hash_of(node.mine(2)[0])));
    EXPECT_EQ(s.released().contains(tx.txid()), c.released);
    EXPECT_EQ(db.get_pending_pegouts().value().size(), c.released ? 1u : 0u);
    // Clears pending and the tracked record, so the next case starts from an empty store.
    ASSERT_TRUE(db.clear_pending_pegouts());
    ASSERT_TRUE(db.remove_tracked_tx(tx.txid()));
  }
}

TEST_F(SchedulerTest, MempoolTrackingLeavesMinedAndWaitingTransactionsTracked) {
  auto s = make(3, tip());
  const std::vector<PegoutRequest> requests = {request(7)};
  const auto tx = pay(requests);
  track(s, tx, requests);
  // An empty block keeps the transaction in the mempool below the checkpoint.
  const BlockHash checkpoint = hash_of(node.mine(1, json::array())[0]);
  ASSERT_FALSE(sync(s, checkpoint));  // waiting in the mempool
  EXPECT_TRUE(s.tracked_txs().contains(tx.txid()));
  // The transaction is now mined, but in a block above the checkpoint.
  node.mine(1);                       // now in a block above the checkpoint
  ASSERT_FALSE(sync(s, checkpoint));
  EXPECT_TRUE(s.tracked_txs().contains(tx.txid()));
  // Neither case releases the transaction, so its pegout never returns to pending.
  EXPECT_TRUE(db.get_pending_pegouts().value().empty());
}

TEST_F(SchedulerTest, GetblockFailureDuringMempoolTrackingIsReturned) {
  auto s = make(3, tip());
  const std::vector<PegoutRequest> requests = {request(8)};
  const auto tx = pay(requests);
  track(s, tx, requests);
  const BlockHash checkpoint = hash_of(node.mine(1)[0]);
  // The first getblock fetches the block to connect; the second asks for
  // the height of the block holding the tracked transaction.
  node.fail_next("getblock", {{"after", 1}});
  auto r = sync(s, checkpoint);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<sync_error::Rpc>());
  // The failure is counted once, with the RPC method and code in its text.
  EXPECT_EQ(errors_counted("bitcoind RPC error: getblock: RPC error -1: injected failure"), 1);
  EXPECT_TRUE(s.tracked_txs().contains(tx.txid()));
}

TEST_F(SchedulerTest, RestartResumesFromTheStoredTip) {
  const BlockHash genesis = at(0);
  auto s = make(1, tip());
  const std::vector<PegoutRequest> requests = {request(9)};
  const auto tx = pay(requests);
  track(s, tx, requests);
  const BlockHash checkpoint = hash_of(node.mine(2)[0]);
  ASSERT_TRUE(sync(s, checkpoint));
  // The checkpoint is the first of two new blocks, which holds the transaction; one block above it
  // meets depth 1.
  ASSERT_EQ(s.last_finalized(), checkpoint);  // the block holding the transaction

  // Genesis is given as the fallback, but the stored tip takes priority.
  auto loaded = PegoutScheduler::load(db, genesis, 1, telemetry, 7, bitcoin::Network::Regtest);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->last_finalized(), checkpoint);
  // After a reload, only the stored tip is held as a block.
  ASSERT_EQ(loaded->last_blocks().size(), 1u);
  // The transaction was finalized, so no record remains to restore.
  EXPECT_TRUE(loaded->tracked_txs().empty());
  const BlockHash next = hash_of(node.mine(2)[0]);
  auto resumed = sync(*loaded, next);
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(loaded->last_finalized(), next);
}

TEST_F(SchedulerTest, TrackedTransactionsSurviveARestartWithoutATip) {
  const BlockHash fallback = at(5);
  auto s = make(1, tip());
  const std::vector<PegoutRequest> requests = {request(10)};
  const auto tx = pay(requests);
  auto record = track(s, tx, requests);
  // Nothing was synced, so no tip has been stored yet.
  ASSERT_FALSE(db.get_pegout_manager_tip().value().has_value());

  auto loaded = PegoutScheduler::load(db, fallback, 1, telemetry, 7, bitcoin::Network::Regtest);
  ASSERT_TRUE(loaded);
  // Without a stored tip, the scheduler starts from the hash passed in.
  EXPECT_EQ(loaded->last_finalized(), fallback);
  ASSERT_EQ(loaded->tracked_txs().size(), 1u);
  EXPECT_EQ(loaded->tracked_txs().at(tx.txid()), record);
  // Restored records are indexed again by the outpoints they spend.
  EXPECT_EQ(loaded->input_spenders().at(tx.inputs[0].previous_output), std::vector<Txid>{tx.txid()});
}

TEST_F(SchedulerTest, AddTxRefusesATransactionThatMissesAPegout) {
  auto s = make(1, tip());
  const auto tx = pay({request(11)});
  // The transaction pays only request 11, so request 12 has no output.
  auto r = s.add_tx(tx, {request(11), request(12)}, std::chrono::system_clock::now());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<add_tx_error::MissingPegoutOutput>());
  EXPECT_TRUE(s.tracked_txs().empty());
  // A refused transaction leaves no trace in the index.
  EXPECT_TRUE(s.input_spenders().empty());
}

TEST_F(SchedulerTest, IndexingKeepsEverySpenderOfAnOutpoint) {
  auto s = make(1, tip());
  const auto tx = pay({request(15)});
  database::Tx first{tx.txid(), tx, {0}, {request(15)}, {}, std::chrono::system_clock::now()};
  database::Tx other = first;
  // Same transaction under a different txid, so both records spend the same outpoint.
  other.txid = *Txid::from_display_hex(std::string(64, 'b'));
  s.index_tx(first);
  s.index_tx(other);
  s.index_tx(first);  // indexed again: replaces the record, each spender listed once
  const OutPoint& outpoint = tx.inputs[0].previous_output;
  // Indexing first again removes it and appends it, so the order goes from first, other to other,
  // first.
  EXPECT_EQ(s.input_spenders().at(outpoint), (std::vector<Txid>{other.txid, first.txid}));
  EXPECT_EQ(s.tracked_txs().size(), 2u);

  // Stored so that un_track_tx has a record to remove from the store.
  ASSERT_TRUE(db.store_tracked_tx(first));
  ASSERT_TRUE(s.un_track_tx(first.txid));
  // The outpoint's entry is dropped even though other still spends it.
  EXPECT_FALSE(s.input_spenders().contains(outpoint));  // the whole list goes
  EXPECT_TRUE(s.tracked_txs().contains(other.txid));
  EXPECT_TRUE(db.get_tracked_txs().value().empty());
}

TEST_F(SchedulerTest, RestoringSetsTheGaugeFromTheStore) {
  auto s = make(1, tip());
  database::Tx none{*Txid::from_display_hex(std::string(64, 'c')), {}, {}, {}, {}, {}};
  database::Tx three = none;
  three.pegout_requests = {request(16), request(17), request(18)};
  // A record with no requests leaves pending empty and the gauge at 0.
  ASSERT_TRUE(s.restore_pending_pegouts(none));
  EXPECT_TRUE(db.get_pending_pegouts().value().empty());
  EXPECT_EQ(gauge("pending_pegouts"), 0);
  ASSERT_TRUE(s.restore_pending_pegouts(three));
  // Restoring the same three twice stores them once, and the gauge reads the store, giving 3.
  ASSERT_TRUE(s.restore_pending_pegouts(three));
  EXPECT_EQ(db.get_pending_pegouts().value(), three.pegout_requests);
  EXPECT_EQ(gauge("pending_pegouts"), 3);
}

TEST_F(SchedulerTest, NewSchedulerHoldsOnlyTheStartBlock) {
  const BlockHash start = tip();
  auto s = make(18, start);
  ASSERT_EQ(s.last_blocks().size(), 1u);
  // The start block has only its hash: no height, parent or relevant transactions.
  EXPECT_EQ(s.last_blocks()[0], (IndexedBlock{{}, {}, start, {}, {}}));
  EXPECT_EQ(s.last_finalized(), start);
  EXPECT_TRUE(s.tracked_txs().empty());
  EXPECT_TRUE(s.input_spenders().empty());
  EXPECT_FALSE(s.change_spk().value().has_value());  // no key generated yet
}

}  // namespace
}  // namespace selvane::pegout_scheduler
