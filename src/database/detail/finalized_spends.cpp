/*
 * Records outpoints spent by finalized blocks under a first-seen time. put_finalized_spend writes
 * "finalspent" with the time and "finalspentdue" with the time followed by the outpoint key,
 * is_finalized_spend answers by key, and pruning removes both entries for each due key found
 * before the cutoff.
 */
#include "database/detail/finalized_spends.h"

#include "database/detail/outpoint_due.h"

namespace selvane::database::detail {

StoreResult<void> put_finalized_spend(Txn& txn, const Trees& trees, const btc::OutPoint& outpoint, std::uint64_t now) {
  const auto key = outpoint_key(outpoint);
  // An outpoint that is already kept returns early, so it keeps its earliest time and is never
  // given a second due entry.
  if (SELVANE_TRY(txn.get(trees.finalspent, key))) return {};
  const OutpointDueKey due = outpoint_due_key(now, key);
  SELVANE_TRY(txn.put(trees.finalspent, key, ByteSpan(due).first(8)));  // the time, as the due key begins
  SELVANE_TRY(txn.put(trees.finalspentdue, due, {}));
  return {};
}

StoreResult<bool> is_finalized_spend(const Txn& txn, const Trees& trees, const btc::OutPoint& outpoint) {
  return SELVANE_TRY(txn.get(trees.finalspent, outpoint_key(outpoint))).has_value();
}

StoreResult<std::size_t> prune_finalized_spends_before(Txn& txn, const Trees& trees, std::uint64_t cutoff) {
  const auto due = SELVANE_TRY(due_before(txn, trees.finalspentdue, cutoff));
  for (const auto& entry : due) {
    SELVANE_TRY(txn.del(trees.finalspentdue, entry));
    // Dropping the eight leading time bytes from the due key leaves the outpoint key that
    // "finalspent" is indexed by.
    SELVANE_TRY(txn.del(trees.finalspent, ByteSpan(entry).subspan(8)));
  }
  // The count returned is the number of due entries removed.
  return due.size();
}

}  // namespace selvane::database::detail
