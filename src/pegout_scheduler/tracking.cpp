// Tracked transactions: what a member records of a signed transaction, and
// how tracking ends without a payment.
#include <algorithm>
#include <set>

#include "pegout_scheduler/detail/common.h"
#include "wallet/validation.h"

namespace selvane::pegout_scheduler {

using detail::hex;
using detail::log;
using detail::debug_list;
using telemetry::SelvaneMetrics;

// ---- tracked transactions -----------------------------------------------------------

util::Result<database::Tx, AddTxError> PegoutScheduler::add_tx(const bitcoin::Transaction& tx,
                                                               std::vector<PegoutRequest> requests,
                                                               SystemTime created) {
  // Builds the record and indexes it in memory only. Unlike track_tx, this function calls no db_
  // method and does not refresh the pending gauge.
  database::Tx record = SELVANE_TRY(tracked_record(tx, std::move(requests), created));
  // Copied because the record is moved into index_tx on the next line.
  const Txid txid = record.txid;
  index_tx(std::move(record));
  auto it = tracked_txs_.find(txid);
  // Returns the indexed copy. The panic fires only if index_tx did not file the record under its
  // own txid.
  if (it == tracked_txs_.end()) util::panic("just put it in");
  return it->second;
}

// Scans every tracked record and returns a copy of the first request with this id. The scan order
// is the iteration order of tracked_txs_.
std::optional<PegoutRequest> PegoutScheduler::tracked_request(const util::PegoutId& id) const {
  for (const auto& [txid, record] : tracked_txs_) {
    for (const auto& request : record.pegout_requests) {
      if (request.id == id) return request;
    }
  }
  return std::nullopt;
}

// A pegout of `paid` that another tracked transaction pays while sharing
// no input with `tx`: both could confirm. Checked again here, under the
// scheduler lock, because a transaction tracked since the PSBT was checked
// may pay the same pegout.
std::optional<util::PegoutId> PegoutScheduler::unconflicted_pegout(const bitcoin::Transaction& tx,
                                                                   std::span<const util::PegoutId> paid) const {
  const Txid txid = tx.txid();
  std::set<OutPoint> spent;
  for (const auto& input : tx.inputs) spent.insert(input.previous_output);
  const std::set<util::PegoutId> paying(paid.begin(), paid.end());
  for (const auto& [other_txid, record] : tracked_txs_) {
    // Skipping the transaction's own txid keeps a transaction being tracked again from being
    // compared with its earlier record.
    if (other_txid == txid) continue;
    // The first other record that yields a pegout ends the scan. That pegout is the one reported.
    if (auto twice = wallet::paid_without_conflict(record, spent, paying)) return twice;
  }
  return std::nullopt;
}

util::Result<std::optional<database::Tx>, TrackTxError> PegoutScheduler::track_tx(
    const bitcoin::Transaction& tx, std::span<const util::PegoutId> paid, SystemTime created,
    UnknownPegouts unknown) {
  const Txid txid = tx.txid();
  // Only Refuse mode checks for a double payment. The other mode tracks the transaction
  // regardless.
  if (unknown == UnknownPegouts::Refuse) {
    if (auto twice = unconflicted_pegout(tx, paid)) {
      AddTxError e = add_tx_error::NoConflictingInput{*twice};
      log()->error("PegoutScheduler::add_tx: not tracking txid={}: {}", hex(txid), e.display());
      return TrackTxError{track_tx_error::AddTx{std::move(e)}};
    }
  }
  // Read before the store transaction, which must not read the store again.
  const ChangeScript change = expected_change();
  const auto known = tracked_txs_.find(txid);
  // Null for a transaction tracked for the first time. Otherwise it points at the current record,
  // read before the store call runs build.
  const database::Tx* already = known == tracked_txs_.end() ? nullptr : &known->second;

  // build returns nothing both when it refuses and when it quietly declines. This value tells the
  // two apart once the store call returns.
  std::optional<TrackTxError> refused;
  // build treats pending[i] as the store's pending request for paid[i], or empty when the store
  // has none.
  auto build = [&](std::span<const std::optional<PegoutRequest>> pending) -> std::optional<database::Tx> {
    std::vector<PegoutRequest> requests;
    std::set<util::PegoutId> listed;
    // Tracking again starts from the requests the earlier record already carried, and lists their
    // ids so they are not added twice.
    if (already) {
      requests = already->pegout_requests;
      for (const auto& r : requests) listed.insert(r.id);
    }
    for (std::size_t i = 0; i < paid.size(); ++i) {
      // Duplicate ids are added once. For example, paid = {A, A}, or A already on the record, adds
      // A at most once.
      if (!listed.insert(paid[i]).second) continue;
      // A pending request is preferred. If there is none, a copy of the request carried by any
      // tracked record is used.
      std::optional<PegoutRequest> request = pending[i] ? pending[i] : tracked_request(paid[i]);
      if (request) {
        requests.push_back(std::move(*request));
        continue;
      }
      AddTxError e = add_tx_error::UnknownPegout{paid[i]};
      // Refuse stops the whole build at the first unknown id. The other mode logs the id and
      // carries on without it.
      if (unknown == UnknownPegouts::Refuse) {
        log()->error("PegoutScheduler::add_tx: not tracking txid={}: {}", hex(txid), e.display());
        refused = TrackTxError{track_tx_error::AddTx{std::move(e)}};
        return std::nullopt;
      }
      log()->warn("PegoutScheduler::add_tx: txid={}: {}; tracked without it", hex(txid), e.display());
    }
    // A new transaction whose paid ids were all unknown is not tracked. One with an empty paid
    // list is still tracked, and a transaction being tracked again always proceeds.
    if (!already && requests.empty() && !paid.empty()) {
      log()->info("PegoutScheduler::add_tx: not tracking txid={}: none of its pegouts is pending or tracked",
                  hex(txid));
      return std::nullopt;
    }
    // A released transaction tracked again starts over: its age decides
    // when the mempool check asks about it next.
    const bool keeps_age = already && !released_.contains(txid);
    // Passes the change script read before the store call, so tracked_record does not reach
    // expected_change inside it.
    auto record = tracked_record(tx, std::move(requests), keeps_age ? already->created : created, change);
    if (!record) {
      // Only a missing pegout output fails here. The error is held in refused, and build returns
      // nothing.
      refused = TrackTxError{track_tx_error::AddTx{std::move(record).error()}};
      return std::nullopt;
    }
    return std::move(*record);
  };
  // The store first: memory never tracks what a restart would forget.
  auto stored = db_.track_tx_paying(paid, build);
  // A store error wins over any refusal recorded by build.
  if (!stored) return TrackTxError{track_tx_error::Db{std::move(stored).error()}};
  if (refused) return std::move(*refused);
  // An empty optional means success without tracking.
  if (!*stored) return std::optional<database::Tx>{};
  // Memory is indexed only after the store has returned the record.
  index_tx(**stored);
  refresh_pending_gauge();
  return std::move(*stored);
}

util::Result<database::Tx, AddTxError> PegoutScheduler::tracked_record(const bitcoin::Transaction& tx,
                                                                       std::vector<PegoutRequest> requests,
                                                                       SystemTime created) const {
  return tracked_record(tx, std::move(requests), created, expected_change());
}

// A missing key becomes text instead of an immediate panic. tracked_record panics only when some
// non-pegout output actually has to be compared, so a transaction whose outputs all pay pegouts
// tracks without a change key.
PegoutScheduler::ChangeScript PegoutScheduler::expected_change() const {
  auto spk = change_spk();
  if (!spk) return {std::nullopt, "change spk should exist: " + spk.error().debug()};
  if (!spk->has_value()) return {std::nullopt, "pk key package should exist"};
  return {std::move(**spk), {}};
}

util::Result<database::Tx, AddTxError> PegoutScheduler::tracked_record(
    const bitcoin::Transaction& tx, std::vector<PegoutRequest> requests, SystemTime created,
    const ChangeScript& change) const {
  log()->info("PegoutScheduler::add_tx: tx output length: {}, pegouts length: {}", tx.outputs.size(),
              requests.size());
  const Txid txid = tx.txid();
  // Parallel to requests: pegout_idxs[k] is the output index paying requests[k].
  std::vector<std::uint64_t> pegout_idxs;
  for (const auto& request : requests) {
    // The first output with the request's script; two requests with one
    // script share it (the record only reports the index).
    auto paying = std::find_if(tx.outputs.begin(), tx.outputs.end(),
                               [&](const bitcoin::TxOut& out) { return out.script_pubkey.bytes() == request.spk; });
    if (paying == tx.outputs.end()) {
      AddTxError e = add_tx_error::MissingPegoutOutput{request.id};
      log()->error("PegoutScheduler::add_tx: not tracking txid={}: {}", hex(txid), e.display());
      return e;
    }
    // The iterator distance is the output index. A match at the third output gives 2.
    pegout_idxs.push_back(static_cast<std::uint64_t>(paying - tx.outputs.begin()));
  }

  std::vector<std::uint64_t> change_idxs;
  // Each output that pays no pegout is compared with the change script. A mismatch is logged but
  // not refused, and it is left out of change_idxs.
  for (std::uint64_t idx = 0; idx < tx.outputs.size(); ++idx) {
    if (std::find(pegout_idxs.begin(), pegout_idxs.end(), idx) != pegout_idxs.end()) continue;
    if (!change.script) util::panic(change.missing);
    const auto& script = tx.outputs[idx].script_pubkey;
    if (script == *change.script) {
      change_idxs.push_back(idx);
    } else {
      log()->warn("PegoutScheduler::add_tx: Change output spk in tx {} is not correct: {}", hex(txid), script.debug());
    }
  }
  log()->info("PegoutScheduler::add_tx: Tracking txid={}, pegout_idxs={}, change_idxs={}", hex(txid),
              debug_list(pegout_idxs), debug_list(change_idxs));
  return database::Tx{txid, tx, std::move(pegout_idxs), std::move(requests), std::move(change_idxs), created};
}

util::Result<void, DbError> PegoutScheduler::un_track_tx(const Txid& txid) {
  auto it = tracked_txs_.find(txid);
  // Calling this for an untracked txid is a logic error and panics.
  if (it == tracked_txs_.end()) util::panic("relevant tx should exist");
  log()->info("PegoutScheduler::un_track_tx: Untracking txid={}", hex(txid));
  // The store first: a failure leaves the transaction tracked in both.
  SELVANE_TRY(db_.remove_tracked_tx(txid));
  // Drops the spender index entries for each of the record's inputs before the record itself is
  // erased.
  for (const auto& input : it->second.tx.inputs) input_spenders_.erase(input.previous_output);
  tracked_txs_.erase(it);
  // Clears the released flag, so a later track_tx treats the txid as new.
  released_.erase(txid);
  return {};
}

// Writes the record's requests back to the store as pending. One request uses the single-request
// call and several use the batch call. With none, nothing is written, but the gauge is still
// refreshed.
util::Result<void, DbError> PegoutScheduler::restore_pending_pegouts(const database::Tx& record) {
  if (record.pegout_requests.size() == 1) {
    SELVANE_TRY(db_.store_pegout_request(record.pegout_requests.front()));
  } else if (record.pegout_requests.size() > 1) {
    SELVANE_TRY(db_.store_pegout_requests(record.pegout_requests));
  }
  refresh_pending_gauge();
  return {};
}

void PegoutScheduler::refresh_pending_gauge() const {
  if (!metrics_) return;
  // When the count fails, the gauge keeps its previous value.
  if (auto pending = db_.count_pending_pegouts())
    SelvaneMetrics::set_pending_pegouts(metrics_, network_, self_id_, static_cast<std::int64_t>(*pending));
}

void PegoutScheduler::refresh_finalized_gauge() const {
  // Without metrics both gauges are left untouched.
  if (!metrics_) return;
  SelvaneMetrics::set_finalized_pegout_ids(metrics_, network_, self_id_,
                                           static_cast<std::int64_t>(db_.count_finalized_pegouts()));
}

// Memory only, with no store call. An untracked txid is a no-op here, where un_track_tx would
// panic.
void PegoutScheduler::forget(const Txid& txid) {
  auto it = tracked_txs_.find(txid);
  if (it == tracked_txs_.end()) return;
  forget_spends(it->second);
  tracked_txs_.erase(it);
  released_.erase(txid);
}

// The requests of `record` that nothing pays any more: neither pending, nor
// finalized, nor paid by a tracked transaction that is not released and not
// in `leaving`.
util::Result<std::vector<PegoutRequest>, DbError> PegoutScheduler::unpaid_requests(
    const database::Tx& record, const std::set<Txid>& leaving) const {
  // A request counts as paid when the store lists it as pending, a live record outside `leaving`
  // carries it, or it is finalized. For example, say the record pays A and B, A is pending, and B
  // is on another live record. The result is empty. If B's other record is in `leaving`, B is
  // returned unless it is finalized.
  std::set<util::PegoutId> pending;
  for (const auto& r : SELVANE_TRY(db_.get_pending_pegouts())) pending.insert(r.id);
  std::set<util::PegoutId> paid_elsewhere;
  for (const auto& [txid, other] : tracked_txs_) {
    if (txid == record.txid || released_.contains(txid) || leaving.contains(txid)) continue;
    for (const auto& r : other.pegout_requests) paid_elsewhere.insert(r.id);
  }
  std::vector<PegoutRequest> unpaid;
  for (const auto& request : record.pegout_requests) {
    if (pending.contains(request.id) || paid_elsewhere.contains(request.id)) continue;
    // The finalized check is a store read per request, so it runs last, only for requests not
    // already ruled out.
    if (SELVANE_TRY(db_.is_finalized_pegout(request.id))) continue;
    unpaid.push_back(request);
  }
  return unpaid;
}


}  // namespace selvane::pegout_scheduler
