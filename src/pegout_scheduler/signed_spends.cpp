// Transactions this member did not sign are tracked only on proof that the
// federation signed them. A package to sign proves nothing: its commitments
// are public points anyone can make. The proof is the node's mempool: a
// transaction there spending the wallet's UTXOs passed Bitcoin Core's
// checks of every input's signature, and each input's key-path signature is
// checked here as well against the output key the group key gives that
// input. What it pays comes from a kept package, checked as a signer checks
// the package it signs; without one, the payment is learned from its block.
//
// Each such transaction spends a wallet UTXO that no other mempool
// transaction spends, so what is tracked this way stays bounded by the
// wallet's outputs.
#include <algorithm>
#include <set>

#include "crypto/keys.h"
#include "pegout_scheduler/detail/common.h"
#include "wallet/coin_selection.h"
#include "wallet/keys.h"
#include "wallet/psbt_fields.h"
#include "wallet/validation.h"

namespace selvane::pegout_scheduler {

using detail::hex;
using detail::log;
namespace sync_error = pegout_scheduler_sync_error;
using bitcoind::BitcoindClient;

namespace {

// Outpoints asked about per node call.
constexpr std::size_t kOutpointsPerCall = 500;

// Whether `psbt` (the transaction with its inputs' UTXOs) carries, on every
// input, a BIP 340 key-path signature of the default hash type by the
// output key of the federation script that input spends.
bool key_path_signed(const bitcoin::Psbt& psbt, const bitcoin::Transaction& tx, const crypto::Point& group_key,
                     const std::vector<const database::Utxo*>& spent) {
  auto hashes = wallet::psbt_key_spend_sighashes(psbt);
  if (!hashes) return false;
  for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
    const auto& witness = tx.inputs[i].witness;
    if (witness.size() != 1 || witness[0].size() != 64) return false;
    auto expected = wallet::federation_script(group_key, spent[i]->eth_address);
    if (!expected || spent[i]->output.script_pubkey != *expected) return false;
    const auto& script = expected->bytes();
    auto key = crypto::XOnlyPublicKey::parse(std::span(script).subspan(2));
    auto signature = crypto::SchnorrSignature::from_bytes(witness[0]);
    if (!key || !signature || !crypto::schnorr_verify(*signature, (*hashes)[i], *key)) return false;
  }
  return true;
}

}  // namespace

SyncResult<void> PegoutScheduler::track_signed_spends(const BitcoindClient& client, const std::stop_token& stop) {
  auto utxos = db_.get_utxo_map();
  if (!utxos) return PegoutSchedulerSyncError(sync_error::Db{std::move(utxos).error()});
  std::vector<OutPoint> outpoints;
  for (const auto& [outpoint, utxo] : *utxos) outpoints.push_back(outpoint);

  std::set<Txid> spenders;
  for (std::size_t first = 0; first < outpoints.size(); first += kOutpointsPerCall) {
    if (stop.stop_requested()) return PegoutSchedulerSyncError(sync_error::Stopped{});
    const auto chunk = std::span(outpoints).subspan(first, std::min(kOutpointsPerCall, outpoints.size() - first));
    auto spent = timed("get_tx_spending_prevouts", [&] { return client.get_tx_spending_prevouts(chunk); });
    if (!spent) {
      if (stop.stop_requested()) return PegoutSchedulerSyncError(sync_error::Stopped{});
      // The payments are learned from their blocks all the same.
      log()->warn("Could not ask the node which transactions spend the wallet's UTXOs: {}", spent.error().display());
      return {};
    }
    for (const auto& spender : *spent)
      if (spender && !tracked_txs_.contains(*spender)) spenders.insert(*spender);
  }

  for (const Txid& txid : spenders) {
    if (stop.stop_requested()) return PegoutSchedulerSyncError(sync_error::Stopped{});
    auto tx = timed("get_raw_transaction", [&] { return client.get_raw_transaction(txid); });
    if (!tx) {
      log()->warn("Could not fetch tx {} that spends the wallet's UTXOs in the mempool: {}", hex(txid),
                  tx.error().display());
      continue;
    }
    if (auto tracked = track_signed_spend(*tx, *utxos); !tracked)
      return PegoutSchedulerSyncError(sync_error::Db{std::move(tracked).error()});
  }
  return {};
}

util::Result<void, DbError> PegoutScheduler::track_signed_spend(const bitcoin::Transaction& tx,
                                                                const std::map<OutPoint, database::Utxo>& utxos) {
  const Txid txid = tx.txid();
  const auto not_tracked = [&](std::string_view why) -> util::Result<void, DbError> {
    log()->info("Tx {} spends the wallet's UTXOs in the mempool; not tracked ({}): it is learned from its block",
                hex(txid), why);
    return {};
  };
  std::vector<const database::Utxo*> spent;
  for (const auto& input : tx.inputs) {
    auto found = utxos.find(input.previous_output);
    if (found == utxos.end()) return not_tracked("it spends an output that is not a UTXO of this member");
    spent.push_back(&found->second);
  }
  const auto package = SELVANE_TRY(db_.get_public_key_package());
  if (!package) return not_tracked("no group key");

  bitcoin::Transaction bare = tx;
  for (auto& input : bare.inputs) input.witness.clear();
  auto made = bitcoin::Psbt::from_unsigned_tx(std::move(bare));
  if (!made) return not_tracked("it does not make a PSBT");
  bitcoin::Psbt psbt = std::move(*made);
  for (std::size_t i = 0; i < spent.size(); ++i) psbt.inputs[i].witness_utxo = spent[i]->output;
  if (!key_path_signed(psbt, tx, package->verifying_key, spent)) {
    log()->warn("Tx {} spends the wallet's UTXOs in the mempool without the federation's key-path signatures",
                hex(txid));
    return {};
  }

  const auto kept = SELVANE_TRY(db_.get_session_tx(txid));
  if (!kept) return not_tracked("no package names what it pays");
  std::vector<util::PegoutId> paid;
  for (const auto& pegout : kept->pegouts) {
    if (pegout.vout >= psbt.outputs.size()) return not_tracked("its package names an output it lacks");
    wallet::put_output_pegout_id(psbt.outputs[pegout.vout], pegout.id.to_bytes());
    paid.push_back(pegout.id);
  }
  if (paid.empty()) return not_tracked("its package names no pegout");
  // What a signer checks of the package it signs, but its commitments.
  if (auto valid = wallet::validate_outputs(psbt, wallet::ValidationFlags{0}, 1, db_); !valid)
    return not_tracked("its package does not check: " + valid.error().display());

  auto tracked = track_tx(tx, paid, clock_(), UnknownPegouts::Refuse);
  if (!tracked) {
    if (const auto* db = tracked.error().get<track_tx_error::Db>()) return db->value;
    return not_tracked(tracked.error().display());
  }
  if (*tracked)
    log()->info("Tracking tx {}: the federation signed it and the node holds it spending the wallet's UTXOs",
                hex(txid));
  return {};
}

}  // namespace selvane::pegout_scheduler
