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

// The tracked transactions that can never confirm once the block is final,
// with the requests of theirs that nothing else pays: both go into the
// block's store transaction.
util::Result<std::vector<Txid>, DbError> PegoutScheduler::untrack_conflict_losers(
    const IndexedBlock& entry, const std::set<Txid>& in_block, const std::set<OutPoint>& spent_by_block,
    Settling& settling) const {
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
  std::set<util::PegoutId> restored_ids;
  for (const auto& txid : losers) {
    auto unpaid = SELVANE_TRY(unpaid_requests(tracked_txs_.at(txid), leaving));
    std::erase_if(unpaid, [&](const PegoutRequest& r) { return settling.taken.contains(r.id); });
    log()->info("Untracking tx {}: it conflicts with finalized block {}; {} of its pegouts pending again", hex(txid),
                hex(entry.hash), unpaid.size());
    for (auto& r : unpaid) {
      if (restored_ids.insert(r.id).second) settling.plan.restored.push_back(std::move(r));
    }
  }
  const std::vector<Txid> untracked(losers.begin(), losers.end());
  settling.plan.untracked.insert(settling.plan.untracked.end(), untracked.begin(), untracked.end());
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
  const std::optional<bitcoin::Script> change_script =
      change && *change ? **change : std::optional<bitcoin::Script>();

  std::vector<UntrackedPayment> untracked;
  if (change_script) untracked = SELVANE_TRY(untracked_payments(entry, spending, *change_script));

  // Everything below is written in one store transaction, with the block
  // as the tip: a failure or a kill leaves the block wholly finalized or
  // not at all, and a restart resumes after the last block finalized.
  Settling settling;
  settling.plan.block = entry.hash;
  // An output pays only a request of its own script: the pending requests
  // read are those of the scripts the block's payments pay, through their
  // index, never the whole list (which anyone may grow with requests).
  std::vector<bitcoin::Bytes> paid_scripts;
  for (const auto& txid : relevant) {
    if (auto it = tracked_txs_.find(txid); it != tracked_txs_.end())
      for (const auto& output : it->second.tx.outputs) paid_scripts.push_back(output.script_pubkey.bytes());
  }
  for (const auto& payment : untracked)
    for (const auto& output : payment.spending.transaction.outputs) paid_scripts.push_back(output.script_pubkey.bytes());
  settling.pending = SELVANE_TRY(db_.get_pending_pegouts_paying(paid_scripts));

  // Every wallet outpoint the block spends is spent for good, whoever
  // spent it.
  std::set<OutPoint> finalized_inputs(entry.relevant_inputs.begin(), entry.relevant_inputs.end());
  finalized_inputs.insert(spent_from_wallet.begin(), spent_from_wallet.end());
  for (const auto& txid : relevant) {
    auto it = tracked_txs_.find(txid);
    if (it == tracked_txs_.end()) {
      log()->warn("Txid {} marked as relevant in finalized block {}, but not found in tracked txs.", hex(txid),
                  hex(entry.hash));
      continue;
    }
    const database::Tx& record = it->second;
    if (change_script) {
      for (std::uint64_t idx : record.change_idxs) {
        if (idx >= record.tx.outputs.size()) util::panic("change index beyond the transaction's outputs");
        const auto& output = record.tx.outputs[idx];
        if (output.script_pubkey != *change_script) {
          log()->warn("Finalizing block {}: Change output in tx {} being tracked is not the expected p2tr: {} != {}",
                      hex(entry.hash), hex(txid), output.script_pubkey.debug(), change_script->debug());
          continue;
        }
        settling.plan.utxos.push_back(
            SELVANE_TRY(change_utxo(OutPoint{txid, static_cast<std::uint32_t>(idx)}, output)));
      }
    } else {
      const std::string why = *change ? std::string("no public key package stored") : change->error().debug();
      log()->error("Finalizing block {}: Could not get expected change SPK to verify change outputs for tx {}. Error: {}",
                   hex(entry.hash), hex(txid), why);
    }
    for (const auto& input : record.tx.inputs) finalized_inputs.insert(input.previous_output);
    SELVANE_TRY(settle_tracked_payment(record, settling));
    settling.plan.untracked.push_back(txid);
  }

  for (const auto& payment : untracked) {
    log()->info("PegoutScheduler::finalize_block: tx {} of block {} pays from the wallet without being tracked here",
                hex(payment.txid), hex(entry.hash));
    finalized_inputs.insert(payment.inputs.begin(), payment.inputs.end());
    SELVANE_TRY(settle_untracked_payment(entry, payment, *change_script, settling));
  }

  log()->info("PegoutScheduler::finalize_block: Processing finalized inputs: {}", outpoint_set_text(finalized_inputs));
  settling.plan.spent.assign(finalized_inputs.begin(), finalized_inputs.end());
  const auto losers = SELVANE_TRY(untrack_conflict_losers(entry, in_block, finalized_inputs, settling));
  settling.plan.dropped_hints = relevant;
  for (const auto& payment : untracked) settling.plan.dropped_hints.push_back(payment.txid);

  const std::size_t newly_finalized =
      SELVANE_TRY(db_.finalize_block(settling.plan, std::chrono::system_clock::now()));
  SELVANE_TRY(db_.flush());
  log()->debug("PegoutScheduler::finalize_block: {} pegout ids newly finalized", newly_finalized);
  // Only a finalization that went through drops its transactions, so that a
  // failed one can be repeated whole.
  for (const auto& txid : relevant) forget(txid);
  for (const auto& txid : losers) forget(txid);
  last_finalized_ = entry.hash;
  refresh_finalized_gauge();
  refresh_pending_gauge();
  // The block is final whatever the gauges can show.
  if (auto utxos = db_.get_all_utxos()) {
    std::uint64_t total = 0;
    bool overflow = false;
    for (const auto& u : *utxos) overflow |= __builtin_add_overflow(total, u.output.value.to_sat(), &total);
    if (!overflow) SelvaneMetrics::set_pegout_utxos(metrics_, network_, self_id_, utxos->size(), total);
  }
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
