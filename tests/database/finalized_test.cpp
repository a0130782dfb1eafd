#include "store_fixture.h"

namespace selvane::database::testing {
namespace {

SystemTime at(std::uint64_t secs) { return SystemTime(std::chrono::seconds(secs)); }

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

constexpr std::uint64_t kDay = 86'400;

TEST_F(StoreTest, PruningCountsFromFinalizationNotFromTheRequest) {
  const std::uint64_t now = 1'800'000'000;
  const std::uint64_t cutoff = now - kFinalizedPegoutRetentionSecs;
  struct Case {
    FinalizedPegout pegout;
    std::uint64_t finalized_at;
    bool kept;
  };
  // Key order and finalization order differ, so a walk in key order that
  // stops early would keep some due record.
  const std::vector<Case> cases = {
      {make_finalized(0, 9, 0), 1, false},                       // oldest, and first by key
      {make_finalized(1, 0, 0), cutoff, true},                   // request at the epoch, finalized at the cutoff
      {make_finalized(1, 1, now), cutoff - 1, false},            // a recent request finalized too long ago
      {make_finalized(1, 2, std::nullopt), now, true},           // stamped with its finalization time
      {make_finalized(1, 3, now - 100 * kDay), now - 5, true},   // requested 100 days ago
      {make_finalized(1, 4, now), cutoff - 400 * kDay, false},   // last by key
  };
  for (const auto& c : cases) {
    ASSERT_EQ(*db().finalize_pegouts(std::vector{c.pegout}, at(c.finalized_at)), 1u);
  }
  ASSERT_TRUE(db().prune_finalized_pegouts(at(now)).has_value());
  std::vector<FinalizedPegout> expected;
  for (auto c : cases) {
    if (!c.kept) continue;
    if (!c.pegout.timestamp) c.pegout.timestamp = c.finalized_at;
    expected.push_back(c.pegout);
  }
  EXPECT_EQ(*db().get_finalized_pegouts(), expected);

  // The kept ones still fall due in their turn.
  ASSERT_TRUE(db().prune_finalized_pegouts(at(now + kFinalizedPegoutRetentionSecs)).has_value());
  EXPECT_EQ(db().count_finalized_pegouts(), 1u);
  ASSERT_TRUE(db().prune_finalized_pegouts(at(now + kFinalizedPegoutRetentionSecs + 1)).has_value());
  EXPECT_EQ(db().count_finalized_pegouts(), 0u);
}

TEST_F(StoreTest, FinalizingCountsOnlyRecordsNewToTheStore) {
  const std::uint64_t first = 1'000'000'000;
  const std::uint64_t second = first + 10 * kDay;
  const auto a = make_finalized(1, 0, 10);
  const auto b = make_finalized(1, 1, std::nullopt);
  const auto c = make_finalized(1, 2, 30);
  EXPECT_EQ(*db().finalize_pegouts(std::vector{a, b, a}, at(first)), 2u);
  // A block finalized again after a restart, with a new id beside.
  EXPECT_EQ(*db().finalize_pegouts(std::vector{make_finalized(1, 0, 99), c}, at(second)), 1u);
  EXPECT_EQ(*db().finalize_pegouts(std::vector{a, b, c}, at(second)), 0u);
  auto stamped_b = b;
  stamped_b.timestamp = first;
  EXPECT_EQ(*db().get_finalized_pegouts(), (std::vector{a, stamped_b, c}));

  // a kept its first finalization time.
  ASSERT_TRUE(db().prune_finalized_pegouts(at(first + kFinalizedPegoutRetentionSecs + 1)).has_value());
  EXPECT_EQ(*db().get_finalized_pegouts(), std::vector{c});
}

// The writers ResetWalletState and older callers use give no finalization
// time: the record is finalized when written, whatever its request's age.
TEST_F(StoreTest, RecordsWrittenWithoutATimeAreFinalizedWhenWritten) {
  using Write = std::function<DbResult<void>(const Database&, std::span<const FinalizedPegout>)>;
  const std::vector<std::pair<std::string, Write>> writers = {
      {"store one by one",
       [](const Database& db, std::span<const FinalizedPegout> pegouts) -> DbResult<void> {
         for (const auto& pegout : pegouts) SELVANE_TRY(db.store_finalized_pegouts(std::span(&pegout, 1)));
         return {};
       }},
      {"apply", [](const Database& db, auto pegouts) { return db.apply_finalized_pegouts_transaction(pegouts); }},
      {"reset", [](const Database& db, auto pegouts) { return db.reset_finalized_pegouts(pegouts); }},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    // Leftovers of a long-gone finalization, which a reset must take along.
    ASSERT_TRUE(db().clear_finalized_pegouts().has_value());
    ASSERT_EQ(*db().finalize_pegouts(std::vector{make_finalized(2, 0)}, at(1'000'000'000)), 1u);
    const std::uint64_t before = unix_now();
    ASSERT_TRUE(write(db(), std::vector{make_finalized(1, 0, 0), make_finalized(1, 1, before - 100 * kDay)}));
    const std::uint64_t after = unix_now();
    const std::size_t written = name == "reset" ? 2 : 3;
    ASSERT_EQ(db().count_finalized_pegouts(), written);

    ASSERT_TRUE(db().prune_finalized_pegouts(at(before + kFinalizedPegoutRetentionSecs - 1)).has_value());
    EXPECT_EQ(db().count_finalized_pegouts(), 2u);
    ASSERT_TRUE(db().prune_finalized_pegouts(at(after + kFinalizedPegoutRetentionSecs + 1)).has_value());
    EXPECT_EQ(db().count_finalized_pegouts(), 0u);
  }
}

TEST_F(StoreTest, ReplacingARecordKeepsItsFinalizationTime) {
  const std::uint64_t finalized = 1'000'000'000;
  ASSERT_EQ(*db().finalize_pegouts(std::vector{make_finalized(1, 0, 10)}, at(finalized)), 1u);
  ASSERT_TRUE(db().store_finalized_pegouts(std::vector{make_finalized(1, 0, 20)}).has_value());
  EXPECT_EQ(db().get_finalized_pegouts()->at(0).timestamp, 20u);
  ASSERT_TRUE(db().prune_finalized_pegouts(at(finalized + kFinalizedPegoutRetentionSecs + 1)).has_value());
  EXPECT_EQ(db().count_finalized_pegouts(), 0u);
}

// A store kept before finalization times (records alone in "pids"), or with
// times but no "pidsdue" entries, is completed once when opened.
TEST_F(StoreTest, AnOldStoreIsCompletedOnOpenAndPrunedNinetyDaysLater) {
  const std::uint64_t long_ago = 1'000'000'000;
  const auto epoch = make_finalized(1, 0, 0);
  const auto unstamped = make_finalized(1, 1, std::nullopt);
  const auto old_request = make_finalized(1, 2, long_ago - 100 * kDay);
  const auto timed = make_finalized(1, 3, 5);
  ASSERT_TRUE(db().apply_finalized_pegouts_transaction(std::vector{epoch, unstamped, old_request}));
  ASSERT_EQ(*db().finalize_pegouts(std::vector{timed}, at(long_ago)), 1u);
  clear_raw(&detail::Trees::pidsdue);
  for (const auto& p : {epoch, unstamped, old_request}) del_raw(&detail::Trees::pidsfinal, pegout_key(p.id));
  // An entry left by a build that did not keep "pidsdue" in step.
  std::array<std::uint8_t, 44> stale{};
  const auto key = pegout_key(epoch.id);
  std::copy(key.begin(), key.end(), stale.begin() + 8);
  put_raw(&detail::Trees::pidsdue, stale, {});

  const std::uint64_t before = unix_now();
  reopen();
  const std::uint64_t after = unix_now();
  const auto records = *db().get_finalized_pegouts();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], epoch);
  EXPECT_GE(records[1].timestamp.value_or(0), before);
  EXPECT_LE(records[1].timestamp.value_or(0), after);
  EXPECT_EQ(records[2], old_request);
  EXPECT_EQ(records[3], timed);

  // The record that had a time keeps it.
  ASSERT_TRUE(db().prune_finalized_pegouts(at(before + kFinalizedPegoutRetentionSecs - 1)).has_value());
  EXPECT_EQ(*db().get_finalized_pegouts(), (std::vector{epoch, records[1], old_request}));
  ASSERT_TRUE(db().prune_finalized_pegouts(at(after + kFinalizedPegoutRetentionSecs + 1)).has_value());
  EXPECT_EQ(db().count_finalized_pegouts(), 0u);
}

// Opening a store whose records all have their times reads none of them:
// a record without a timestamp keeps none.
TEST_F(StoreTest, ACompleteStoreIsLeftAloneOnOpen) {
  ASSERT_TRUE(db().apply_finalized_pegouts_transaction(std::vector{make_finalized(1, 0, std::nullopt)}));
  reopen();
  EXPECT_FALSE(db().get_finalized_pegouts()->at(0).timestamp.has_value());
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

  BlockFinalization block;
  block.untracked = {first.txid};
  block.restored = second.pegout_requests;
  ASSERT_TRUE(db().finalize_block(block, at(unix_now())).has_value());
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

namespace selvane::database::testing {
namespace {

// An unclaimed output of 4,000 sat to the request script, its fee share 1,000.
SettledOutput unclaimed(std::uint32_t vout, bool one_more) {
  const PegoutRequest like = make_request(0, 0);
  return SettledOutput{{txid_of(0xab), vout}, {btc::Amount{4'000}, btc::Script(like.spk)}, 1'000, one_more, false, std::nullopt};
}

// The outputs of one payment and the ids it paid, finalized as a block's
// finalization writes them.
DbResult<std::size_t> settle(const Database& db, std::vector<FinalizedPegout> paid, std::vector<SettledOutput> outputs,
                             SystemTime now) {
  BlockFinalization block;
  block.finalized = std::move(paid);
  block.settled = std::move(outputs);
  return db.finalize_block(block, now);
}

// Settling a payment again stores nothing new, and a claimed output pays
// no arriving request.
TEST_F(StoreTest, APaymentIsSettledOnceAndAClaimedOutputPaysNothingMore) {
  SettledOutput claimed = unclaimed(3, false);
  claimed.claimed = true;
  const std::vector<FinalizedPegout> paid = {make_finalized(4, 0)};
  EXPECT_EQ(settle(db(), paid, {claimed}, at(unix_now())).value(), 1u);
  EXPECT_EQ(settle(db(), paid, {unclaimed(3, false)}, at(unix_now())).value(), 0u);
  EXPECT_TRUE(db().is_settled_output(claimed.outpoint).value());
  EXPECT_TRUE(db().get_unclaimed_outputs().value().empty());
  EXPECT_TRUE(db().store_arriving_pegout_requests(std::vector{make_request(5, 0)}, at(unix_now())).value().empty());
  EXPECT_EQ(db().get_pending_pegouts()->size(), 1u);
}

// A request that arrives after the payment of its output was finalized is
// finalized on arrival and takes that output; any other request becomes
// pending, and the outputs it does not pay stay.
TEST_F(StoreTest, ArrivingRequestsArePaidByTheOutputThatMatchesThemExactly) {
  auto with = [](PegoutRequest r, std::uint64_t value, btc::Bytes spk = {0x00, 0x14}) {
    r.value = value;
    r.spk = std::move(spk);
    return r;
  };
  struct Case {
    std::string name;
    bool one_more;
    PegoutRequest request;
    bool paid;
  };
  const std::vector<Case> cases = {
      {"value less the share", false, with(make_request(1, 0), 5'000), true},
      {"one satoshi more where the split allows it", true, with(make_request(1, 1), 5'001), true},
      {"one satoshi more where it does not", false, with(make_request(1, 2), 5'001), false},
      {"another amount", true, with(make_request(1, 3), 5'002), false},
      {"less than the output", true, with(make_request(1, 4), 3'999), false},
      {"another script", false, with(make_request(1, 5), 5'000, {0x00, 0x15}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().clear_pending_pegouts());
    ASSERT_TRUE(settle(db(), {}, {unclaimed(7, c.one_more)}, at(unix_now())));
    const auto paid = db().store_arriving_pegout_requests(std::vector{c.request}, at(unix_now())).value();
    EXPECT_EQ(paid.size(), c.paid ? 1u : 0u);
    EXPECT_EQ(*db().is_finalized_pegout(c.request.id), c.paid);
    EXPECT_EQ(db().get_pending_pegouts()->size(), c.paid ? 0u : 1u);
    EXPECT_EQ(db().get_unclaimed_outputs()->size(), c.paid ? 0u : 1u);
    ASSERT_TRUE(db().prune_finalized_pegouts(at(unix_now() + kFinalizedPegoutRetentionSecs + 1)));
  }
}

// Two alike requests and one output: the first takes it, the second is
// pending; an id already finalized is neither paid again nor pending.
// Unclaimed outputs are pruned as finalized ids are.
TEST_F(StoreTest, OneOutputPaysOneRequestAndIsPrunedWithTheFinalizedIds) {
  const std::uint64_t now = 1'800'000'000;
  ASSERT_TRUE(settle(db(), {}, {unclaimed(7, false)}, at(now)));
  ASSERT_TRUE(db().finalize_pegouts(std::vector{make_finalized(2, 0)}, at(now)));
  const std::vector<PegoutRequest> arriving = {make_request(2, 0), make_request(3, 0), make_request(3, 1)};
  EXPECT_EQ(db().store_arriving_pegout_requests(arriving, at(now)).value(), std::vector{arriving[1].id});
  EXPECT_EQ(*db().get_pending_pegouts(), std::vector{arriving[2]});
  EXPECT_EQ(db().get_finalized_pegouts()->size(), 2u);

  ASSERT_TRUE(settle(db(), {}, {unclaimed(8, false)}, at(now)));
  ASSERT_TRUE(db().prune_finalized_pegouts(at(now + kFinalizedPegoutRetentionSecs)));
  EXPECT_EQ(db().get_unclaimed_outputs()->size(), 1u);
  ASSERT_TRUE(db().prune_finalized_pegouts(at(now + kFinalizedPegoutRetentionSecs + 1)));
  EXPECT_TRUE(db().get_unclaimed_outputs()->empty());
  EXPECT_EQ(db().count_finalized_pegouts(), 0u);
}

// A store kept before the outputs were indexed by script gets its index at
// opening: a request then finds the output of its script, and the output
// records which request it paid.
TEST_F(StoreTest, AStoreWithoutTheScriptIndexGetsItAtOpening) {
  ASSERT_TRUE(settle(db(), {}, {unclaimed(7, false), unclaimed(8, false)}, at(unix_now())));
  clear_raw(&detail::Trees::settledspk);
  reopen();
  PegoutRequest request = make_request(1, 0);
  request.value = 5'000;
  EXPECT_EQ(db().store_arriving_pegout_requests(std::vector{request}, at(unix_now())).value(),
            std::vector{request.id});
  const auto claimed = db().get_settled_output(unclaimed(7, false).outpoint).value();
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(claimed->claimed);
  EXPECT_EQ(claimed->paid, request.id);
  EXPECT_EQ(db().get_unclaimed_outputs()->size(), 1u);
}

// Finalizing a block gives back to pending only what is neither pending nor
// finalized, and a repeat of the same finalization adds nothing.
TEST_F(StoreTest, ABlockFinalizationRestoresOnlyWhatNothingPays) {
  const PegoutRequest finalized = make_request(1, 0);
  const PegoutRequest restored = make_request(1, 1);
  ASSERT_TRUE(db().finalize_pegouts(std::vector{make_finalized(1, 0)}, at(unix_now())));
  BlockFinalization block;
  block.block = btc::BlockHash::from_bytes(btc::BlockHash::Array{7});
  block.restored = {finalized, restored};
  block.settled = {unclaimed(3, false)};
  EXPECT_EQ(db().finalize_block(block, at(unix_now())).value(), 0u);
  EXPECT_EQ(*db().get_pending_pegouts(), std::vector{restored});
  EXPECT_EQ(*db().get_pegout_manager_tip(), block.block);
  block.finalized = {make_finalized(1, 1)};
  EXPECT_EQ(db().finalize_block(block, at(unix_now())).value(), 1u);
  EXPECT_EQ(db().finalize_block(block, at(unix_now())).value(), 0u);
  EXPECT_TRUE(db().get_pending_pegouts()->empty());
}

}  // namespace
}  // namespace selvane::database::testing
