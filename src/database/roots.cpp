// The Merkle roots of "utxos", "trackedtxs" and "pegouts", their leaves, and
// the wallet state committed to by them.
#include "database/database.h"

#include "database/detail/lmdb.h"
#include "database/detail/operations.h"
#include "util/panic.h"

#include <cstring>

namespace selvane::database {
namespace {

using detail::key_bytes;
using detail::read;
using detail::root_key;
using detail::Rooted;
using detail::Trees;
using detail::Txn;
using detail::update_root;
using detail::write;

// Reads one tree's root from the fixed tree. A missing entry gives an empty optional rather than
// an error, so callers can tell a tree that never had a root stored.
DbResult<std::optional<merkle::Hash>> read_root(const Txn& txn, const Trees& trees, Rooted tree) {
  auto stored = SELVANE_TRY(txn.get(trees.fixed, key_bytes(root_key(tree))));
  if (!stored) return std::optional<merkle::Hash>{};
  // Any stored root must be exactly 32 bytes. Another length is treated as an unrecoverable
  // corruption and panics instead of returning a DbError.
  if (stored->size() != 32) util::panic("corrupt db: Merkle root should be 32 bytes");
  merkle::Hash root{};
  std::memcpy(root.data(), stored->data(), 32);
  return std::optional<merkle::Hash>{root};
}

}  // namespace

// ---- roots ------------------------------------------------------------------

DbResult<void> Database::update_utxos_root() const {
  // Each update runs in its own write transaction. A root changed here and a tree changed in
  // another transaction are therefore not committed together.
  return write(*env_, [&](Txn& txn) { return update_root(txn, env_->trees(), Rooted::Utxos); });
}

DbResult<void> Database::update_tracked_txs_root() const {
  return write(*env_, [&](Txn& txn) { return update_root(txn, env_->trees(), Rooted::TrackedTxs); });
}

DbResult<void> Database::update_pegouts_root() const {
  return write(*env_, [&](Txn& txn) { return update_root(txn, env_->trees(), Rooted::Pegouts); });
}

// The getters each open a separate read transaction. Reading the three roots through them may mix
// moments, which is why wallet_state reads them differently.
DbResult<std::optional<merkle::Hash>> Database::get_utxos_root() const {
  return read(*env_, [&](const Txn& txn) { return read_root(txn, env_->trees(), Rooted::Utxos); });
}

DbResult<std::optional<merkle::Hash>> Database::get_tracked_txs_root() const {
  return read(*env_, [&](const Txn& txn) { return read_root(txn, env_->trees(), Rooted::TrackedTxs); });
}

DbResult<std::optional<merkle::Hash>> Database::get_pegouts_root() const {
  return read(*env_, [&](const Txn& txn) { return read_root(txn, env_->trees(), Rooted::Pegouts); });
}

// Leaves hash the same 36-byte tree keys used to store the records, so a leaf can be rebuilt from
// an outpoint alone.
merkle::Hash utxo_leaf(const btc::OutPoint& outpoint) { return merkle::leaf(outpoint_key(outpoint)); }

// Tracked transactions hash the txid bytes alone, since their tree has no composite key.
merkle::Hash tracked_tx_leaf(const btc::Txid& txid) { return merkle::leaf(txid.bytes()); }

merkle::Hash pending_pegout_leaf(const PegoutId& id) { return merkle::leaf(pegout_key(id)); }

// A tree with no stored root reads as a default hash, not as absent, so callers always get a
// value.
DbResult<merkle::Hash> utxo_root(const Database& db) {
  auto root = SELVANE_TRY(db.get_utxos_root());
  return root.value_or(merkle::Hash{});
}

DbResult<merkle::Hash> pending_pegouts_root(const Database& db) {
  auto root = SELVANE_TRY(db.get_pegouts_root());
  return root.value_or(merkle::Hash{});
}

DbResult<WalletState> wallet_state(const Database& db) {
  // One read transaction, so the three roots are of one moment.
  const auto& env = *db.env();
  return read(env, [&](const Txn& txn) -> DbResult<WalletState> {
    WalletState state;
    // Each missing root becomes a default hash before the commitment is computed. This keeps the
    // commitment defined even for an empty store.
    state.utxo_root = SELVANE_TRY(read_root(txn, env.trees(), Rooted::Utxos)).value_or(merkle::Hash{});
    state.tracked_tx_root =
        SELVANE_TRY(read_root(txn, env.trees(), Rooted::TrackedTxs)).value_or(merkle::Hash{});
    state.pending_pegouts_root =
        SELVANE_TRY(read_root(txn, env.trees(), Rooted::Pegouts)).value_or(merkle::Hash{});
    state.wallet_state_commitment = merkle::wallet_state_commitment(
        state.utxo_root, state.tracked_tx_root, state.pending_pegouts_root);
    return state;
  });
}

}  // namespace selvane::database
