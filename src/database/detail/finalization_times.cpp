/*
 * Keeps each finalized pegout's finalization time in two trees that must agree: "pidsfinal" maps
 * the pegout key to 8 big-endian bytes of seconds, and "pidsdue" holds 44-byte keys of that time
 * followed by the pegout key, so an ascending walk meets the oldest first. set_finalized_at keeps
 * the pair in step by replacing both entries together. prune_finalized_before walks "pidsdue" up
 * to a cutoff and removes the record, its time and its entry in one go.
 * complete_finalization_times repairs a store in three ordered passes, and a value of the wrong
 * length stops the process with a panic rather than returning an error.
 */
#include "database/detail/finalization_times.h"

#include "util/panic.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace selvane::database::detail {
namespace {

// Eight bytes hold a full 64-bit count of seconds, stored the same way in both trees.
constexpr std::size_t kTimeSize = 8;
// Big-endian time first: the tree's byte order is then the order of falling due.
using DueKey = std::array<std::uint8_t, kTimeSize + std::tuple_size_v<PegoutKey>>;

// Big-endian: the loop fills from the last index, taking the low byte and then shifting it away,
// so 258 becomes 00 00 00 00 00 00 01 02 and byte order matches numeric order.
std::array<std::uint8_t, kTimeSize> time_bytes(std::uint64_t seconds) {
  std::array<std::uint8_t, kTimeSize> out{};
  for (std::size_t i = kTimeSize; i-- > 0; seconds >>= 8) out[i] = static_cast<std::uint8_t>(seconds & 0xff);
  return out;
}

// Reads only the first eight bytes, so the same helper decodes a bare "pidsfinal" value and the
// front of a due key; each caller checks the length before calling.
std::uint64_t time_from(ByteSpan bytes) {
  std::uint64_t seconds = 0;
  for (std::uint8_t b : bytes.first(kTimeSize)) seconds = (seconds << 8) | b;
  return seconds;
}

// The time comes first and the pegout key follows, giving 8 + 36 = 44 bytes.
DueKey due_key(std::uint64_t seconds, const PegoutKey& key) {
  DueKey out{};
  const auto time = time_bytes(seconds);
  std::memcpy(out.data(), time.data(), kTimeSize);
  std::memcpy(out.data() + kTimeSize, key.data(), key.size());
  return out;
}

// A stored key of the wrong length is treated as corruption and panics instead of becoming a
// StoreError.
PegoutKey pegout_key_of(ByteSpan stored) {
  if (stored.size() != std::tuple_size_v<PegoutKey>) util::panic("corrupt db: finalized pegout key should be 36 bytes");
  PegoutKey key{};
  std::memcpy(key.data(), stored.data(), key.size());
  return key;
}

struct DueEntry {
  std::uint64_t seconds;
  PegoutKey key;
};

// Checks the full 44 bytes before splitting them into the first eight as the time and the
// remaining 36 as the key.
DueEntry due_entry_of(ByteSpan stored) {
  if (stored.size() != std::tuple_size_v<DueKey>) util::panic("corrupt db: due key should be 44 bytes");
  return {time_from(stored), pegout_key_of(stored.subspan(kTimeSize))};
}

// Drops the times whose record is gone; their "pidsdue" entries go with the
// mismatched ones.
StoreResult<void> drop_orphan_times(Txn& txn, const Trees& trees) {
  // Keys are gathered first and deleted after the walk, so "pidsfinal" is not changed under the
  // cursor that for_each is moving over it.
  std::vector<PegoutKey> orphans;
  // The for_each callback can only return a bool, so a read error is kept here, the walk is
  // stopped, and the error is returned afterwards.
  std::optional<StoreError> failure;
  SELVANE_TRY(txn.for_each(trees.pidsfinal, [&](ByteSpan stored, ByteSpan) {
    const PegoutKey key = pegout_key_of(stored);
    auto record = txn.get(trees.pids, key);
    if (!record) {
      failure = std::move(record).error();
      return false;
    }
    if (!*record) orphans.push_back(key);
    return true;
  }));
  if (failure) return util::err(std::move(*failure));
  for (const auto& key : orphans) SELVANE_TRY(txn.del(trees.pidsfinal, key));
  return {};
}

// Drops the "pidsdue" entries that do not match their record's time.
StoreResult<void> drop_mismatched_due_entries(Txn& txn, const Trees& trees) {
  // Uses a Cursor rather than for_each so that the current entry can be deleted in place during
  // the walk.
  Cursor cursor = SELVANE_TRY(Cursor::open(txn, trees.pidsdue));
  for (auto stored = SELVANE_TRY(cursor.first()); stored; stored = SELVANE_TRY(cursor.next())) {
    const DueEntry entry = due_entry_of(*stored);
    // An entry whose key has no time compares an empty optional with its seconds and is deleted
    // too; this is how the entries of times removed by drop_orphan_times disappear.
    if (SELVANE_TRY(finalized_at(txn, trees, entry.key)) != entry.seconds) SELVANE_TRY(cursor.del());
  }
  return {};
}

}  // namespace

StoreResult<std::optional<std::uint64_t>> finalized_at(const Txn& txn, const Trees& trees, const PegoutKey& key) {
  const auto stored = SELVANE_TRY(txn.get(trees.pidsfinal, key));
  // An absent key is a success with an empty optional, not an error.
  if (!stored) return std::optional<std::uint64_t>{};
  if (stored->size() != kTimeSize) util::panic("corrupt db: finalization time should be 8 bytes");
  return std::optional<std::uint64_t>{time_from(*stored)};
}

StoreResult<void> set_finalized_at(Txn& txn, const Trees& trees, const PegoutKey& key, std::uint64_t seconds) {
  // The old due entry has to be removed first because its key embeds the old time. For example,
  // replacing 100 with 200 deletes 100|key and adds 200|key; without the delete, 100|key would
  // remain.
  if (const auto previous = SELVANE_TRY(finalized_at(txn, trees, key))) {
    SELVANE_TRY(txn.del(trees.pidsdue, due_key(*previous, key)));
  }
  SELVANE_TRY(txn.put(trees.pidsfinal, key, time_bytes(seconds)));
  SELVANE_TRY(txn.put(trees.pidsdue, due_key(seconds, key), ByteSpan{}));
  return {};
}

// Empties both time trees but leaves "pids" alone, so finalization_times_complete then reports
// false unless "pids" is also empty.
StoreResult<void> clear_finalization_times(Txn& txn, const Trees& trees) {
  SELVANE_TRY(txn.clear(trees.pidsfinal));
  SELVANE_TRY(txn.clear(trees.pidsdue));
  return {};
}

StoreResult<void> prune_finalized_before(Txn& txn, const Trees& trees, std::uint64_t cutoff,
                                         const std::function<void(const PegoutKey&)>& pruning) {
  Cursor cursor = SELVANE_TRY(Cursor::open(txn, trees.pidsdue));
  for (auto stored = SELVANE_TRY(cursor.first()); stored; stored = SELVANE_TRY(cursor.next())) {
    const DueEntry entry = due_entry_of(*stored);
    // Because keys sort by time, the first entry at or past the cutoff ends the walk. With a
    // cutoff of 100 and entries at 50, 99 and 100, only the first two are handled.
    if (entry.seconds >= cutoff) break;
    // An entry whose record has another time (left by a build that did not
    // keep this tree) goes alone.
    if (SELVANE_TRY(finalized_at(txn, trees, entry.key)) == entry.seconds) {
      // The callback sees the key before the record is deleted, and within the same transaction.
      pruning(entry.key);
      SELVANE_TRY(txn.del(trees.pids, entry.key));
      SELVANE_TRY(txn.del(trees.pidsfinal, entry.key));
    }
    // The due entry is removed whether or not its time matched, so a stale entry cannot be met
    // again on a later prune.
    SELVANE_TRY(cursor.del());
  }
  return {};
}

StoreResult<bool> finalization_times_complete(const Txn& txn, const Trees& trees) {
  const std::uint64_t records = SELVANE_TRY(txn.count(trees.pids));
  // Reads the record count once; the result is true only when all three trees have that same
  // count.
  return SELVANE_TRY(txn.count(trees.pidsfinal)) == records && SELVANE_TRY(txn.count(trees.pidsdue)) == records;
}

StoreResult<std::uint64_t> complete_finalization_times(Txn& txn, const Trees& trees, std::uint64_t now) {
  // The order matters: drop_mismatched_due_entries judges each entry by "pidsfinal", so orphan
  // times must already be gone for their entries to be dropped as well.
  SELVANE_TRY(drop_orphan_times(txn, trees));
  SELVANE_TRY(drop_mismatched_due_entries(txn, trees));
  std::uint64_t given_now = 0;
  std::optional<StoreError> failure;
  // Writes go to the other two trees only, so the walk over "pids" is undisturbed.
  auto complete = [&](const PegoutKey& key) -> StoreResult<void> {
    const auto seconds = SELVANE_TRY(finalized_at(txn, trees, key));
    if (!seconds) {
      // Counts only the records that receive `now`; a record that already has a time but lacks its
      // due entry is not counted.
      ++given_now;
      return set_finalized_at(txn, trees, key, now);
    }
    const DueKey due = due_key(*seconds, key);
    // A due entry that already exists is left untouched; one is written only when it is missing.
    if (!SELVANE_TRY(txn.get(trees.pidsdue, due))) SELVANE_TRY(txn.put(trees.pidsdue, due, ByteSpan{}));
    return {};
  };
  SELVANE_TRY(txn.for_each(trees.pids, [&](ByteSpan stored, ByteSpan) {
    auto completed = complete(pegout_key_of(stored));
    // Keeps the error and returns false, which stops for_each; the error is then returned after
    // the walk.
    if (!completed) failure = std::move(completed).error();
    return completed.has_value();
  }));
  if (failure) return util::err(std::move(*failure));
  return given_now;
}

}  // namespace selvane::database::detail
