#pragma once
// The tree "unclaimed": outputs of payments of the federation that paid no
// request this member knew when the payment was finalized, keyed by
// outpoint. Each remembers when it was stored, so that it is pruned as a
// finalized pegout would be.
#include "database/detail/lmdb.h"
#include "database/records.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace selvane::database::detail {

// Stores `output` unless its outpoint is already there.
StoreResult<void> put_unclaimed(Txn& txn, const Trees& trees, const UnclaimedOutput& output, std::uint64_t now);

// Takes out of the tree the first output (in outpoint order) that pays
// `request`, and answers it.
StoreResult<std::optional<UnclaimedOutput>> claim_unclaimed(Txn& txn, const Trees& trees,
                                                            const PegoutRequest& request);

StoreResult<std::vector<UnclaimedOutput>> list_unclaimed(const Txn& txn, const Trees& trees);

// Removes the outputs stored before `cutoff`; how many.
StoreResult<std::size_t> prune_unclaimed_before(Txn& txn, const Trees& trees, std::uint64_t cutoff);

}  // namespace selvane::database::detail
