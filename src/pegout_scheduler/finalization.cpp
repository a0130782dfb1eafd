// Finalization: a block that leaves the window turns its tracked
// transactions' change into UTXOs, records their pegouts as finalized and
// forgets every tracked transaction it conflicts with.
#include <set>

#include "pegout_scheduler/detail/common.h"

namespace selvane::pegout_scheduler {

using detail::hex;
using detail::log;
using detail::outpoint_set_text;
using telemetry::SelvaneMetrics;

util::Result<std::vector<Txid>, DbError> PegoutScheduler::untrack_conflict_losers(
    const IndexedBlock& entry, const std::set<Txid>& in_block, const std::set<OutPoint>& spent_by_block) {
  std::set<Txid> losers;
  for (const auto& outpoint : spent_by_block) {
    auto spenders = input_spenders_.find(outpoint);
    if (spenders == input_spenders_.end()) continue;
    for (const auto& txid : spenders->second) {
      if (!in_block.contains(txid) && tracked_txs_.contains(txid)) losers.insert(txid);
    }
  }
  if (losers.empty()) return std::vector<Txid>{};
  std::set<Txid> leaving = losers;
  leaving.insert(in_block.begin(), in_block.end());
  std::vector<PegoutRequest> restored;
  std::set<util::PegoutId> restored_ids;
  for (const auto& txid : losers) {
    auto unpaid = SELVANE_TRY(unpaid_requests(tracked_txs_.at(txid), leaving));
    log()->info("Untracking tx {}: it conflicts with finalized block {}; {} of its pegouts pending again", hex(txid),
                hex(entry.hash), unpaid.size());
    for (auto& r : unpaid) {
      if (restored_ids.insert(r.id).second) restored.push_back(std::move(r));
    }
  }
  const std::vector<Txid> untracked(losers.begin(), losers.end());
  SELVANE_TRY(db_.untrack_txs_and_restore_pegouts(untracked, restored));
  return untracked;
}

void PegoutScheduler::forget_spends(const database::Tx& record) {
  for (const auto& input : record.tx.inputs) {
    auto spenders = input_spenders_.find(input.previous_output);
    if (spenders == input_spenders_.end()) continue;
    std::erase(spenders->second, record.txid);
    if (spenders->second.empty()) input_spenders_.erase(spenders);
  }
}


util::Result<void, DbError> PegoutScheduler::finalize_block(const IndexedBlock& entry) {
  log()->info("PegoutScheduler::finalize_block: Finalizing block {}", hex(entry.hash));
  // The block's transactions as its own spends show them: those tracked
  // when it was connected, then those tracked since (a member may track a
  // transaction only after meeting the block that holds it).
  const auto spent_from_wallet = SELVANE_TRY(wallet_spends(entry));
  std::vector<Txid> relevant = entry.relevant_txs;
  std::set<Txid> in_block(relevant.begin(), relevant.end());
  for (const auto& [outpoint, txid] : entry.spends) {
    if (in_block.insert(txid).second && tracked_txs_.contains(txid)) {
      log()->info("PegoutScheduler::finalize_block: tx {} of block {} was tracked after the block was connected",
                  hex(txid), hex(entry.hash));
      relevant.push_back(txid);
    }
  }

  // The change script matters only for tracked transactions, which cannot
  // exist before a group key does; it is read only when there are some.
  std::optional<util::Result<std::optional<bitcoin::Script>, StoredKeyError>> change;
  if (!relevant.empty()) {
    change = change_spk();
    if (*change) {
      log()->info("PegoutScheduler::finalize_block: Expected change SPK result: Ok({})",
                  **change ? (***change).debug() : std::string("None"));
    } else {
      log()->info("PegoutScheduler::finalize_block: Expected change SPK result: Err({})", change->error().debug());
      // A store failure is retried with the whole finalization rather than
      // leaving change outputs out of the UTXO set.
      if (const auto* db = change->error().get<stored_key_error::Db>()) return db->value;
    }
  }

  // Every wallet outpoint the block spends is spent for good, whoever
  // spent it.
  std::set<OutPoint> finalized_inputs(entry.relevant_inputs.begin(), entry.relevant_inputs.end());
  finalized_inputs.insert(spent_from_wallet.begin(), spent_from_wallet.end());
  for (const auto& txid : relevant) {
    auto it = tracked_txs_.find(txid);
    if (it == tracked_txs_.end()) continue;  // reported below
    const database::Tx& record = it->second;
    std::vector<database::Utxo> utxos;
    if (*change && **change) {
      const bitcoin::Script& expected = ***change;
      for (std::uint64_t idx : record.change_idxs) {
        if (idx >= record.tx.outputs.size()) util::panic("change index beyond the transaction's outputs");
        const auto& output = record.tx.outputs[idx];
        if (output.script_pubkey != expected) {
          log()->warn("Finalizing block {}: Change output in tx {} being tracked is not the expected p2tr: {} != {}",
                      hex(entry.hash), hex(txid), output.script_pubkey.debug(), expected.debug());
          continue;
        }
        const OutPoint outpoint{txid, static_cast<std::uint32_t>(idx)};
        std::uint32_t version = 0;
        if (auto stored = db_.get_utxo(outpoint); stored && stored->has_value()) version = (*stored)->version;
        utxos.push_back(database::Utxo{outpoint, output, std::nullopt, version});
      }
    } else {
      const std::string why = *change ? std::string("no public key package stored") : change->error().debug();
      log()->error("Finalizing block {}: Could not get expected change SPK to verify change outputs for tx {}. Error: {}",
                   hex(entry.hash), hex(txid), why);
    }
    SELVANE_TRY(db_.store_utxos(utxos));
    SELVANE_TRY(db_.flush());
    for (const auto& input : record.tx.inputs) finalized_inputs.insert(input.previous_output);
  }

  log()->info("PegoutScheduler::finalize_block: Processing finalized inputs: {}", outpoint_set_text(finalized_inputs));
  if (!finalized_inputs.empty()) {
    const std::vector<OutPoint> spent(finalized_inputs.begin(), finalized_inputs.end());
    SELVANE_TRY(db_.remove_utxos(spent));
    SELVANE_TRY(db_.flush());
  }

  std::size_t newly_finalized = 0;
  for (const auto& txid : relevant) {
    auto it = tracked_txs_.find(txid);
    if (it == tracked_txs_.end()) {
      log()->warn("Txid {} marked as relevant in finalized block {}, but not found in tracked txs.", hex(txid),
                  hex(entry.hash));
    } else if (it->second.pegout_requests.empty()) {
      log()->info("Confirmed tx {} had no associated pegout requests to finalize.", hex(txid));
    } else {
      const auto& requests = it->second.pegout_requests;
      std::vector<database::FinalizedPegout> finalized;
      finalized.reserve(requests.size());
      for (const auto& r : requests) finalized.push_back(database::FinalizedPegout{r.id, r.korvane_height, r.timestamp});
      log()->info("Storing {} finalized pegout IDs for confirmed tx {}", finalized.size(), hex(txid));
      // Recorded and taken out of pending at once: a released transaction
      // mined after all had its pegouts pending again.
      // A finalization repeated after a failure or a restart stores
      // nothing new and counts nothing.
      newly_finalized += SELVANE_TRY(db_.finalize_pegouts(finalized, std::chrono::system_clock::now()));
      SELVANE_TRY(db_.flush());
    }
    SELVANE_TRY(db_.remove_tracked_tx(txid));
  }
  SELVANE_TRY(db_.prune_finalized_pegouts());
  SELVANE_TRY(db_.flush());
  SelvaneMetrics::add_finalized_pegout_ids(metrics_, network_, self_id_, static_cast<std::int64_t>(newly_finalized));
  const auto losers = SELVANE_TRY(untrack_conflict_losers(entry, in_block, finalized_inputs));
  refresh_pending_gauge();

  auto utxos = SELVANE_TRY(db_.get_all_utxos());
  std::uint64_t total = 0;
  for (const auto& u : utxos) {
    if (__builtin_add_overflow(total, u.output.value.to_sat(), &total)) util::panic("Amount addition error");
  }
  SelvaneMetrics::set_pegout_utxos(metrics_, network_, self_id_, utxos.size(), total);

  SELVANE_TRY(db_.flush());
  // Only a finalization that went through drops its transactions, so that a
  // failed one can be repeated whole.
  for (const auto& txid : relevant) forget(txid);
  for (const auto& txid : losers) forget(txid);
  last_finalized_ = entry.hash;
  return {};
}


// The outpoints the block spends that are wallet UTXOs or spent by a
// tracked transaction now.
util::Result<std::vector<OutPoint>, DbError> PegoutScheduler::wallet_spends(const IndexedBlock& entry) const {
  std::vector<OutPoint> spent;
  spent.reserve(entry.spends.size());
  for (const auto& [outpoint, txid] : entry.spends) spent.push_back(outpoint);
  const auto stored = SELVANE_TRY(db_.stored_outpoints(spent));
  std::vector<OutPoint> ours;
  for (const auto& outpoint : spent) {
    if (stored.contains(outpoint) || input_spenders_.contains(outpoint)) ours.push_back(outpoint);
  }
  return ours;
}

}  // namespace selvane::pegout_scheduler
