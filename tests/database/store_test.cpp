/*
 * Checks the Database record layer against a fresh store for each test. The tests cover data
 * surviving a reopen and the key orders that come from how outpoints and pegout ids are encoded.
 * They also cover which store calls replace an existing record and which keep it. Corrupt bytes
 * are planted with put_raw: single reads and iterators return DataCorruption errors, while the
 * listing calls raise a util::Panic whose message is matched.
 */
#include "store_fixture.h"

#include <sys/stat.h>

namespace selvane::database::testing {
namespace {

TEST_F(StoreTest, NewStoreIsEmpty) {
  EXPECT_TRUE(db().get_all_utxos()->empty());
  EXPECT_TRUE(db().get_pending_pegouts()->empty());
  EXPECT_TRUE(db().get_finalized_pegouts()->empty());
  EXPECT_TRUE(db().get_tracked_txs()->empty());
  EXPECT_EQ(db().count_finalized_pegouts(), 0u);
  EXPECT_FALSE(db().get_utxos_root()->has_value());
  EXPECT_FALSE(db().get_tracked_txs_root()->has_value());
  EXPECT_FALSE(db().get_pegouts_root()->has_value());
  EXPECT_FALSE(db().get_pegout_manager_tip()->has_value());
  // Flush succeeds even when nothing has been written.
  EXPECT_TRUE(db().flush().has_value());
  // The two DKG trees exist and stay empty.
  auto txn = detail::Txn::begin(*db().env(), false);
  // A read transaction (false) counts entries; the result of begin is used without a check.
  EXPECT_EQ(*txn->count(db().env()->trees().r1dkg), 0u);
  EXPECT_EQ(*txn->count(db().env()->trees().r2dkg), 0u);
}

TEST_F(StoreTest, DirectoryAndFilesAreOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // Masking with 0777 requires the directory to be exactly owner read, write and execute.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    // Files may carry any owner bits but no group or other bits.
    EXPECT_EQ(st.st_mode & 0077, 0u) << entry.path();
    ++files;
  }
  // Ensures the loop actually checked at least one file.
  EXPECT_GE(files, 1);
}

TEST_F(StoreTest, ReopenedStoreHoldsWhatWasWritten) {
  ASSERT_TRUE(db().store_utxos(std::vector{make_utxo(1, 0)}).has_value());
  ASSERT_TRUE(db().store_pegout_request(make_request(2, 3)).has_value());
  // The array {9} gives a hash whose first byte is 9 and the rest zero, which is what the check
  // after the reopen reads back.
  ASSERT_TRUE(db().store_pegout_manager_tip(btc::BlockHash::from_bytes(std::array<std::uint8_t, 32>{9})).has_value());
  ASSERT_TRUE(db().flush().has_value());
  // The UTXO root is taken after the flush and must be equal once the store is opened again.
  const auto root = *db().get_utxos_root();
  db_.reset();
  db_.emplace(*Database::open(dir_));
  EXPECT_EQ(db().get_all_utxos()->size(), 1u);
  EXPECT_EQ(db().get_pending_pegouts()->at(0), make_request(2, 3));
  EXPECT_EQ(db().get_pegout_manager_tip()->value().bytes()[0], 9);
  EXPECT_EQ(*db().get_utxos_root(), root);
}

TEST_F(StoreTest, CopiesAndSecondOpensShareTheStore) {
  // Writes made through a copy are visible through the original, so copies share one store.
  Database copy = db();
  ASSERT_TRUE(copy.store_utxos(std::vector{make_utxo(1, 0)}).has_value());
  EXPECT_EQ(db().get_all_utxos()->size(), 1u);
  Database again = *Database::open(dir_);
  EXPECT_EQ(again.env(), db().env());
  EXPECT_EQ(again.get_all_utxos()->size(), 1u);
}

TEST_F(StoreTest, UtxoKeysOrderVoutLittleEndian) {
  // A UTXO key is the txid bytes followed by vout in little-endian, so fill 4 sorts before fill 5
  // whatever the vout. Within one txid, the bytes decide the order rather than the number.
  ASSERT_TRUE(db().store_utxos(std::vector{make_utxo(5, 1), make_utxo(5, 256), make_utxo(4, 7)}).has_value());
  auto all = *db().get_all_utxos();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].outpoint, make_utxo(4, 7).outpoint);
  EXPECT_EQ(all[1].outpoint.vout, 256u);  // 00 01 00 00 sorts before 01 00 00 00
  EXPECT_EQ(all[2].outpoint.vout, 1u);
}

TEST_F(StoreTest, StoringUtxosNeverOverwrites) {
  Utxo first = make_utxo(1, 0, 100);
  // The return value counts only new outpoints; an existing one is left as it was, even when
  // value, version and eth_address all differ.
  ASSERT_EQ(*db().store_utxos(std::vector{first}), 1u);
  Utxo changed = make_utxo(1, 0, 999);
  changed.version = 3;
  changed.eth_address = EvmAddress{};
  EXPECT_EQ(*db().store_utxos(std::vector{changed}), 0u);
  // In a mixed list, the known outpoint is skipped and only (2, 0) counts.
  EXPECT_EQ(*db().store_utxos(std::vector{changed, make_utxo(2, 0)}), 1u);
  EXPECT_EQ(db().get_utxo(first.outpoint)->value(), first);
  // The same outpoint twice in one list: the first occurrence is stored.
  Utxo a = make_utxo(3, 0, 1), b = make_utxo(3, 0, 2);
  EXPECT_EQ(*db().store_utxos(std::vector{a, b}), 1u);
  EXPECT_EQ(db().get_utxo(a.outpoint)->value().output.value.to_sat(), 1u);
  EXPECT_EQ(*db().store_utxos({}), 0u);
  // A missing outpoint is a success holding an empty optional, not an error.
  EXPECT_FALSE(db().get_utxo(make_utxo(9, 9).outpoint)->has_value());
}

TEST_F(StoreTest, CorruptUtxoValuesAndKeys) {
  const Utxo good = make_utxo(1, 0);
  const auto key = outpoint_key(good.outpoint);
  const std::uint8_t garbage[] = {0x01};
  // A valid key with a one-byte value: the single read reports DataCorruption, but the full
  // listing panics.
  put_raw(&detail::Trees::utxos, key, garbage);
  auto read = db().get_utxo(good.outpoint);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().is<db_error::DataCorruption>());
  EXPECT_EQ(read.error().display(), "data corruption error");
  EXPECT_EQ(panic_message([&] { (void)db().get_all_utxos(); }), "corrupt db: utxo");

  // A bad key with a bad value: the value is checked first.
  const std::uint8_t short_key[] = {1, 2, 3};
  put_raw(&detail::Trees::utxos, short_key, garbage);
  auto entries = *db().iter_utxos();
  ASSERT_EQ(entries.size(), 1u);  // the walk stops at the first error
  EXPECT_TRUE(entries[0].error().is<db_error::DataCorruption>());
  // With corrupt entries present the map builder returns an error rather than panicking.
  EXPECT_FALSE(db().get_utxo_map().has_value());
}

TEST_F(StoreTest, BadUtxoKeyWithGoodValueIsFatal) {
  const std::uint8_t short_key[] = {1, 2, 3};
  // A well-encoded value under a 3-byte key is fatal, but iter_utxos and get_all_utxos stop with
  // different messages.
  put_raw(&detail::Trees::utxos, short_key, encode_utxo(make_utxo(1, 0)));
  EXPECT_EQ(panic_message([&] { (void)db().iter_utxos(); }), "db very broken");
  EXPECT_EQ(panic_message([&] { (void)db().get_all_utxos(); }), "corrupt db: outpoint");
}

TEST_F(StoreTest, UtxoMapAndRemovalAndReset) {
  ASSERT_TRUE(db().store_utxos(std::vector{make_utxo(1, 0), make_utxo(1, 1), make_utxo(2, 0)}).has_value());
  auto map = *db().get_utxo_map();
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at(make_utxo(1, 1).outpoint), make_utxo(1, 1));
  const btc::OutPoint gone[] = {make_utxo(1, 0).outpoint, make_utxo(7, 7).outpoint};
  // The unknown outpoint (7, 7) is ignored rather than failing the removal.
  ASSERT_TRUE(db().remove_utxos(gone).has_value());
  EXPECT_EQ(db().get_all_utxos()->size(), 2u);
  // reset_utxos replaces the whole set, leaving only (3, 3).
  ASSERT_TRUE(db().reset_utxos(std::vector{make_utxo(3, 3)}).has_value());
  EXPECT_EQ(*db().get_all_utxos(), std::vector{make_utxo(3, 3)});
  ASSERT_TRUE(db().clear_utxos().has_value());
  EXPECT_TRUE(db().get_all_utxos()->empty());
}

TEST_F(StoreTest, PegoutKeysOrderIdxBigEndian) {
  // Pegout keys hold the index big-endian, so 1 sorts before 256, the opposite of the UTXO order
  // above.
  ASSERT_TRUE(db().store_pegout_requests(std::vector{make_request(5, 256), make_request(5, 1)}).has_value());
  auto pending = *db().get_pending_pegouts();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id.index, 1u);
  EXPECT_EQ(pending[1].id.index, 256u);
}

TEST_F(StoreTest, SingleRequestReplacesButBatchesKeep) {
  ASSERT_TRUE(db().store_pegout_request(make_request(1, 0, 1, 100)).has_value());
  // A batch leaves the existing (1, 0) at value 100 but still adds (2, 0); at(0) is (1, 0) because
  // fill 1 sorts first.
  ASSERT_TRUE(db().store_pegout_requests(std::vector{make_request(1, 0, 1, 200), make_request(2, 0)}).has_value());
  EXPECT_EQ(db().get_pending_pegouts()->at(0).value, 100u);
  ASSERT_TRUE(db().store_pegout_request(make_request(1, 0, 1, 300)).has_value());
  EXPECT_EQ(db().get_pending_pegouts()->at(0).value, 300u);
  EXPECT_EQ(db().get_pending_pegouts()->size(), 2u);
}

TEST_F(StoreTest, OldestRequestsByHeightThenKey) {
  // Height comes first: (2, 1) and (2, 2) at height 5 precede (1, 0) at height 7, though its key
  // sorts lower. Equal heights fall back to key order.
  ASSERT_TRUE(db().store_pegout_requests(
                     std::vector{make_request(1, 0, 7), make_request(2, 2, 5), make_request(2, 1, 5)})
                  .has_value());
  auto oldest = *db().get_oldest_pegout_requests(2);
  ASSERT_EQ(oldest.size(), 2u);
  EXPECT_EQ(oldest[0].id, pegout_id(2, 1));
  EXPECT_EQ(oldest[1].id, pegout_id(2, 2));
  EXPECT_EQ(db().get_oldest_pegout_requests(10)->size(), 3u);
  // A limit of 0 yields nothing, and a limit above the count yields all three.
  EXPECT_TRUE(db().get_oldest_pegout_requests(0)->empty());
}

TEST_F(StoreTest, RemovingAndClearingRequests) {
  ASSERT_TRUE(db().store_pegout_requests(std::vector{make_request(1, 0), make_request(1, 1)}).has_value());
  const PegoutId ids[] = {pegout_id(1, 0), pegout_id(9, 9)};
  // The unknown id (9, 9) is ignored.
  ASSERT_TRUE(db().remove_pegout_requests(ids).has_value());
  EXPECT_EQ(*db().get_pending_pegouts(), std::vector{make_request(1, 1)});
  ASSERT_TRUE(db().clear_pending_pegouts().has_value());
  EXPECT_TRUE(db().get_pending_pegouts()->empty());
}

TEST_F(StoreTest, CorruptListingsAreFatal) {
  const std::uint8_t garbage[] = {0xa1};
  put_raw(&detail::Trees::pegouts, pegout_key(pegout_id(1, 1)), garbage);
  // The pegouts, pids and trackedtxs listings all panic with the same message.
  EXPECT_EQ(panic_message([&] { (void)db().get_pending_pegouts(); }), "corrupt db: pending tx");
  put_raw(&detail::Trees::pids, pegout_key(pegout_id(1, 1)), garbage);
  EXPECT_EQ(panic_message([&] { (void)db().get_finalized_pegouts(); }), "corrupt db: pending tx");
  // Tracked transactions are keyed by the raw txid bytes.
  put_raw(&detail::Trees::trackedtxs, txid_of(1).bytes(), garbage);
  EXPECT_EQ(panic_message([&] { (void)db().get_tracked_txs(); }), "corrupt db: pending tx");
}

TEST_F(StoreTest, FinalizedPegoutsSingleReplacesListKeeps) {
  ASSERT_TRUE(db().store_finalized_pegouts(std::vector{make_finalized(1, 0, 10)}).has_value());
  ASSERT_TRUE(db().store_finalized_pegouts(std::vector{make_finalized(1, 0, 20)}).has_value());
  // A one-entry store replaces (1, 0), so the timestamp is 20.
  EXPECT_EQ(db().get_finalized_pegouts()->at(0).timestamp, 20u);
  ASSERT_TRUE(db().store_finalized_pegouts(std::vector{make_finalized(1, 0, 30), make_finalized(2, 0)}).has_value());
  // A two-entry list keeps the existing (1, 0) at 20 and only adds (2, 0); the apply call below
  // keeps it as well, leaving two records.
  EXPECT_EQ(db().get_finalized_pegouts()->at(0).timestamp, 20u);
  ASSERT_TRUE(db().apply_finalized_pegouts_transaction(std::vector{make_finalized(1, 0, 40)}).has_value());
  EXPECT_EQ(db().get_finalized_pegouts()->at(0).timestamp, 20u);
  EXPECT_EQ(db().count_finalized_pegouts(), 2u);
  ASSERT_TRUE(db().reset_finalized_pegouts(std::vector{make_finalized(3, 0)}).has_value());
  EXPECT_EQ(*db().get_finalized_pegouts(), std::vector{make_finalized(3, 0)});
  ASSERT_TRUE(db().clear_finalized_pegouts().has_value());
  EXPECT_EQ(db().count_finalized_pegouts(), 0u);
}

TEST_F(StoreTest, TrackedTransactionsReplaceByTxid) {
  Tx tx = make_tx(1);
  ASSERT_TRUE(db().store_tracked_tx(tx).has_value());
  tx.change_idxs = {4};
  // Storing the same txid again replaces the record, since the read-back carries change_idxs.
  ASSERT_TRUE(db().store_tracked_tx(tx).has_value());
  EXPECT_EQ(*db().get_tracked_txs(), std::vector{tx});
  ASSERT_TRUE(db().remove_tracked_tx(tx.txid).has_value());
  EXPECT_TRUE(db().get_tracked_txs()->empty());

  Tx early = make_tx(2);
  // A creation time before the Unix epoch cannot be encoded; the store call fails and nothing is
  // written.
  early.created = SystemTime(std::chrono::seconds(-5));
  auto stored = db().store_tracked_tx(early);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().display(), "Cbor write error Value(\"SystemTime must be later than UNIX_EPOCH\")");
  EXPECT_TRUE(db().get_tracked_txs()->empty());
}

TEST_F(StoreTest, FixedValuesOfTheWrongLengthAreFatal) {
  const std::uint8_t short_value[31] = {};
  const std::string_view tip = "pegoutmgrtip", proot = "proot";
  // The fixed tree keys its values by text; a 31-byte value under the tip key is fatal.
  put_raw(&detail::Trees::fixed, {reinterpret_cast<const std::uint8_t*>(tip.data()), tip.size()}, short_value);
  EXPECT_EQ(panic_message([&] { (void)db().get_pegout_manager_tip(); }), "corrupt db: pegout mgr block hash");
  put_raw(&detail::Trees::fixed, {reinterpret_cast<const std::uint8_t*>(proot.data()), proot.size()}, short_value);
  EXPECT_EQ(panic_message([&] { (void)db().get_pegouts_root(); }), "corrupt db: Merkle root should be 32 bytes");
  // wallet_state also panics with the root message once the stored pegouts root is too short.
  EXPECT_EQ(panic_message([&] { (void)wallet_state(db()); }), "corrupt db: Merkle root should be 32 bytes");
}

}  // namespace
}  // namespace selvane::database::testing
