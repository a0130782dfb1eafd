#include "store_fixture.h"

namespace selvane::database::testing {
namespace {

SystemTime at(std::uint64_t secs) { return SystemTime(std::chrono::seconds(secs)); }

TEST_F(StoreTest, PruningKeepsTheCutoffAndStampsMissingTimestamps) {
  const std::uint64_t now = 1'800'000'000;
  const std::uint64_t cutoff = now - kFinalizedPegoutRetentionSecs;
  ASSERT_TRUE(db().apply_finalized_pegouts_transaction(std::vector{
                       make_finalized(1, 0, cutoff),      // kept
                       make_finalized(1, 1, cutoff - 1),  // removed
                       make_finalized(1, 2, std::nullopt),  // stamped with now, kept
                       make_finalized(1, 3, now + 5),     // kept
                   })
                  .has_value());
  ASSERT_TRUE(db().prune_finalized_pegouts(at(now)).has_value());
  auto left = *db().get_finalized_pegouts();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0], make_finalized(1, 0, cutoff));
  EXPECT_EQ(left[1], make_finalized(1, 2, now));
  EXPECT_EQ(left[2], make_finalized(1, 3, now + 5));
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
