#pragma once
// The outpoints that blocks this member finalized spent, in two trees:
// "finalspent" (outpoint, keyed as "utxos" -> when the spend was finalized,
// seconds since the epoch, 8 bytes big-endian) answers whether an outpoint
// is spent for good, and "finalspentdue" (that time then the outpoint,
// empty values) lists them in the order they fall due, so that pruning
// reads only the due ones. Both are written in the block's finalization
// transaction and pruned as finalized pegouts are.
#include "database/detail/lmdb.h"
#include "database/records.h"

#include <cstdint>

namespace selvane::database::detail {

// Keeps `outpoint` as spent by a finalized block at `now`, unless it is kept
// already (finalizing a block again changes nothing).
StoreResult<void> put_finalized_spend(Txn& txn, const Trees& trees, const btc::OutPoint& outpoint, std::uint64_t now);

StoreResult<bool> is_finalized_spend(const Txn& txn, const Trees& trees, const btc::OutPoint& outpoint);

// Removes the outpoints kept before `cutoff`; how many.
StoreResult<std::size_t> prune_finalized_spends_before(Txn& txn, const Trees& trees, std::uint64_t cutoff);

}  // namespace selvane::database::detail
