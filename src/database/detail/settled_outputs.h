#pragma once
// The outputs of finalized payments of the federation that are not change,
// in three trees: "settled" (outpoint -> the output, keyed as "utxos"),
// "settledspk" (SHA-256 of the output's script then the outpoint, empty
// values), through which a request finds the outputs of its script without
// reading the others, "settledpaid" (outpoint -> the key of the request
// it paid), and "settleddue" (the time it was stored then the outpoint,
// empty values), through which pruning reads only the outputs due. Each output is marked claimed once it paid a request (at its
// finalization, or when the request arrived later); an unclaimed one waits
// for its request. Each remembers when it was stored, so that it is pruned
// as a finalized pegout would be; while it is there, finalizing its block
// again settles nothing twice.
#include "database/detail/lmdb.h"
#include "database/records.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace selvane::database::detail {

// Stores `output` unless its outpoint is already there.
StoreResult<void> put_settled(Txn& txn, const Trees& trees, const SettledOutput& output, std::uint64_t now);

StoreResult<bool> is_settled(const Txn& txn, const Trees& trees, const btc::OutPoint& outpoint);

// The output kept at `outpoint`, with the request it paid when known.
StoreResult<std::optional<SettledOutput>> get_settled(const Txn& txn, const Trees& trees,
                                                      const btc::OutPoint& outpoint);

// Marks claimed, by `request`, the first unclaimed output (in outpoint
// order among those of its script) that pays it; whether there was one.
StoreResult<bool> claim_unclaimed(Txn& txn, const Trees& trees, const PegoutRequest& request);

StoreResult<std::vector<SettledOutput>> list_unclaimed(const Txn& txn, const Trees& trees);

// Removes the outputs stored before `cutoff`; how many.
StoreResult<std::size_t> prune_settled_before(Txn& txn, const Trees& trees, std::uint64_t cutoff);

// Whether "settledspk" and "settleddue" list every output of "settled": a
// cheap test, false of a store written before an index existed that kept
// any output.
StoreResult<bool> settled_index_complete(const Txn& txn, const Trees& trees);

// Rebuilds "settledspk" and "settleddue" from "settled"; how many outputs
// they list.
StoreResult<std::size_t> rebuild_settled_index(Txn& txn, const Trees& trees);

}  // namespace selvane::database::detail
