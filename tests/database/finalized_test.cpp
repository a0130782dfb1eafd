#include "store_fixture.h"

namespace selvane::database::testing {
namespace {

SystemTime at(std::uint64_t secs) { return SystemTime(std::chrono::seconds(secs)); }

TEST_F(StoreTest, PruningCountsFromFinalizationNotFromTheRequest) {
  const std::uint64_t now = 1'800'000'000;
  const std::uint64_t cutoff = now - kFinalizedPegoutRetentionSecs;
  struct Case {
    FinalizedPegout pegout;
    std::optional<std::uint64_t> finalized_at;  // none: stored as a store from before finalization times holds it
    bool kept;
  };
  const std::vector<Case> cases = {
      {make_finalized(1, 0, 0), cutoff, true},                 // request at the epoch, finalized at the cutoff
      {make_finalized(1, 1, now), cutoff - 1, false},          // a recent request finalized too long ago
      {make_finalized(1, 2, std::nullopt), now, true},         // stamped with now
      {make_finalized(1, 3, now - 100 * 86'400), now - 5, true},  // requested 100 days ago
      {make_finalized(1, 4, 0), std::nullopt, true},           // old store: kept, counted from this prune
  };
  for (const auto& c : cases) {
    const std::vector<FinalizedPegout> one = {c.pegout};
    if (c.finalized_at) {
      ASSERT_TRUE(db().finalize_pegouts(one, at(*c.finalized_at)).has_value());
    } else {
      ASSERT_TRUE(db().apply_finalized_pegouts_transaction(one).has_value());
    }
  }
  ASSERT_TRUE(db().prune_finalized_pegouts(at(now)).has_value());
  std::vector<FinalizedPegout> expected;
  for (auto c : cases) {
    if (!c.kept) continue;
    if (!c.pegout.timestamp) c.pegout.timestamp = now;
    expected.push_back(c.pegout);
  }
  EXPECT_EQ(*db().get_finalized_pegouts(), expected);

  // The old store's record is counted from the first prune that saw it.
  ASSERT_TRUE(db().prune_finalized_pegouts(at(now + kFinalizedPegoutRetentionSecs)).has_value());
  EXPECT_TRUE(*db().is_finalized_pegout(make_finalized(1, 4, 0).id));
  ASSERT_TRUE(db().prune_finalized_pegouts(at(now + kFinalizedPegoutRetentionSecs + 1)).has_value());
  EXPECT_FALSE(*db().is_finalized_pegout(make_finalized(1, 4, 0).id));
}

TEST_F(StoreTest, FinalizingTakesPegoutsOutOfPending) {
  const auto pending = make_request(2, 0);
  const auto other = make_request(2, 1);
  ASSERT_TRUE(db().store_pegout_requests(std::vector{pending, other}).has_value());
  ASSERT_TRUE(db().finalize_pegouts(std::vector{make_finalized(2, 0, 0)}, at(1'800'000'000)).has_value());
  EXPECT_EQ(*db().get_pending_pegouts(), std::vector{other});
  EXPECT_EQ(*db().get_pegouts_root(), merkle::root({pending_pegout_leaf(other.id)}));
}

TEST_F(StoreTest, ReleasingAndUntrackingKeepExactRoots) {
  const Tx first = make_tx(3);
  const Tx second = make_tx(4);
  ASSERT_TRUE(db().store_tracked_tx(first).has_value());
  ASSERT_TRUE(db().store_tracked_tx(second).has_value());

  ASSERT_TRUE(db().release_tracked_tx(first.txid, first.pegout_requests).has_value());
  EXPECT_EQ(*db().get_released_txids(), std::vector{first.txid});
  EXPECT_EQ(db().get_tracked_txs()->size(), 2u);
  EXPECT_EQ(*db().get_pending_pegouts(), first.pegout_requests);
  EXPECT_EQ(*db().get_pegouts_root(), merkle::root({pending_pegout_leaf(first.pegout_requests[0].id)}));

  ASSERT_TRUE(db().untrack_txs_and_restore_pegouts(std::vector{first.txid}, second.pegout_requests).has_value());
  EXPECT_TRUE(db().get_released_txids()->empty());
  EXPECT_EQ(*db().get_tracked_txs(), std::vector{second});
  EXPECT_EQ(*db().get_tracked_txs_root(), merkle::root({tracked_tx_leaf(second.txid)}));
  EXPECT_EQ(*db().get_pegouts_root(), merkle::root({pending_pegout_leaf(first.pegout_requests[0].id),
                                                    pending_pegout_leaf(second.pegout_requests[0].id)}));
}

TEST_F(StoreTest, PruningEarlyInTheEpochRemovesNothing) {
  ASSERT_TRUE(db().apply_finalized_pegouts_transaction(std::vector{make_finalized(1, 0, 0)}).has_value());
  ASSERT_TRUE(db().prune_finalized_pegouts(at(kFinalizedPegoutRetentionSecs - 1)).has_value());
  EXPECT_EQ(db().count_finalized_pegouts(), 1u);
}

TEST_F(StoreTest, PruningWithAClockBeforeTheEpochFails) {
  ASSERT_TRUE(db().apply_finalized_pegouts_transaction(std::vector{make_finalized(1, 0, std::nullopt)}).has_value());
  auto pruned = db().prune_finalized_pegouts(SystemTime(std::chrono::seconds(-1)));
  ASSERT_FALSE(pruned.has_value());
  EXPECT_EQ(pruned.error().display(),
            "Error getting duration since epoch: second time provided was later than self");
  EXPECT_FALSE(db().get_finalized_pegouts()->at(0).timestamp.has_value());
}

// All chunks of a stream, checking that each is taken when asked for.
std::vector<FinalizedPegoutsChunk> drain(FinalizedPegoutsStream stream) {
  std::vector<FinalizedPegoutsChunk> chunks;
  while (auto item = stream.next()) {
    EXPECT_TRUE(item->has_value());
    if (!item->has_value()) break;
    chunks.push_back(std::move(**item));
  }
  EXPECT_FALSE(stream.next().has_value());
  return chunks;
}

TEST_F(StoreTest, StreamOfTenInChunksOfFour) {
  std::vector<FinalizedPegout> pegouts;
  for (std::uint32_t i = 0; i < 10; ++i) pegouts.push_back(make_finalized(1, i));
  ASSERT_TRUE(db().apply_finalized_pegouts_transaction(pegouts).has_value());
  auto chunks = drain(db().finalized_pegouts_stream(4));
  ASSERT_EQ(chunks.size(), 3u);
  const std::size_t sizes[] = {4, 4, 2};
  std::uint32_t next_idx = 0;
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(chunks[c].pegouts.size(), sizes[c]);
    EXPECT_EQ(chunks[c].chunk_index, c);
    EXPECT_EQ(chunks[c].total_chunks, 3u);
    const bool is_final = chunks[c].chunk_index + 1 == chunks[c].total_chunks;
    EXPECT_EQ(is_final, c == 2);
    for (const auto& p : chunks[c].pegouts) EXPECT_EQ(p.id.index, next_idx++);
  }
}

TEST_F(StoreTest, StreamEdgeSizes) {
  EXPECT_TRUE(drain(db().finalized_pegouts_stream(3)).empty());
  ASSERT_TRUE(db().apply_finalized_pegouts_transaction(
                     std::vector{make_finalized(1, 0), make_finalized(1, 1), make_finalized(1, 2)})
                  .has_value());
  auto ones = drain(db().finalized_pegouts_stream(1));
  ASSERT_EQ(ones.size(), 3u);
  EXPECT_EQ(ones[2].chunk_index, 2u);
  auto all = drain(db().finalized_pegouts_stream(UINT64_MAX));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].pegouts.size(), 3u);
  EXPECT_EQ(all[0].total_chunks, 1u);
  EXPECT_EQ(panic_message([&] { (void)db().finalized_pegouts_stream(0); }),
            "finalized pegout stream needs a chunk size of at least 1");
}

TEST_F(StoreTest, StreamSkipsKeysRemovedMeanwhile) {
  std::vector<FinalizedPegout> pegouts;
  for (std::uint32_t i = 0; i < 6; ++i) pegouts.push_back(make_finalized(1, i));
  ASSERT_TRUE(db().apply_finalized_pegouts_transaction(pegouts).has_value());
  auto stream = db().finalized_pegouts_stream(2);
  auto first = stream.next();
  ASSERT_TRUE(first && first->has_value());
  // The second run vanishes entirely, the third loses one record.
  ASSERT_TRUE(db().reset_finalized_pegouts(std::vector{make_finalized(1, 0), make_finalized(1, 1),
                                                       make_finalized(1, 5)})
                  .has_value());
  auto second = stream.next();
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->chunk_index, 1u);
  EXPECT_EQ((*second)->total_chunks, 3u);
  ASSERT_EQ((*second)->pegouts.size(), 1u);
  EXPECT_EQ((*second)->pegouts[0].id.index, 5u);
  EXPECT_FALSE(stream.next().has_value());
}

TEST_F(StoreTest, StreamEndsOnACorruptValue) {
  ASSERT_TRUE(db().apply_finalized_pegouts_transaction(
                     std::vector{make_finalized(1, 0), make_finalized(1, 2), make_finalized(1, 3)})
                  .has_value());
  const std::uint8_t garbage[] = {0x00};
  put_raw(&detail::Trees::pids, pegout_key(pegout_id(1, 1)), garbage);
  auto stream = db().finalized_pegouts_stream(2);
  auto first = stream.next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_TRUE(first->error().is<db_error::DataCorruption>());
  EXPECT_FALSE(stream.next().has_value());
}

}  // namespace
}  // namespace selvane::database::testing
