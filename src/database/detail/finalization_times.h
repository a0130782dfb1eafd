#pragma once
// When each finalized pegout (each "pids" record) was finalized. Two trees
// hold it: "pidsfinal" answers by pegout key, and "pidsdue" (the time then
// the key, empty values) lists the records in the order they fall due, so
// that pruning reads only the due ones instead of every record. Writers keep
// one entry in each per record, in the transaction that writes the record.
#include "database/detail/lmdb.h"
#include "database/records.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace selvane::database::detail {

// Seconds since the epoch; none when the record has no finalization time.
StoreResult<std::optional<std::uint64_t>> finalized_at(const Txn& txn, const Trees& trees, const PegoutKey& key);

// Gives the record its finalization time, replacing the one it had.
StoreResult<void> set_finalized_at(Txn& txn, const Trees& trees, const PegoutKey& key, std::uint64_t seconds);

StoreResult<void> clear_finalization_times(Txn& txn, const Trees& trees);

// Removes each record finalized before `cutoff`, oldest first, with its
// times, after handing its key to `pruning`.
StoreResult<void> prune_finalized_before(Txn& txn, const Trees& trees, std::uint64_t cutoff,
                                         const std::function<void(const PegoutKey&)>& pruning);

// Whether the three trees hold as many entries each: a cheap test, true of
// every store these writers kept, false of one written before either tree
// existed unless it has no finalized pegouts at all.
StoreResult<bool> finalization_times_complete(const Txn& txn, const Trees& trees);

// Brings the times of a store written without them (or partly without them)
// in step with "pids": a record without a finalization time gets `now`,
// every time gets its "pidsdue" entry, entries of no record are dropped.
// Returns how many records got `now`. Reads every record: for a store that
// fails finalization_times_complete only.
StoreResult<std::uint64_t> complete_finalization_times(Txn& txn, const Trees& trees, std::uint64_t now);

}  // namespace selvane::database::detail
