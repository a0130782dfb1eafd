// Pegout requests: pending ("pegouts", its root), finalized ("pids" with
// their finalization times) and their pruning, and the outputs of finalized
// payments ("settled") that a request may claim when it arrives.
#include "database/database.h"

#include "database/detail/finalization_times.h"
#include "database/detail/finalized_spends.h"
#include "database/detail/lmdb.h"
#include "database/detail/operations.h"
#include "database/detail/pending_index.h"
#include "database/detail/session_txs.h"
#include "database/detail/settled_outputs.h"
#include "util/log.h"
#include "util/panic.h"

#include <algorithm>
#include <cstring>

namespace selvane::database {
namespace {

using detail::as_transaction;
using detail::list_tree;
using detail::log;
using detail::read;
using detail::Rooted;
using detail::seconds_now;
using detail::seconds_since_epoch;
using detail::Trees;
using detail::Txn;
using detail::update_root;
using detail::write;
using ByteSpan = std::span<const std::uint8_t>;

// Chooses how put_finalized treats an id already in "pids": Replace rewrites its record, Keep
// leaves record and time untouched and reports the id as not new.
enum class IfStored { Keep, Replace };

// Writes a finalized pegout; a record new to "pids" is finalized at `now`
// (a replaced one keeps its time). Whether the record was new.
DbResult<bool> put_finalized(Txn& txn, const Trees& trees, const FinalizedPegout& pegout, std::uint64_t now,
                             IfStored if_stored) {
  const auto key = pegout_key(pegout.id);
  // The lookup runs before the write because it decides both whether to skip and whether a
  // finalization time must be set.
  const bool stored = SELVANE_TRY(txn.get(trees.pids, key)).has_value();
  // With Keep, a stored id is left exactly as it was, so a second finalization neither overwrites
  // the block number nor restarts the retention clock.
  if (stored && if_stored == IfStored::Keep) return false;
  SELVANE_TRY(txn.put(trees.pids, key, encode_finalized_pegout(pegout)));
  // The time is stored under the same key and in the same transaction as the record, so a record
  // and its time are written together.
  if (!stored) SELVANE_TRY(detail::set_finalized_at(txn, trees, key, now));
  return !stored;
}

// Stores the records whose id is absent (the first of repeated ids); how many.
DbResult<std::size_t> insert_absent_finalized(Txn& txn, const Trees& trees,
                                              std::span<const FinalizedPegout> pegouts, std::uint64_t now) {
  std::size_t stored = 0;
  for (const FinalizedPegout& pegout : pegouts) {
    // Each put sees the earlier puts of the same transaction, so a later copy of an id finds the
    // first one stored and is skipped; for ids A, B, A the result is 2.
    if (SELVANE_TRY(put_finalized(txn, trees, pegout, now, IfStored::Keep))) ++stored;
  }
  return stored;
}

// Takes the ids of `pegouts` out of the pending pegouts.
DbResult<void> drop_finalized_from_pending(Txn& txn, const Trees& trees, std::span<const FinalizedPegout> pegouts) {
  bool removed = false;
  // The `|=` keeps visiting every id after the first removal; ids that were never pending
  // contribute false.
  for (const FinalizedPegout& pegout : pegouts) removed |= SELVANE_TRY(detail::del_pending(txn, trees, pegout_key(pegout.id)));
  // The Pegouts root is recomputed only when at least one pending record actually went away.
  if (removed) SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
  return {};
}

}  // namespace

// ---- pending pegouts ------------------------------------------------------

DbResult<void> Database::store_pegout_request(const PegoutRequest& request) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    // Unlike the batch form, there is no presence check: the request goes to put_pending even if
    // its id is already pending, and the root is recomputed every time.
    SELVANE_TRY(detail::put_pending(txn, trees, request));
    SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
    return {};
  });
}

DbResult<void> Database::store_pegout_requests(std::span<const PegoutRequest> requests) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    // The loop runs in an immediately invoked lambda so its result, failure included, passes
    // through as_transaction before the root is touched.
    auto inserted = [&]() -> DbResult<void> {
      for (const PegoutRequest& request : requests) {
        const auto key = pegout_key(request.id);
        // Ids already pending are skipped, so an existing pending record is never rewritten and,
        // among repeated ids in one batch, the first wins.
        if (SELVANE_TRY(txn.get(trees.pegouts, key))) continue;
        SELVANE_TRY(detail::put_pending(txn, trees, request));
      }
      return {};
    }();
    SELVANE_TRY(as_transaction(std::move(inserted)));
    // The root is recomputed once for the whole batch, even when every request was skipped.
    SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
    return {};
  });
}

DbResult<std::vector<PegoutRequest>> Database::get_pending_pegouts() const {
  return read(*env_, [&](const Txn& txn) {
    // All of "pegouts" is read and decoded inside one read transaction, in the tree's key order.
    return list_tree<PegoutRequest>(txn, env_->trees().pegouts, decode_pegout_request);
  });
}

DbResult<std::vector<PegoutRequest>> Database::get_pending_pegouts_paying(std::span<const btc::Bytes> scripts) const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::vector<PegoutRequest>> {
    // Selection by output script is left to detail::pending_paying; this only supplies the read
    // transaction.
    return SELVANE_TRY(detail::pending_paying(txn, env_->trees(), scripts));
  });
}

DbResult<std::uint64_t> Database::count_pending_pegouts() const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::uint64_t> {
    return SELVANE_TRY(txn.count(env_->trees().pegouts));
  });
}

// Reads every pending request in its own read transaction, then sorts and trims outside it, so the
// result is a snapshot; n of 0 gives an empty list and n above the count gives all.
DbResult<std::vector<PegoutRequest>> Database::get_oldest_pegout_requests(std::size_t n) const {
  auto requests = SELVANE_TRY(get_pending_pegouts());
  // is_older orders by korvane height, then timestamp with a missing one last, then id, so equal
  // heights still sort the same way each time.
  std::sort(requests.begin(), requests.end(), is_older);
  if (requests.size() > n) requests.resize(n);
  return requests;
}

DbResult<void> Database::remove_pegout_requests(std::span<const PegoutId> ids) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    bool removed = false;
    // Ids not pending are ignored; an empty span or one with no pending ids leaves the root
    // unchanged.
    for (const auto& id : ids) removed |= SELVANE_TRY(detail::del_pending(txn, trees, pegout_key(id)));
    if (removed) SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
    return {};
  });
}

DbResult<void> Database::clear_pending_pegouts() const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    SELVANE_TRY(detail::clear_pending(txn, trees));
    // Unlike removal, the root is recomputed even when the tree was already empty.
    SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
    return {};
  });
}

// ---- outputs of finalized payments -----------------------------------------

DbResult<std::optional<SettledOutput>> Database::get_settled_output(const btc::OutPoint& outpoint) const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::optional<SettledOutput>> {
    return SELVANE_TRY(detail::get_settled(txn, env_->trees(), outpoint));
  });
}

DbResult<bool> Database::is_settled_output(const btc::OutPoint& outpoint) const {
  return read(*env_, [&](const Txn& txn) -> DbResult<bool> {
    return SELVANE_TRY(detail::is_settled(txn, env_->trees(), outpoint));
  });
}

DbResult<std::vector<SettledOutput>> Database::get_unclaimed_outputs() const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::vector<SettledOutput>> {
    return SELVANE_TRY(detail::list_unclaimed(txn, env_->trees()));
  });
}

// Each request already in "pids" is skipped; one that an unclaimed settled output pays becomes
// finalized and its id is returned; any other is stored as pending.
DbResult<std::vector<PegoutId>> Database::store_arriving_pegout_requests(std::span<const PegoutRequest> requests,
                                                                         SystemTime now_time) const {
  // The time is converted before the write transaction opens, so a time the conversion rejects
  // fails the call with nothing written.
  const std::uint64_t now = SELVANE_TRY(seconds_since_epoch(now_time));
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<std::vector<PegoutId>> {
    auto stored = [&]() -> DbResult<std::vector<PegoutId>> {
      std::vector<PegoutId> paid;
      std::vector<FinalizedPegout> finalized;
      bool pending = false;
      for (const PegoutRequest& request : requests) {
        // A request finalized earlier is neither paid again nor brought back to pending.
        if (SELVANE_TRY(txn.get(trees.pids, pegout_key(request.id)))) continue;
        if (SELVANE_TRY(detail::claim_unclaimed(txn, trees, request))) {
          // The request's korvane height fills the block number, and its own timestamp is kept
          // when it has one, otherwise the call's `now`.
          finalized.push_back(FinalizedPegout{request.id, request.korvane_height, request.timestamp.value_or(now)});
          paid.push_back(request.id);
          continue;
        }
        const auto key = pegout_key(request.id);
        // The pending check applies only to batches: a lone request is always written to pending,
        // while in a batch an id already pending is skipped.
        if (requests.size() > 1 && SELVANE_TRY(txn.get(trees.pegouts, key))) continue;
        SELVANE_TRY(detail::put_pending(txn, trees, request));
        pending = true;
      }
      // Paid requests are stored after the loop with Keep semantics, each given `now` as its
      // finalization time.
      SELVANE_TRY(insert_absent_finalized(txn, trees, finalized, now));
      // A paid request may have been pending from an earlier call, so its id is taken out of
      // pending here, which recomputes the root if anything went.
      SELVANE_TRY(drop_finalized_from_pending(txn, trees, finalized));
      // The root is recomputed here only for pending writes made in the loop; removals above
      // handle their own root.
      if (pending) SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
      return paid;
    }();
    return as_transaction(std::move(stored));
  });
}

// ---- finalized blocks -------------------------------------------------------

namespace {

// New outputs are added first and spent ones deleted after, so an output both created and spent in
// the same block ends up absent.
DbResult<void> write_utxo_changes(Txn& txn, const Trees& trees, const BlockFinalization& block) {
  bool changed = false;
  for (const Utxo& utxo : block.utxos) {
    const auto key = outpoint_key(utxo.outpoint);
    // An outpoint already stored keeps its existing record; the block's copy is not written.
    if (SELVANE_TRY(txn.get(trees.utxos, key))) continue;
    SELVANE_TRY(txn.put(trees.utxos, key, encode_utxo(utxo)));
    changed = true;
  }
  for (const auto& outpoint : block.spent) changed |= SELVANE_TRY(txn.del(trees.utxos, outpoint_key(outpoint)));
  // The Utxos root is recomputed once, only if an insert happened or a deletion removed an
  // existing entry.
  if (changed) SELVANE_TRY(update_root(txn, trees, Rooted::Utxos));
  return {};
}

// Every outpoint the block spends is spent for good: a pegin reported for
// one of them later is refused from this record, whatever a node shows.
DbResult<void> keep_finalized_spends(Txn& txn, const Trees& trees, const BlockFinalization& block, std::uint64_t now) {
  // Each spent outpoint is recorded with `now`, the time prune_finalized_spends_before later
  // compares with its cutoff.
  for (const auto& outpoint : block.spent) SELVANE_TRY(detail::put_finalized_spend(txn, trees, outpoint, now));
  return {};
}

DbResult<void> write_tracking_changes(Txn& txn, const Trees& trees, const BlockFinalization& block) {
  bool untracked = false;
  for (const auto& txid : block.untracked) {
    // The "released" entry is deleted too, but only the "trackedtxs" deletion decides whether the
    // TrackedTxs root changes.
    SELVANE_TRY(txn.del(trees.released, txid.bytes()));
    untracked |= SELVANE_TRY(txn.del(trees.trackedtxs, txid.bytes()));
  }
  if (untracked) SELVANE_TRY(update_root(txn, trees, Rooted::TrackedTxs));
  bool restored = false;
  for (const PegoutRequest& request : block.restored) {
    const auto key = pegout_key(request.id);
    // A restored request is skipped if it is still pending or already finalized, so restoring can
    // neither overwrite a pending record nor revive a finalized one.
    if (SELVANE_TRY(txn.get(trees.pegouts, key)) || SELVANE_TRY(txn.get(trees.pids, key))) continue;
    SELVANE_TRY(detail::put_pending(txn, trees, request));
    restored = true;
  }
  if (restored) SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
  return {};
}

DbResult<void> prune_due(Txn& txn, const Trees& trees, std::uint64_t now) {
  // The cutoff is clamped at 0 rather than wrapping: with `now` of 100 and a longer retention, the
  // cutoff is 0, not a value near the u64 maximum.
  const std::uint64_t cutoff = now >= kFinalizedPegoutRetentionSecs ? now - kFinalizedPegoutRetentionSecs : 0;
  // Finalized pegouts, settled outputs and finalized spends are all pruned against the same
  // cutoff.
  SELVANE_TRY(detail::prune_finalized_before(txn, trees, cutoff, [](const PegoutKey& key) {
    log()->info("Pruning finalized pegout id: {}", PegoutId::from_bytes(key)->display());
  }));
  if (const std::size_t pruned_outputs = SELVANE_TRY(detail::prune_settled_before(txn, trees, cutoff)))
    log()->info("Pruned {} outputs of finalized payments", pruned_outputs);
  if (const std::size_t pruned_spends = SELVANE_TRY(detail::prune_finalized_spends_before(txn, trees, cutoff)))
    log()->info("Pruned {} outpoints spent by finalized blocks", pruned_spends);
  return {};
}

}  // namespace

DbResult<std::size_t> Database::finalize_block(const BlockFinalization& block, SystemTime now_time) const {
  // Missing timestamps are stamped on a copy before the transaction, leaving the caller's block
  // unchanged.
  const std::uint64_t now = SELVANE_TRY(seconds_since_epoch(now_time));
  std::vector<FinalizedPegout> stamped = block.finalized;
  for (FinalizedPegout& pegout : stamped) {
    if (!pegout.timestamp) pegout.timestamp = now;
  }
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<std::size_t> {
    auto finalized = [&]() -> DbResult<std::size_t> {
      // Order matters: restored requests are written to pending before the block's finalized ids
      // are inserted and dropped, so a request both restored and finalized ends finalized and not
      // pending.
      SELVANE_TRY(write_utxo_changes(txn, trees, block));
      SELVANE_TRY(keep_finalized_spends(txn, trees, block, now));
      SELVANE_TRY(write_tracking_changes(txn, trees, block));
      // The returned count is the number of finalized records new to "pids"; ids already finalized
      // are kept as they were.
      const std::size_t stored = SELVANE_TRY(insert_absent_finalized(txn, trees, stamped, now));
      SELVANE_TRY(drop_finalized_from_pending(txn, trees, stamped));
      for (const auto& output : block.settled) SELVANE_TRY(detail::put_settled(txn, trees, output, now));
      for (const auto& txid : block.dropped_hints) SELVANE_TRY(detail::drop_session_tx(txn, trees, txid));
      // Pruning uses the same `now` as the records just written, so with a positive retention
      // nothing this call stored is pruned by it.
      SELVANE_TRY(prune_due(txn, trees, now));
      // The block becomes the stored tip last, in the same write transaction as the block's
      // changes.
      SELVANE_TRY(txn.put(trees.fixed, detail::key_bytes(detail::kPegoutManagerTipKey), block.block.bytes()));
      return stored;
    }();
    return as_transaction(std::move(finalized));
  });
}

// Returns the subset of `outpoints` recorded as spent by a finalized block; repeated outpoints
// appear once in the set.
DbResult<std::set<btc::OutPoint>> Database::spent_by_finalized_blocks(std::span<const btc::OutPoint> outpoints) const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::set<btc::OutPoint>> {
    std::set<btc::OutPoint> spent;
    for (const auto& outpoint : outpoints) {
      if (SELVANE_TRY(detail::is_finalized_spend(txn, env_->trees(), outpoint))) spent.insert(outpoint);
    }
    return spent;
  });
}

// ---- finalized pegouts ----------------------------------------------------

DbResult<std::vector<FinalizedPegout>> Database::get_finalized_pegouts() const {
  return read(*env_, [&](const Txn& txn) {
    return list_tree<FinalizedPegout>(txn, env_->trees().pids, decode_finalized_pegout);
  });
}

DbResult<bool> Database::is_finalized_pegout(const PegoutId& id) const {
  return read(*env_, [&](const Txn& txn) -> DbResult<bool> {
    return SELVANE_TRY(txn.get(env_->trees().pids, pegout_key(id))).has_value();
  });
}

// A failed read is reported as 0, so an error here looks like an empty "pids" tree.
std::uint64_t Database::count_finalized_pegouts() const {
  auto count = read(*env_, [&](const Txn& txn) -> DbResult<std::uint64_t> {
    return SELVANE_TRY(txn.count(env_->trees().pids));
  });
  return count.has_value() ? *count : 0;
}

DbResult<void> Database::store_finalized_pegouts(std::span<const FinalizedPegout> pegouts) const {
  // An empty span returns before any transaction is opened.
  if (pegouts.empty()) return {};
  // Batches go through the Keep path; only the single-record path below replaces a stored record.
  if (pegouts.size() > 1) return apply_finalized_pegouts_transaction(pegouts);
  const std::uint64_t now = SELVANE_TRY(seconds_now());
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    // A lone record overwrites any stored one with the same id while keeping that id's original
    // finalization time.
    SELVANE_TRY(put_finalized(txn, trees, pegouts[0], now, IfStored::Replace));
    SELVANE_TRY(drop_finalized_from_pending(txn, trees, pegouts));
    return {};
  });
}

DbResult<void> Database::apply_finalized_pegouts_transaction(
    std::span<const FinalizedPegout> pegouts) const {
  // Timestamps are stored as given; unlike finalize_pegouts, missing ones are not stamped with
  // `now`.
  const std::uint64_t now = SELVANE_TRY(seconds_now());
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    // Among repeated ids the first record wins; ids already finalized are left untouched.
    SELVANE_TRY(as_transaction(insert_absent_finalized(txn, trees, pegouts, now)));
    SELVANE_TRY(drop_finalized_from_pending(txn, trees, pegouts));
    return {};
  });
}

DbResult<std::size_t> Database::finalize_pegouts(std::span<const FinalizedPegout> pegouts,
                                                 SystemTime now_time) const {
  const std::uint64_t now = SELVANE_TRY(seconds_since_epoch(now_time));
  // Copied so missing timestamps can be stamped without touching the caller's records.
  std::vector<FinalizedPegout> stamped(pegouts.begin(), pegouts.end());
  for (FinalizedPegout& pegout : stamped) {
    if (!pegout.timestamp) pegout.timestamp = now;
  }
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<std::size_t> {
    auto finalized = [&]() -> DbResult<std::size_t> {
      const std::size_t stored = SELVANE_TRY(insert_absent_finalized(txn, trees, stamped, now));
      SELVANE_TRY(drop_finalized_from_pending(txn, trees, stamped));
      return stored;
    }();
    return as_transaction(std::move(finalized));
  });
}

// Replaces all finalized records and their times with `pegouts`, each with `now` as its
// finalization time; pending requests are touched only to drop the given ids.
DbResult<void> Database::reset_finalized_pegouts(std::span<const FinalizedPegout> pegouts) const {
  const std::uint64_t now = SELVANE_TRY(seconds_now());
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    // Clearing both trees first means every given id is new, so all of them get `now` rather than
    // any earlier time.
    SELVANE_TRY(txn.clear(trees.pids));
    SELVANE_TRY(detail::clear_finalization_times(txn, trees));
    SELVANE_TRY(insert_absent_finalized(txn, trees, pegouts, now));
    SELVANE_TRY(drop_finalized_from_pending(txn, trees, pegouts));
    return {};
  });
}

DbResult<void> Database::clear_finalized_pegouts() const { return reset_finalized_pegouts({}); }

DbResult<void> Database::prune_finalized_pegouts() const {
  return prune_finalized_pegouts(std::chrono::system_clock::now());
}

DbResult<void> Database::prune_finalized_pegouts(SystemTime now_time) const {
  const std::uint64_t now = SELVANE_TRY(seconds_since_epoch(now_time));
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    // Counted from the finalization, not from the request's timestamp: a
    // request stamped 0 or long delayed would be pruned at once, and the
    // chain node could then deliver it as pending again.
    auto pruned = [&]() -> DbResult<void> { return prune_due(txn, trees, now); }();
    // The prune result passes through as_transaction before the write returns.
    return as_transaction(std::move(pruned));
  });
}

FinalizedPegoutsStream Database::finalized_pegouts_stream(std::uint64_t chunk_size) const {
  // A chunk size of 0 would divide by zero when the number of chunks is computed.
  if (chunk_size == 0) util::panic("finalized pegout stream needs a chunk size of at least 1");
  return FinalizedPegoutsStream(*this, chunk_size);
}

// Takes a Database by value and moves it into db_, so the stream carries its own handle.
FinalizedPegoutsStream::FinalizedPegoutsStream(Database db, std::uint64_t chunk_size)
    : db_(std::move(db)), chunk_size_(chunk_size) {}

std::optional<DbResult<FinalizedPegoutsChunk>> FinalizedPegoutsStream::next() {
  if (ended_) return std::nullopt;
  const auto& env = *db_.env();
  const MDB_dbi pids = env.trees().pids;
  // The count is taken once, on the first call, in its own read transaction; later changes to
  // "pids" do not alter the number of chunks.
  if (!started_) {
    started_ = true;
    count_ = db_.count_finalized_pegouts();
    // A rounded-up division: 10 records in chunks of 4 give 2 + 1 = 3 chunks, and 0 records give
    // 0, ending the stream on the first call.
    total_ = count_ / chunk_size_ + (count_ % chunk_size_ != 0 ? 1 : 0);
  }
  // Never more chunks than announced: ids finalized after the stream
  // started may be left to the next stream.
  if (chunk_index_ >= total_) {
    ended_ = true;
    return std::nullopt;
  }
  FinalizedPegoutsChunk chunk;
  // Capped by the count so a large chunk size does not reserve beyond the records known at start.
  chunk.pegouts.reserve(static_cast<std::size_t>(std::min(chunk_size_, count_)));
  // Each chunk is read in a fresh read transaction, so records added or pruned between calls can
  // appear or vanish mid-stream.
  auto read_chunk = read(env, [&](const Txn& txn) -> DbResult<void> {
    auto cursor = SELVANE_TRY(detail::Cursor::open(txn, pids));
    std::optional<ByteSpan> key;
    if (last_) {
      // Seeking lands on the first key not below the last one delivered; if that exact key still
      // exists it is skipped, and if it was pruned the next key is delivered.
      key = SELVANE_TRY(cursor.seek(*last_));
      if (key && std::equal(key->begin(), key->end(), last_->begin(), last_->end())) key = SELVANE_TRY(cursor.next());
    } else {
      key = SELVANE_TRY(cursor.first());
    }
    for (; key && chunk.pegouts.size() < chunk_size_; key = SELVANE_TRY(cursor.next())) {
      PegoutKey k{};
      // The key is copied into a fixed-size PegoutKey, cut short if longer and zero-padded if
      // shorter.
      std::memcpy(k.data(), key->data(), std::min(key->size(), k.size()));
      // last_ moves on before the value is read, so a key whose value is missing is still passed
      // over on the next call.
      last_ = k;
      const auto value = SELVANE_TRY(txn.get(pids, *key));
      if (!value) continue;
      auto pegout = decode_finalized_pegout(*value);
      // A record that fails to decode ends the stream with a DataCorruption error.
      if (!pegout) return DbError{db_error::DataCorruption{std::move(pegout).error()}};
      chunk.pegouts.push_back(std::move(*pegout));
    }
    return {};
  });
  if (!read_chunk) {
    ended_ = true;
    return DbResult<FinalizedPegoutsChunk>(std::move(read_chunk).error());
  }
  // Reaching the end of "pids" before the announced count, for example after pruning, ends the
  // stream without an error.
  if (chunk.pegouts.empty()) {
    ended_ = true;
    return std::nullopt;
  }
  // Indexes count only delivered chunks, starting at 0.
  chunk.chunk_index = chunk_index_++;
  chunk.total_chunks = total_;
  return DbResult<FinalizedPegoutsChunk>(std::move(chunk));
}

std::string FinalizedPegoutsChunk::debug(bool alt) const {
  return util::DebugStruct("FinalizedPegoutsChunk", alt)
      .field("pegouts", pegouts)
      .field("chunk_index", chunk_index)
      .field("total_chunks", total_chunks)
      .finish();
}

}  // namespace selvane::database
