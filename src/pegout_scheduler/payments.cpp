// Payments of the federation that this member did not track, learned from
// the finalized block. Round packages carry no sender signature, so nothing
// a package says makes a transaction the federation's: only what it spends
// does, an output the federation's key controls. What it paid follows from
// its outputs (script, and value against the request less its fee share);
// a kept package only chooses between requests that an output pays alike.
#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "pegout_scheduler/detail/common.h"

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

// The earlier of two requests: the lower chain height, then the earlier
// time (none counts as latest), then the lower id.
bool older(const PegoutRequest& a, const PegoutRequest& b) {
  constexpr auto kNever = std::numeric_limits<std::uint64_t>::max();
  return std::tuple(a.korvane_height, a.timestamp.value_or(kNever), a.id) <
         std::tuple(b.korvane_height, b.timestamp.value_or(kNever), b.id);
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
util::Result<std::vector<Txid>, DbError> PegoutScheduler::payment_candidates(const IndexedBlock& entry) const {
  const std::set<OutPoint> stored = SELVANE_TRY(db_.stored_outpoints(spent_outpoints(entry)));
  std::set<OutPoint> earlier_change;
  std::vector<Txid> candidates;
  for (const auto& [txid, inputs] : spenders_in_order(entry)) {
    if (tracked_txs_.contains(txid)) continue;
    const bool known = std::any_of(inputs.begin(), inputs.end(), [&](const OutPoint& o) {
      return stored.contains(o) || input_spenders_.contains(o) || is_tracked_change(o) || earlier_change.contains(o);
    });
    if (!known && !SELVANE_TRY(db_.get_session_tx(txid))) continue;
    candidates.push_back(txid);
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
  for (const Txid& txid : *candidates) {
    auto tx = timed("get_raw_transaction", [&] { return client.get_spending_transaction(txid, entry.hash); });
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
// script of the EVM address the kept package names for it: outputs only the
// federation's key can spend, whether or not this member has met them.
util::Result<bool, DbError> PegoutScheduler::spends_federation_script(const bitcoind::SpendingTransaction& tx,
                                                                     const std::optional<database::SessionTx>& kept,
                                                                     const bitcoin::Script& change) const {
  for (std::size_t i = 0; i < tx.prevouts.size(); ++i) {
    const bitcoin::Script& spent = tx.prevouts[i].script_pubkey;
    if (spent == change) return true;
    if (!kept) continue;
    for (const auto& input : kept->inputs) {
      if (input.vin != i) continue;
      auto gateway = SELVANE_TRY(gateway_spk(input.address));
      if (gateway && spent == *gateway) return true;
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
    for (std::uint32_t vout = 0; vout < outputs.size(); ++vout)
      if (outputs[vout].script_pubkey == change) learned_change.insert(OutPoint{txid, vout});
    payments.push_back(UntrackedPayment{txid, inputs, found->second, std::move(kept)});
  }
  return payments;
}

// The requests an output of a payment may pay: pending, or paid by a
// tracked transaction, and not finalized.
util::Result<std::vector<PegoutRequest>, DbError> PegoutScheduler::open_requests() const {
  std::vector<PegoutRequest> open = SELVANE_TRY(db_.get_pending_pegouts());
  std::set<util::PegoutId> listed;
  for (const auto& r : open) listed.insert(r.id);
  for (const auto& [txid, record] : tracked_txs_) {
    for (const auto& r : record.pegout_requests) {
      if (!listed.insert(r.id).second) continue;
      if (!SELVANE_TRY(db_.is_finalized_pegout(r.id))) open.push_back(r);
    }
  }
  return open;
}

// Finalizes the request each output of the payment that is not change pays
// (see the file comment) and keeps those outputs, unclaimed where they pay
// none, all in one store transaction. A payment settled before (a
// finalization repeated after a failure or a restart) is left as it is:
// the requests it paid are finalized, so its outputs would match none.
// `taken` holds the ids finalized so far in this block. Returns how many
// records were new.
util::Result<std::size_t, DbError> PegoutScheduler::settle_untracked_payment(const IndexedBlock& entry,
                                                                           const UntrackedPayment& payment,
                                                                           const bitcoin::Script& change,
                                                                           std::set<util::PegoutId>& taken) {
  const bitcoin::Transaction& tx = payment.spending.transaction;
  std::vector<std::uint32_t> paying;
  for (std::uint32_t vout = 0; vout < tx.outputs.size(); ++vout)
    if (tx.outputs[vout].script_pubkey != change) paying.push_back(vout);
  if (paying.empty()) return std::size_t{0};
  if (SELVANE_TRY(db_.is_settled_output(OutPoint{payment.txid, paying.front()}))) {
    log()->info("Finalized tx {} was settled before; nothing to learn again", hex(payment.txid));
    return std::size_t{0};
  }

  const std::uint64_t in = sum_values(payment.spending.prevouts);
  const std::uint64_t out = sum_values(tx.outputs);
  // A valid transaction never spends more than its inputs.
  const std::uint64_t fee = in >= out ? in - out : 0;
  const std::uint64_t share = fee / paying.size();
  const bool one_more = fee % paying.size() != 0;

  std::vector<PegoutRequest> open = SELVANE_TRY(open_requests());
  std::vector<database::FinalizedPegout> finalized;
  std::vector<database::SettledOutput> settled;
  for (std::uint32_t vout : paying) {
    database::SettledOutput output{OutPoint{payment.txid, vout}, tx.outputs[vout], share, one_more, false};
    std::optional<util::PegoutId> named;
    if (payment.kept) {
      for (const auto& p : payment.kept->pegouts)
        if (p.vout == vout) named = p.id;
    }
    const PegoutRequest* chosen = nullptr;
    for (const auto& request : open) {
      if (taken.contains(request.id) || !output.pays(request)) continue;
      if (named && request.id == *named) {
        chosen = &request;
        break;
      }
      if (!chosen || older(request, *chosen)) chosen = &request;
    }
    if (!chosen) {
      log()->info("Finalized tx {} output {} pays no request known here; kept until its request arrives",
                  hex(payment.txid), vout);
      settled.push_back(output);
      continue;
    }
    if (named && *named != chosen->id)
      log()->warn("Finalized tx {} output {} is named for pegout {}, which it does not pay; it pays pegout {}",
                  hex(payment.txid), vout, named->display(), chosen->id.display());
    taken.insert(chosen->id);
    finalized.push_back(database::FinalizedPegout{chosen->id, chosen->korvane_height, chosen->timestamp});
    output.claimed = true;
    settled.push_back(output);
  }
  log()->info("Storing {} finalized pegout IDs for tx {} of block {}, a payment this member did not track",
              finalized.size(), hex(payment.txid), hex(entry.hash));
  const std::size_t stored = SELVANE_TRY(db_.settle_payment(finalized, settled, std::chrono::system_clock::now()));
  SELVANE_TRY(db_.flush());
  return stored;
}

}  // namespace selvane::pegout_scheduler
