/*
 * Checks that the three Merkle roots the store keeps, for UTXOs, tracked transactions and pending
 * pegouts, equal roots rebuilt from the store's own listings after every kind of write. recomputed
 * hashes each listed item's key with SHA-256 into a leaf and calls merkle::root, and stored reads
 * the kept roots. Equality of the two Roots values is the invariant under test. Further tests pin
 * the leaf layouts, independence from insertion order, repair of a stale root, refusal of writes
 * over corrupt data, and the wallet-state commitment built on the three roots.
 */
#include "store_fixture.h"
#include "util/hex.h"

#include <functional>

namespace selvane::database::testing {
namespace {

// The three roots computed from scratch from what the store lists.
struct Roots {
  // A root is none when its set is empty, both stored and recomputed, as the end of the first test
  // requires.
  std::optional<merkle::Hash> utxos, tracked, pegouts;
  friend bool operator==(const Roots&, const Roots&) = default;
};

Roots recomputed(const Database& db) {
  std::vector<merkle::Hash> utxo_leaves, tracked_leaves, pegout_leaves;
  const auto utxos = *db.get_all_utxos();
  const auto tracked = *db.get_tracked_txs();
  const auto pending = *db.get_pending_pegouts();
  // The leaf inputs are the 36-byte outpoint key for a UTXO, the txid bytes for a tracked
  // transaction, and the id bytes for a pending pegout.
  for (const auto& u : utxos) utxo_leaves.push_back(crypto::sha256(outpoint_key(u.outpoint)));
  for (const auto& t : tracked) tracked_leaves.push_back(crypto::sha256(t.txid.bytes()));
  for (const auto& p : pending) pegout_leaves.push_back(crypto::sha256(p.id.to_bytes()));
  return {merkle::root(utxo_leaves), merkle::root(tracked_leaves), merkle::root(pegout_leaves)};
}

Roots stored(const Database& db) {
  return {*db.get_utxos_root(), *db.get_tracked_txs_root(), *db.get_pegouts_root()};
}

TEST_F(StoreTest, RootsFollowEveryKindOfChange) {
  // The steps run in order on one store, each starting from the state the previous one left.
  // Together they reach every write path, including emptying each set by removal and by clearing.
  const std::vector<std::pair<std::string, std::function<DbResult<void>()>>> steps = {
      {"store utxos", [&]() -> DbResult<void> {
         // store_utxos returns a value rather than void, so SELVANE_TRY passes on its error and
         // the lambda returns an empty success.
         SELVANE_TRY(db().store_utxos(std::vector{make_utxo(1, 0), make_utxo(1, 1), make_utxo(2, 5)}));
         return {};
       }},
      {"store one more utxo", [&]() -> DbResult<void> {
         SELVANE_TRY(db().store_utxos(std::vector{make_utxo(3, 0)}));
         return {};
       }},
      {"remove a utxo", [&] { return db().remove_utxos(std::vector{make_utxo(1, 1).outpoint}); }},
      {"reset utxos", [&] { return db().reset_utxos(std::vector{make_utxo(4, 4), make_utxo(5, 5)}); }},
      {"store requests", [&] {
         return db().store_pegout_requests(std::vector{make_request(1, 0), make_request(1, 1), make_request(2, 0)});
       }},
      {"store one request", [&] { return db().store_pegout_request(make_request(3, 3)); }},
      {"remove requests", [&] { return db().remove_pegout_requests(std::vector{pegout_id(1, 0)}); }},
      {"track transactions", [&] { return db().store_tracked_tx(make_tx(1)); }},
      {"track another", [&] { return db().store_tracked_tx(make_tx(2)); }},
      {"untrack one", [&] { return db().remove_tracked_tx(txid_of(1)); }},
      {"track a third", [&] { return db().store_tracked_tx(make_tx(3)); }},
      {"untrack it, its pegouts back to pending", [&] {
         // One call both untracks transaction 3 and puts its two requests back into pending, so
         // the tracked and pegout roots change together.
         return db().untrack_and_restore_pegouts(txid_of(3), std::vector{make_request(7, 0), make_request(7, 1)});
       }},
      {"empty utxos by removal", [&] {
         return db().remove_utxos(std::vector{make_utxo(4, 4).outpoint, make_utxo(5, 5).outpoint});
       }},
      {"empty requests by clearing", [&] { return db().clear_pending_pegouts(); }},
      {"empty tracked by removal", [&] { return db().remove_tracked_tx(txid_of(2)); }},
      {"refill utxos", [&] { return db().reset_utxos(std::vector{make_utxo(6, 0)}); }},
      {"empty utxos by clearing", [&] { return db().clear_utxos(); }},
  };
  for (const auto& [name, step] : steps) {
    // ASSERT stops at the first failed step, since every later step depends on its state.
    ASSERT_TRUE(step().has_value()) << name;
    EXPECT_EQ(stored(db()), recomputed(db())) << name;
  }
  // Everything emptied: no roots, exactly like a store that never had any.
  EXPECT_EQ(stored(db()), Roots{});
}

TEST_F(StoreTest, UntrackingRestoresPegoutsInOneStep) {
  ASSERT_TRUE(db().store_tracked_tx(make_tx(4)).has_value());
  ASSERT_TRUE(db().store_pegout_request(make_request(9, 0)).has_value());
  const auto requests = std::vector{make_request(9, 0), make_request(9, 1)};
  // Request (9, 0) is already pending, so restoring it again leaves two pending entries, not
  // three.
  ASSERT_TRUE(db().untrack_and_restore_pegouts(txid_of(4), requests).has_value());
  EXPECT_TRUE(db().get_tracked_txs()->empty());
  EXPECT_EQ(db().get_pending_pegouts()->size(), 2u);
  // Repeating it after a crash between the caller's steps changes nothing.
  ASSERT_TRUE(db().untrack_and_restore_pegouts(txid_of(4), requests).has_value());
  EXPECT_EQ(db().get_pending_pegouts()->size(), 2u);
  // The repeated call must also leave the roots in agreement with the listings.
  EXPECT_EQ(stored(db()), recomputed(db()));
}

TEST_F(StoreTest, OneUtxoRootIsItsLeaf) {
  ASSERT_TRUE(db().store_utxos(std::vector{make_utxo(0xab, 1)}).has_value());
  std::vector<std::uint8_t> key(32, 0xab);
  // With one leaf, the root is that leaf's hash: 32 bytes of 0xab, then vout 1 little-endian as 01
  // 00 00 00.
  key.insert(key.end(), {0x01, 0x00, 0x00, 0x00});
  EXPECT_EQ(db().get_utxos_root()->value(), crypto::sha256(key));
  EXPECT_EQ(utxo_leaf(make_utxo(0xab, 1).outpoint), crypto::sha256(key));
}

TEST_F(StoreTest, PegoutLeafTakesTheIndexBigEndian) {
  ASSERT_TRUE(db().store_pegout_request(make_request(0xcd, 1)).has_value());
  std::vector<std::uint8_t> id(32, 0xcd);
  // Unlike the outpoint's vout, the pegout index 1 is written big-endian as 00 00 00 01.
  id.insert(id.end(), {0x00, 0x00, 0x00, 0x01});
  EXPECT_EQ(db().get_pegouts_root()->value(), crypto::sha256(id));
}

TEST_F(StoreTest, RootsDependOnlyOnTheSet) {
  // The same three UTXOs are stored in one order and reset in another, and the root must not
  // change.
  ASSERT_TRUE(db().store_utxos(std::vector{make_utxo(3, 0), make_utxo(1, 0), make_utxo(2, 0)}).has_value());
  const auto first = *db().get_utxos_root();
  ASSERT_TRUE(db().reset_utxos(std::vector{make_utxo(2, 0), make_utxo(3, 0), make_utxo(1, 0)}).has_value());
  EXPECT_EQ(*db().get_utxos_root(), first);
}

TEST_F(StoreTest, UpdatingARootRepairsAStaleOne) {
  const merkle::Hash stale{};
  const std::string_view key = "root";
  // Writes an all-zero root directly under the key "root" in the fixed tree, while no UTXOs exist.
  put_raw(&detail::Trees::fixed, {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}, stale);
  ASSERT_TRUE(db().update_utxos_root().has_value());
  // Updating recomputes the root from the empty set, so the stale value becomes none.
  EXPECT_FALSE(db().get_utxos_root()->has_value());
  ASSERT_TRUE(db().store_utxos(std::vector{make_utxo(1, 0)}).has_value());
  ASSERT_TRUE(db().update_utxos_root().has_value());
  EXPECT_EQ(stored(db()), recomputed(db()));
}

TEST_F(StoreTest, CorruptUtxoFailsTheWriteThatWouldLeaveAWrongRoot) {
  ASSERT_TRUE(db().store_utxos(std::vector{make_utxo(1, 0)}).has_value());
  const auto before = *db().get_utxos_root();
  const std::uint8_t garbage[] = {0x01};
  // One undecodable byte is placed under a real outpoint key, behind the store's back.
  put_raw(&detail::Trees::utxos, outpoint_key(make_utxo(2, 0).outpoint), garbage);
  auto stored_more = db().store_utxos(std::vector{make_utxo(3, 0)});
  ASSERT_FALSE(stored_more.has_value());
  // The next write must read every stored UTXO to rebuild the root, so it fails on the bad entry
  // as DataCorruption.
  EXPECT_TRUE(stored_more.error().is<db_error::DataCorruption>());
  // The refused write leaves nothing behind: the new UTXO is absent and the root is unchanged.
  EXPECT_FALSE(db().get_utxo(make_utxo(3, 0).outpoint)->has_value());
  EXPECT_EQ(*db().get_utxos_root(), before);
}

TEST_F(StoreTest, WalletStateOfAnEmptyStore) {
  const WalletState state = *wallet_state(db());
  // With no roots stored, the wallet state uses the all-zero hash for each one, and its commitment
  // is the fixed value checked below.
  EXPECT_EQ(state.utxo_root, merkle::Hash{});
  EXPECT_EQ(state.tracked_tx_root, merkle::Hash{});
  EXPECT_EQ(state.pending_pegouts_root, merkle::Hash{});
  EXPECT_EQ(util::to_hex(state.wallet_state_commitment),
            "2ea9ab9198d1638007400cd2c3bef1cc745b864b76011a0e1bc52180ac6452d4");
  EXPECT_EQ(*utxo_root(db()), merkle::Hash{});
  EXPECT_EQ(*pending_pegouts_root(db()), merkle::Hash{});
}

TEST_F(StoreTest, WalletStateCommitsToTheThreeRoots) {
  ASSERT_TRUE(db().store_utxos(std::vector{make_utxo(1, 0)}).has_value());
  ASSERT_TRUE(db().store_tracked_tx(make_tx(2)).has_value());
  ASSERT_TRUE(db().store_pegout_request(make_request(3, 0)).has_value());
  const WalletState state = *wallet_state(db());
  EXPECT_EQ(state.utxo_root, db().get_utxos_root()->value());
  EXPECT_EQ(state.tracked_tx_root, db().get_tracked_txs_root()->value());
  EXPECT_EQ(state.pending_pegouts_root, db().get_pegouts_root()->value());
  // The commitment is SHA-256 over the 96-byte concatenation of the UTXO, tracked and pending
  // roots, in that order.
  std::vector<std::uint8_t> all(state.utxo_root.begin(), state.utxo_root.end());
  all.insert(all.end(), state.tracked_tx_root.begin(), state.tracked_tx_root.end());
  all.insert(all.end(), state.pending_pegouts_root.begin(), state.pending_pegouts_root.end());
  EXPECT_EQ(state.wallet_state_commitment, crypto::sha256(all));
}

}  // namespace
}  // namespace selvane::database::testing
