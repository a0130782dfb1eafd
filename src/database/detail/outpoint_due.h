#pragma once
// Outpoints listed in the order they fall due: a tree whose keys are a time
// (seconds since the epoch, 8 bytes big-endian) then an outpoint key, with
// empty values, so that pruning reads only the due entries however many are
// kept. "settleddue" and "finalspentdue" are such lists.
#include <array>
#include <cstdint>
#include <vector>

#include "database/detail/lmdb.h"
#include "database/records.h"

namespace selvane::database::detail {

using OutpointDueKey = std::array<std::uint8_t, 8 + std::tuple_size_v<OutpointKey>>;

OutpointDueKey outpoint_due_key(std::uint64_t when, ByteSpan outpoint);

// The first 8 bytes of `bytes`, big-endian (a due key's time).
std::uint64_t read_be64(ByteSpan bytes);

// The keys of `list` due before `cutoff`, oldest first.
StoreResult<std::vector<OutpointDueKey>> due_before(const Txn& txn, MDB_dbi list, std::uint64_t cutoff);

}  // namespace selvane::database::detail
