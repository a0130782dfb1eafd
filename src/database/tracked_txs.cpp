// Tracked transactions ("trackedtxs", its root, and the "released" markers)
// and the pending pegouts they take and give back.
#include "database/database.h"

#include "database/detail/lmdb.h"
#include "database/detail/operations.h"
#include "database/detail/pending_index.h"
#include "util/panic.h"

namespace selvane::database {
namespace {

using detail::as_transaction;
using detail::kPresenceMarker;
using detail::list_tree;
using detail::read;
using detail::Rooted;
using detail::Trees;
using detail::Txn;
using detail::update_root;
using detail::write;
using ByteSpan = std::span<const std::uint8_t>;

// Stores absent requests as pending; whether any was written.
DbResult<bool> insert_absent_requests(Txn& txn, const Trees& trees, std::span<const PegoutRequest> requests) {
  bool written = false;
  for (const PegoutRequest& request : requests) {
    const auto key = pegout_key(request.id);
    // A key already in pegouts is skipped, so a request listed twice or already stored is written
    // once and never replaced; with every id present the result is false.
    if (SELVANE_TRY(txn.get(trees.pegouts, key))) continue;
    SELVANE_TRY(detail::put_pending(txn, trees, request));
    written = true;
  }
  return written;
}

// Tracks `tx` (replacing a record under its txid; tracked again, it pays
// its pegouts again, so its released marker goes) and takes `paid` out of
// pending (absent ids are no error).
DbResult<void> put_tracked(Txn& txn, const Trees& trees, const Tx& tx, std::span<const PegoutId> paid) {
  auto encoded = encode_tx(tx);
  // Encoding fails before any write, so this call has put nothing into the transaction.
  if (!encoded) return util::err(DbError{db_error::CborWrite{std::move(encoded).error()}});
  SELVANE_TRY(txn.put(trees.trackedtxs, tx.txid.bytes(), *encoded));
  SELVANE_TRY(txn.del(trees.released, tx.txid.bytes()));
  // Refreshed unconditionally because the put above always rewrites the tracked tree.
  SELVANE_TRY(update_root(txn, trees, Rooted::TrackedTxs));
  bool removed = false;
  // Every id is deleted, with no short-circuit, and the Pegouts root is refreshed once afterwards,
  // only if some id was removed. For paid = {a, b} with only b pending, removed goes false then
  // true and the root is updated once.
  for (const auto& id : paid) removed |= SELVANE_TRY(detail::del_pending(txn, trees, pegout_key(id)));
  if (removed) SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
  return {};
}

}  // namespace

// ---- tracked transactions -------------------------------------------------

DbResult<void> Database::store_tracked_tx(const Tx& tx) const {
  const Trees& trees = env_->trees();
  // An empty paid list leaves pending pegouts and their root untouched.
  return write(*env_, [&](Txn& txn) { return put_tracked(txn, trees, tx, {}); });
}

DbResult<std::vector<Tx>> Database::get_tracked_txs() const {
  return read(*env_, [&](const Txn& txn) { return list_tree<Tx>(txn, env_->trees().trackedtxs, decode_tx); });
}

DbResult<void> Database::remove_tracked_tx(const btc::Txid& txid) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    // The released marker is dropped whether or not a tracked record exists.
    SELVANE_TRY(txn.del(trees.released, txid.bytes()));
    // The root is refreshed only when a tracked record was actually deleted.
    if (SELVANE_TRY(txn.del(trees.trackedtxs, txid.bytes()))) {
      SELVANE_TRY(update_root(txn, trees, Rooted::TrackedTxs));
    }
    return {};
  });
}

DbResult<void> Database::release_tracked_tx(const btc::Txid& txid, std::span<const PegoutRequest> restored) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    auto released = [&]() -> DbResult<void> {
      SELVANE_TRY(txn.put(trees.released, txid.bytes(), kPresenceMarker));
      SELVANE_TRY(insert_absent_requests(txn, trees, restored));
      return {};
    }();
    SELVANE_TRY(as_transaction(std::move(released)));
    SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
    return {};
  });
}

DbResult<std::vector<btc::Txid>> Database::get_released_txids() const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::vector<btc::Txid>> {
    std::vector<btc::Txid> txids;
    // Keys are the released txids; the values are only presence markers and are ignored.
    SELVANE_TRY(txn.for_each(env_->trees().released, [&](ByteSpan key, ByteSpan) {
      auto txid = btc::Txid::from_bytes(key);
      // A key of the wrong length aborts the process instead of returning an error.
      if (!txid) util::panic("corrupt db: released txid should be 32 bytes");
      txids.push_back(*txid);
      return true;
    }));
    return txids;
  });
}

DbResult<std::optional<Tx>> Database::track_tx_paying(std::span<const PegoutId> paid,
                                                      const TrackedTxBuilder& build) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<std::optional<Tx>> {
    // One slot per paid id, in the same order, left empty when the id is not in pegouts, so build
    // can match each slot to its position in paid.
    std::vector<std::optional<PegoutRequest>> pending;
    pending.reserve(paid.size());
    for (const auto& id : paid) {
      auto value = SELVANE_TRY(txn.get(trees.pegouts, pegout_key(id)));
      if (!value) {
        pending.emplace_back();
        continue;
      }
      auto request = decode_pegout_request(*value);
      // An undecodable stored request returns `DataCorruption` before build runs, so nothing is
      // written.
      if (!request) return util::err(DbError{db_error::DataCorruption{std::move(request).error()}});
      pending.emplace_back(std::move(*request));
    }
    std::optional<Tx> record = build(pending);
    // When build declines, the call succeeds with an empty optional and writes nothing.
    if (!record) return std::optional<Tx>{};
    std::vector<PegoutId> ids;
    // The ids taken out of pending come from the built record, not from paid, so a pending request
    // the record leaves out stays pending.
    for (const auto& request : record->pegout_requests) ids.push_back(request.id);
    SELVANE_TRY(put_tracked(txn, trees, *record, ids));
    return record;
  });
}

DbResult<void> Database::untrack_and_restore_pegouts(const btc::Txid& txid,
                                                     std::span<const PegoutRequest> requests) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    for (const PegoutRequest& request : requests) {
      const auto key = pegout_key(request.id);
      if (requests.size() > 1 && SELVANE_TRY(txn.get(trees.pegouts, key))) continue;
      SELVANE_TRY(detail::put_pending(txn, trees, request));
    }
    if (!requests.empty()) SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
    // Restoring the pegouts and dropping the marker and tracked record all happen in this one
    // write callback.
    SELVANE_TRY(txn.del(trees.released, txid.bytes()));
    if (SELVANE_TRY(txn.del(trees.trackedtxs, txid.bytes()))) {
      SELVANE_TRY(update_root(txn, trees, Rooted::TrackedTxs));
    }
    return {};
  });
}

}  // namespace selvane::database
