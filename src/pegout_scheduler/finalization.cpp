// Finalization: a block that leaves the window turns the change of its
// payments of the federation into UTXOs, records what they paid as
// finalized and forgets every tracked transaction it conflicts with.
#include <algorithm>
#include <map>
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
  losers = with_descendants(std::move(losers), in_block);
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

// `forgotten` with every tracked transaction that spends an output of one
// of them, however deep: those outputs will never exist, so a transaction
// spending them can never confirm, and no block will ever spend its inputs.
std::set<Txid> PegoutScheduler::with_descendants(std::set<Txid> forgotten, const std::set<Txid>& in_block) const {
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [txid, record] : tracked_txs_) {
      if (forgotten.contains(txid) || in_block.contains(txid)) continue;
      const bool child = std::any_of(record.tx.inputs.begin(), record.tx.inputs.end(), [&](const bitcoin::TxIn& in) {
        return forgotten.contains(in.previous_output.txid);
      });
      if (!child) continue;
      log()->info("Untracking tx {}: it spends an output of a transaction that can never confirm", hex(txid));
      forgotten.insert(txid);
      grew = true;
    }
  }
  return forgotten;
}

void PegoutScheduler::forget_spends(const database::Tx& record) {
  for (const auto& input : record.tx.inputs) {
    auto spenders = input_spenders_.find(input.previous_output);
    if (spenders == input_spenders_.end()) continue;
    std::erase(spenders->second, record.txid);
    if (spenders->second.empty()) input_spenders_.erase(spenders);
  }
}


util::Result<database::Utxo, DbError> PegoutScheduler::change_utxo(const OutPoint& outpoint,
                                                                   const bitcoin::TxOut& output) const {
  std::uint32_t version = 0;
  if (auto stored = db_.get_utxo(outpoint); stored && stored->has_value()) version = (*stored)->version;
  return database::Utxo{outpoint, output, std::nullopt, version};
}

util::Result<void, DbError> PegoutScheduler::finalize_block(const IndexedBlock& entry, const SpendingTxs& spending) {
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

  // The change script matters only for transactions of the federation,
  // which cannot exist before a group key does; it is read only when there
  // may be some.
  std::optional<util::Result<std::optional<bitcoin::Script>, StoredKeyError>> change;
  if (!relevant.empty() || !spending.empty()) {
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

  std::vector<UntrackedPayment> untracked;
  if (change && *change && **change) untracked = SELVANE_TRY(untracked_payments(entry, spending, ***change));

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
        utxos.push_back(SELVANE_TRY(change_utxo(OutPoint{txid, static_cast<std::uint32_t>(idx)}, output)));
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

  for (const auto& payment : untracked) {
    log()->info("PegoutScheduler::finalize_block: tx {} of block {} pays from the wallet without being tracked here",
                hex(payment.txid), hex(entry.hash));
    std::vector<database::Utxo> utxos;
    const auto& outputs = payment.spending.transaction.outputs;
    for (std::uint32_t vout = 0; vout < outputs.size(); ++vout) {
      if (outputs[vout].script_pubkey == ***change)
        utxos.push_back(SELVANE_TRY(change_utxo(OutPoint{payment.txid, vout}, outputs[vout])));
    }
    SELVANE_TRY(db_.store_utxos(utxos));
    SELVANE_TRY(db_.flush());
    finalized_inputs.insert(payment.inputs.begin(), payment.inputs.end());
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
  // Before the conflicts below: a tracked rival of an untracked payment
  // must not give back to pending what that payment paid.
  std::set<util::PegoutId> taken;
  for (const auto& payment : untracked)
    newly_finalized += SELVANE_TRY(settle_untracked_payment(entry, payment, ***change, taken));
  std::vector<Txid> settled = relevant;
  for (const auto& payment : untracked) settled.push_back(payment.txid);
  SELVANE_TRY(db_.drop_session_txs(settled));
  SELVANE_TRY(db_.prune_finalized_pegouts());
  SELVANE_TRY(db_.flush());
  log()->debug("PegoutScheduler::finalize_block: {} pegout ids newly finalized", newly_finalized);
  refresh_finalized_gauge();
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
