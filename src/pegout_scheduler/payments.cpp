// Payments of the federation that this member did not track, learned from
// the finalized block. Round packages carry no sender signature, so nothing
// a package says makes a transaction the federation's: only what it spends
// does, an output the federation's key controls. What it paid follows from
// its outputs (script, and value against the request less the fee share
// every pegout output carries alike); a kept package only chooses between
// requests that an output pays alike.
#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "pegout_scheduler/detail/common.h"
#include "pegout_scheduler/detail/fee_split.h"
#include "wallet/coin_selection.h"

namespace selvane::pegout_scheduler {

using detail::hex;
using detail::log;

namespace {

// The block's transactions with the outpoints each spends, in block order.
std::vector<std::pair<Txid, std::vector<OutPoint>>> spenders_in_order(const IndexedBlock& entry) {
  std::vector<std::pair<Txid, std::vector<OutPoint>>> txs;
  for (const auto& [outpoint, txid] : entry.spends) {
    if (txs.empty() || txs.back().first != txid) txs.emplace_back(txid, std::vector<OutPoint>{});
    txs.back().second.push_back(outpoint);
  }
  return txs;
}

std::vector<OutPoint> spent_outpoints(const IndexedBlock& entry) {
  std::vector<OutPoint> spent;
  spent.reserve(entry.spends.size());
  for (const auto& [outpoint, txid] : entry.spends) spent.push_back(outpoint);
  return spent;
}

std::uint64_t sum_values(std::span<const bitcoin::TxOut> outputs) {
  std::uint64_t total = 0;
  for (const auto& out : outputs) {
    if (__builtin_add_overflow(total, out.value.to_sat(), &total)) util::panic("Amount addition error");
  }
  return total;
}

// The change of a payment of the federation, by the builder's own rule
// (the last output, when it pays the change script). Every other output pays
// a request.
std::optional<std::uint32_t> change_vout(std::span<const bitcoin::TxOut> outputs, const bitcoin::Script& change) {
  const auto index = wallet::change_output_index(outputs, change);
  if (!index) return std::nullopt;
  return static_cast<std::uint32_t>(*index);
}

const PegoutRequest* oldest_alike(std::span<const PegoutRequest> open, const PegoutRequest& paid,
                                  const std::set<util::PegoutId>& taken) {
  const PegoutRequest* alike = nullptr;
  for (const auto& request : open) {
    if (taken.contains(request.id) || request.spk != paid.spk || request.value != paid.value) continue;
    if (!alike || database::is_older(request, *alike)) alike = &request;
  }
  return alike;
}

}  // namespace

bool PegoutScheduler::is_tracked_change(const OutPoint& outpoint) const {
  auto it = tracked_txs_.find(outpoint.txid);
  if (it == tracked_txs_.end()) return false;
  const auto& change = it->second.change_idxs;
  return std::find(change.begin(), change.end(), std::uint64_t{outpoint.vout}) != change.end();
}

// The untracked transactions of the block that may be payments of the
// federation: those spending an outpoint known to be the federation's, and
// those a session package was kept for (they may spend a pegin this member
// has not met). Finalization needs their outputs and the outputs they spend.
util::Result<std::vector<PegoutScheduler::Candidate>, DbError> PegoutScheduler::payment_candidates(
    const IndexedBlock& entry) const {
  const std::set<OutPoint> stored = SELVANE_TRY(db_.stored_outpoints(spent_outpoints(entry)));
  std::set<OutPoint> earlier_change;
  std::vector<Candidate> candidates;
  for (const auto& [txid, inputs] : spenders_in_order(entry)) {
    if (tracked_txs_.contains(txid)) continue;
    const bool known = std::any_of(inputs.begin(), inputs.end(), [&](const OutPoint& o) {
      return stored.contains(o) || input_spenders_.contains(o) || is_tracked_change(o) || earlier_change.contains(o);
    });
    if (!known && !SELVANE_TRY(db_.get_session_tx(txid))) continue;
    candidates.push_back(Candidate{txid, known});
    for (const auto& [outpoint, output] : entry.federation_outputs)
      if (outpoint.txid == txid) earlier_change.insert(outpoint);
  }
  return candidates;
}

SyncResult<PegoutScheduler::SpendingTxs> PegoutScheduler::spending_txs(const bitcoind::BitcoindClient& client,
                                                                      const IndexedBlock& entry) {
  auto candidates = payment_candidates(entry);
  if (!candidates) return PegoutSchedulerSyncError(pegout_scheduler_sync_error::Db{std::move(candidates).error()});
  SpendingTxs spending;
  for (const auto& [candidate, known] : *candidates) {
    const Txid& txid = candidate;  // clang 14 cannot capture a structured binding
    auto tx = timed("get_raw_transaction", [&] { return client.get_spending_transaction(txid, entry.hash); });
    if (!tx && !known && !tx.error().is<bitcoind::client_error::Stopped>()) {
      // Only a package points at it, and packages are anyone's: what the
      // node cannot give is no payment of the federation, and never holds
      // up the synchronisation.
      log()->warn("Finalizing block {}: tx {} was handed as a session package but the node cannot give it ({}); "
                  "it is not taken as a payment",
                  hex(entry.hash), hex(txid), tx.error().display());
      continue;
    }
    if (!tx) {
      auto failed = fail_rpc("PegoutScheduler::sync_until: Error getting a transaction of a finalized block: ",
                             std::move(tx).error());
      return std::move(failed).error();
    }
    spending.emplace(txid, std::move(*tx));
  }
  return spending;
}

// The script of deposits for `address`: pay-to-taproot to its gateway key
// as it is (the gateway key is tweaked already); none without a public key
// package or when the key does not convert.
util::Result<std::optional<bitcoin::Script>, DbError> PegoutScheduler::gateway_spk(
    const util::EvmAddress& address) const {
  auto package = SELVANE_TRY(db_.get_public_key_package());
  if (!package) return std::optional<bitcoin::Script>();
  auto key = wallet::verifying_key_to_secp_pk(package->verifying_key, address);
  if (!key) return std::optional<bitcoin::Script>();
  return std::optional<bitcoin::Script>(bitcoin::Script::p2tr(key->x_only().first.serialize()));
}

// Whether an input spends an output at the change script, or at the gateway
// script of an EVM address the kept package names for it, checked or not:
// outputs only the federation's key can spend, whether or not this member
// has met them.
util::Result<bool, DbError> PegoutScheduler::spends_federation_script(const bitcoind::SpendingTransaction& tx,
                                                                     const std::optional<database::SessionTx>& kept,
                                                                     const bitcoin::Script& change) const {
  for (std::size_t i = 0; i < tx.prevouts.size(); ++i) {
    const bitcoin::Script& spent = tx.prevouts[i].script_pubkey;
    if (spent == change) return true;
    if (!kept) continue;
    // Owners that could not be checked when their package came are checked
    // here, against the output the block shows the input spending.
    for (const auto* owners : {&kept->inputs, &kept->unchecked}) {
      for (const auto& input : *owners) {
        if (input.vin != i) continue;
        auto gateway = SELVANE_TRY(gateway_spk(input.address));
        if (gateway && spent == *gateway) return true;
      }
    }
  }
  return false;
}

util::Result<std::vector<PegoutScheduler::UntrackedPayment>, DbError> PegoutScheduler::untracked_payments(
    const IndexedBlock& entry, const SpendingTxs& spending, const bitcoin::Script& change) const {
  const std::set<OutPoint> stored = SELVANE_TRY(db_.stored_outpoints(spent_outpoints(entry)));
  std::set<OutPoint> learned_change;
  auto federation_outpoint = [&](const OutPoint& o) {
    return stored.contains(o) || input_spenders_.contains(o) || is_tracked_change(o) || learned_change.contains(o);
  };

  std::vector<UntrackedPayment> payments;
  for (const auto& [txid, inputs] : spenders_in_order(entry)) {
    if (tracked_txs_.contains(txid)) continue;
    const bool known = std::any_of(inputs.begin(), inputs.end(), federation_outpoint);
    const auto found = spending.find(txid);
    if (found == spending.end()) {
      if (known)
        log()->error("Finalizing block {}: tx {} spends from the wallet but its outputs are unknown here; "
                     "what it pays is not learned",
                     hex(entry.hash), hex(txid));
      continue;
    }
    auto kept = SELVANE_TRY(db_.get_session_tx(txid));
    if (!known && !SELVANE_TRY(spends_federation_script(found->second, kept, change))) {
      if (kept)
        log()->warn("Finalizing block {}: tx {} was handed as a session package but spends nothing of the "
                    "federation; nothing is learned from it",
                    hex(entry.hash), hex(txid));
      continue;
    }
    const auto& outputs = found->second.transaction.outputs;
    if (const auto vout = change_vout(outputs, change)) learned_change.insert(OutPoint{txid, *vout});
    payments.push_back(UntrackedPayment{txid, inputs, found->second, std::move(kept)});
  }
  return payments;
}

// The requests an untracked payment may pay: the pending ones, and those of
// tracked transactions it conflicts with (shares an input with), none of
// them finalized in this block. A tracked transaction that does not
// conflict with it may still confirm: what that one pays is never given to
// another payment.
util::Result<std::vector<PegoutRequest>, DbError> PegoutScheduler::payable_requests(
    const UntrackedPayment& payment, const Settling& settling) const {
  std::vector<PegoutRequest> open;
  std::set<util::PegoutId> listed;
  for (const auto& r : settling.pending) {
    if (!settling.taken.contains(r.id) && listed.insert(r.id).second) open.push_back(r);
  }
  const std::set<OutPoint> inputs(payment.inputs.begin(), payment.inputs.end());
  for (const auto& [txid, record] : tracked_txs_) {
    const bool conflicts = std::any_of(record.tx.inputs.begin(), record.tx.inputs.end(),
                                       [&](const bitcoin::TxIn& in) { return inputs.contains(in.previous_output); });
    if (!conflicts) continue;
    for (const auto& r : record.pegout_requests) {
      if (settling.taken.contains(r.id) || !listed.insert(r.id).second) continue;
      if (!SELVANE_TRY(db_.is_finalized_pegout(r.id))) open.push_back(r);
    }
  }
  return open;
}

// Records the outputs of a tracked payment as settled, each with the id it
// paid, as a learned payment's are. An id finalized already (by another
// payment) gives its output to the oldest alike pending request, or keeps
// it unclaimed for one that arrives later.
util::Result<void, DbError> PegoutScheduler::settle_tracked_payment(const database::Tx& record,
                                                                    Settling& settling) const {
  const bool indexed = record.pegout_idxs.size() == record.pegout_requests.size();
  for (std::size_t k = 0; k < record.pegout_requests.size(); ++k) {
    const PegoutRequest& request = record.pegout_requests[k];
    if (!indexed || record.pegout_idxs[k] >= record.tx.outputs.size()) {
      // A record without its outputs: what it pays is all it tells.
      if (settling.taken.insert(request.id).second)
        settling.plan.finalized.push_back(database::FinalizedPegout{request.id, request.korvane_height, request.timestamp});
      continue;
    }
    const auto vout = static_cast<std::uint32_t>(record.pegout_idxs[k]);
    const OutPoint outpoint{record.txid, vout};
    const bitcoin::TxOut& output = record.tx.outputs[vout];
    if (SELVANE_TRY(db_.is_settled_output(outpoint))) continue;
    const std::uint64_t share = request.value >= output.value.to_sat() ? request.value - output.value.to_sat() : 0;
    database::SettledOutput settled{outpoint, output, share, false, false, std::nullopt};
    const PegoutRequest* paid = &request;
    if (settling.taken.contains(request.id) || SELVANE_TRY(db_.is_finalized_pegout(request.id))) {
      paid = oldest_alike(settling.pending, request, settling.taken);
      if (paid) {
        log()->warn("Confirmed tx {} output {} pays pegout {}, finalized already; it pays the alike pegout {}",
                    hex(record.txid), vout, request.id.display(), paid->id.display());
      } else {
        log()->warn("Confirmed tx {} output {} pays pegout {}, finalized already; kept until an alike request arrives",
                    hex(record.txid), vout, request.id.display());
      }
    }
    if (paid) {
      settling.taken.insert(paid->id);
      settling.plan.finalized.push_back(database::FinalizedPegout{paid->id, paid->korvane_height, paid->timestamp});
      settled.claimed = true;
      settled.paid = paid->id;
    }
    settling.plan.settled.push_back(std::move(settled));
  }
  log()->info("Storing {} finalized pegout IDs for confirmed tx {}", record.pegout_requests.size(), hex(record.txid));
  return {};
}

// Finalizes the request each output of the payment that is not change pays
// (see the file comment) and keeps those outputs, unclaimed where they pay
// none; its change becomes a UTXO. A payment settled before (a finalization
// repeated) is left as it is.
util::Result<void, DbError> PegoutScheduler::settle_untracked_payment(const IndexedBlock& entry,
                                                                     const UntrackedPayment& payment,
                                                                     const bitcoin::Script& change,
                                                                     Settling& settling) const {
  const bitcoin::Transaction& tx = payment.spending.transaction;
  const std::optional<std::uint32_t> change_out = change_vout(tx.outputs, change);
  const std::size_t paying = tx.outputs.size() - (change_out ? 1 : 0);
  if (paying > 0 && SELVANE_TRY(db_.is_settled_output(OutPoint{payment.txid, 0}))) {
    log()->info("Finalized tx {} was settled before; nothing to learn again", hex(payment.txid));
    return {};
  }
  if (change_out)
    settling.plan.utxos.push_back(SELVANE_TRY(change_utxo(OutPoint{payment.txid, *change_out}, tx.outputs[*change_out])));
  if (paying == 0) return {};

  const std::uint64_t in = sum_values(payment.spending.prevouts);
  const std::uint64_t out = sum_values(tx.outputs);
  // A valid transaction never spends more than its inputs.
  const std::uint64_t fee = in >= out ? in - out : 0;
  const std::vector<PegoutRequest> open = SELVANE_TRY(payable_requests(payment, settling));
  std::vector<std::pair<std::uint32_t, util::PegoutId>> named;
  if (payment.kept)
    for (const auto& p : payment.kept->pegouts) named.emplace_back(p.vout, p.id);
  const std::span<const bitcoin::TxOut> paying_outputs(tx.outputs.data(), paying);
  const detail::PaymentReading reading = detail::read_payment(paying_outputs, fee, open, named);

  std::size_t finalized = 0;
  for (std::uint32_t vout = 0; vout < paying; ++vout) {
    const bitcoin::TxOut& output = tx.outputs[vout];
    const OutPoint outpoint{payment.txid, vout};
    for (const auto& [named_vout, id] : named) {
      if (named_vout == vout && (!reading.paid[vout] || open[*reading.paid[vout]].id != id))
        log()->warn("Finalized tx {} output {} is named for pegout {}, which it does not pay", hex(payment.txid), vout,
                    id.display());
    }
    if (!reading.paid[vout]) {
      log()->info("Finalized tx {} output {} pays no request known here; kept until its request arrives",
                  hex(payment.txid), vout);
      settling.plan.settled.push_back(
          database::SettledOutput{outpoint, output, reading.share[vout], reading.one_more[vout], false, std::nullopt});
      continue;
    }
    const PegoutRequest& paid = open[*reading.paid[vout]];
    settling.taken.insert(paid.id);
    settling.plan.finalized.push_back(database::FinalizedPegout{paid.id, paid.korvane_height, paid.timestamp});
    settling.plan.settled.push_back(
        database::SettledOutput{outpoint, output, reading.share[vout], false, true, paid.id});
    ++finalized;
  }
  log()->info("Storing {} finalized pegout IDs for tx {} of block {}, a payment this member did not track", finalized,
              hex(payment.txid), hex(entry.hash));
  return {};
}

}  // namespace selvane::pegout_scheduler
