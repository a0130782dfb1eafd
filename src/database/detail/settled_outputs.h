#pragma once
// The tree "settled": the outputs of finalized payments of the federation
// that are not change, keyed by outpoint, each marked claimed once it paid
// a request (at its finalization, or when the request arrived later). An
// unclaimed one waits for its request. Each remembers when it was stored,
// so that it is pruned as a finalized pegout would be; while it is there,
// finalizing its block again settles nothing twice.
#include "database/detail/lmdb.h"
#include "database/records.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace selvane::database::detail {

// Stores `output` unless its outpoint is already there.
StoreResult<void> put_settled(Txn& txn, const Trees& trees, const SettledOutput& output, std::uint64_t now);

StoreResult<bool> is_settled(const Txn& txn, const Trees& trees, const btc::OutPoint& outpoint);

// Marks claimed the first unclaimed output (in outpoint order) that pays
// `request`; whether there was one.
StoreResult<bool> claim_unclaimed(Txn& txn, const Trees& trees, const PegoutRequest& request);

StoreResult<std::vector<SettledOutput>> list_unclaimed(const Txn& txn, const Trees& trees);

// Removes the outputs stored before `cutoff`; how many.
StoreResult<std::size_t> prune_settled_before(Txn& txn, const Trees& trees, std::uint64_t cutoff);

}  // namespace selvane::database::detail
