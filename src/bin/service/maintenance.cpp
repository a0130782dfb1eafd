// Wallet maintenance: the chain node repairs a wallet state that drifted from
// what the federation agreed.
#include <set>

#include "bin/service/errors.h"
#include "bin/service/gauges.h"
#include "bin/service/service.h"
#include "database/conversions.h"
#include "wallet/keys.h"

namespace selvane::service {

namespace {

// Prefix for the log lines of recover_missing_utxos.
constexpr std::string_view kRecover = "Selvane::recover_missing_utxos: ";

// Logs the text unprefixed at error level and answers with exactly that text. internal_status
// would add "internal error: " to it.
rpc::Status logged(grpc::StatusCode code, std::string text) {
  service_log()->error("{}", text);
  return status(code, std::move(text));
}

// The item's outpoint as the log shows it: None, or its fields.
std::string optional_outpoint_debug(const UtxoToRecover& item) {
  // Gives "None" when the outpoint is absent. Otherwise the txid bytes are hex-encoded in the
  // order they arrived.
  if (!item.has_outpoint()) return "None";
  const auto& txid = item.outpoint().txid();
  return "Some(OutPoint { txid: " +
         util::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(txid.data()), txid.size())) +
         ", vout: " + std::to_string(item.outpoint().vout()) + " })";
}

}  // namespace

// Every entry is converted before the lock is taken. A single bad entry ends the request with
// Internal, and nothing is written.
rpc::Reply<Empty> SelvaneService::reset_all_utxos(rpc::Request<ResetAllUtxosRequest> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  service_log()->info("Received reset all utxos request");
  std::vector<database::Utxo> utxos;
  utxos.reserve(static_cast<std::size_t>(request.message.utxos_size()));
  for (const auto& message : request.message.utxos()) {
    auto utxo = database::utxo_from_proto(message);
    if (!utxo) return internal_error(std::move(utxo).error());
    utxos.push_back(std::move(*utxo));
  }
  // Never beside a synchronisation, which reads and writes the same set.
  auto scheduler = util::lock_unless_stopped(scheduler_mutex_, request.stop);
  // A refused or cancelled wait returns before the store is touched.
  if (!scheduler) return lock_not_taken(request.stop);
  // One transaction: a failure never leaves the set emptied.
  if (auto reset = db_.reset_utxos(utxos); !reset) return internal_error(std::move(reset).error());
  // The reset is flushed while the scheduler lock is still held, so a synchronisation that starts
  // next sees the new set.
  if (auto flushed = db_.flush(); !flushed) return internal_error(std::move(flushed).error());
  // The lock is released before the gauge refresh, so that store read never holds up a
  // synchronisation.
  scheduler.unlock();
  refresh_utxo_gauges({telemetry_, network_, config_.identifier}, db_);
  return rpc::Response<Empty>{};
}

// Only outpoints that are new to the store, exist on chain and pay the expected federation script
// are stored. Every other item is skipped with a log line. Malformed input, a node failure or a
// stop ends the call before anything is stored.
rpc::Reply<RecoverMissingUtxosResponse> SelvaneService::recover_missing_utxos(
    rpc::Request<RecoverMissingUtxosRequest> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  const auto& log = service_log();
  const auto& items = request.message.utxos();
  log->info("{}Total UTXOs requested: {}", kRecover, items.size());

  auto stored = db_.get_all_utxos();
  if (!stored) return internal_error(std::move(stored).error());
  // An empty store is refused, so this call only adds to a set that already has UTXOs.
  if (stored->empty()) {
    log->error("{}No UTXOs found in the database.", kRecover);
    return status(grpc::StatusCode::INTERNAL, "No UTXOs found in the database.");
  }
  log->info("{}Found {} UTXOs in the database.", kRecover, stored->size());
  // Outpoints already stored, used to skip items that would otherwise be stored twice.
  std::set<bitcoin::OutPoint> known;
  for (const auto& utxo : *stored) known.insert(utxo.outpoint);

  auto key_package = db_.get_key_package();
  if (!key_package) return internal_error(std::move(key_package).error());
  if (!*key_package) return status(grpc::StatusCode::INTERNAL, "Missing key package");
  const crypto::Point group_key = (*key_package)->verifying_key;

  std::vector<database::Utxo> recovered;
  for (const auto& item : items) {
    // Each node call has its own time limit; a request whose time ran out
    // stops asking.
    if (request.stop.stop_requested()) return status(grpc::StatusCode::CANCELLED, "Cancelled");
    log->info("Processing UTXO: {}", optional_outpoint_debug(item));
    if (!item.has_outpoint()) {
      log->error("{}UTXO has no outpoint", kRecover);
      return status(grpc::StatusCode::INVALID_ARGUMENT, "UTXO missing outpoint");
    }
    const auto& txid_bytes = item.outpoint().txid();
    // For example, a 31-byte txid is answered "Invalid txid format: invalid slice length 31
    // (expected 32)".
    if (txid_bytes.size() != 32) {
      const std::string e = "invalid slice length " + std::to_string(txid_bytes.size()) + " (expected 32)";
      log->error("{}Invalid txid format: {}", kRecover, e);
      return status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid txid format: " + e);
    }
    // The length was checked just above, so from_bytes is dereferenced without a check.
    bitcoin::OutPoint outpoint{
        *bitcoin::Txid::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(txid_bytes.data()), 32)),
        item.outpoint().vout()};
    const std::string shown = outpoint.display();
    // A known outpoint is skipped. It does not add to total_recovered.
    if (known.contains(outpoint)) {
      log->warn("{}UTXO {} is already in the database.", kRecover, shown);
      continue;
    }
    // Confirmed outputs only: an unconfirmed one could still be replaced.
    auto out = bitcoind_.get_tx_out(outpoint.txid, outpoint.vout, false);
    // A failed node call ends the whole request with INTERNAL, carrying the node's error text.
    if (!out) {
      return logged(grpc::StatusCode::INTERNAL,
                    "Failed to get tx out for input: " + shown + ": " + out.error().display());
    }
    // The node has no such output, so the item is skipped and the remaining items are still
    // processed.
    if (!*out) {
      log->warn("{}UTXO {} does not exist on chain, skipping.", kRecover, shown);
      continue;
    }
    std::optional<util::EvmAddress> address;
    // An empty eth_address leaves the address unset, and federation_script is then given no
    // address.
    if (!item.eth_address().empty()) {
      auto parsed = util::parse_eth_address(item.eth_address());
      if (!parsed) {
        return logged(grpc::StatusCode::INTERNAL, "Invalid ETH address format: " + parsed.error().display());
      }
      address = *parsed;
    }
    auto expected = wallet::federation_script(group_key, address);
    if (!expected) return tweaked_key_status(expected.error());
    // A script mismatch is logged at error level but only skips this item.
    if ((*out)->script_pubkey != *expected) {
      log->error("{}UTXO {} does not match the tweaked scriptPubKey.", kRecover, shown);
      continue;
    }
    log->info("UTXO {} passed all validations, adding to recovery list", shown);
    // The value and script are taken from the node's answer, not from the request.
    recovered.push_back(database::Utxo{outpoint, bitcoin::TxOut{(*out)->value, (*out)->script_pubkey}, address, 0});
  }

  log->info("Storing {} missing UTXOs.", recovered.size());
  // The root is recomputed after the new UTXOs are stored so that it covers them, and both are
  // flushed together.
  if (auto written = db_.store_utxos(recovered); !written) return internal_error(std::move(written).error());
  if (auto root = db_.update_utxos_root(); !root) return internal_error(std::move(root).error());
  if (auto flushed = db_.flush(); !flushed) return internal_error(std::move(flushed).error());
  refresh_utxo_gauges({telemetry_, network_, config_.identifier}, db_);

  RecoverMissingUtxosResponse response;
  // total_requested counts every item, including the skipped ones. total_recovered counts only the
  // UTXOs stored.
  response.set_total_requested(static_cast<std::uint64_t>(items.size()));
  response.set_total_recovered(recovered.size());
  return rpc::Response<RecoverMissingUtxosResponse>{{}, std::move(response)};
}

// Replaces the finalized pegout ids with the request's list.
rpc::Reply<Empty> SelvaneService::reset_wallet_state(rpc::Request<ResetWalletStateRequest> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  service_log()->info("Received reset wallet state request");
  std::vector<database::FinalizedPegout> pegouts;
  pegouts.reserve(static_cast<std::size_t>(request.message.finalized_pegout_ids_size()));
  for (const auto& message : request.message.finalized_pegout_ids()) {
    const auto& raw = message.id();
    auto id = util::PegoutId::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    // Any id that from_bytes rejects fails the whole request with this fixed text, before the lock
    // is taken.
    if (!id) return internal_status("Failed to convert finalized pegout ids");
    pegouts.push_back(
        database::FinalizedPegout{*id, message.korvane_block_height(), message.korvane_block_timestamp()});
  }
  // Never beside a synchronisation, which finalizes pegouts itself.
  auto scheduler = util::lock_unless_stopped(scheduler_mutex_, request.stop);
  if (!scheduler) return lock_not_taken(request.stop);
  // One transaction, which also takes the finalized ids out of pending: a
  // failure never leaves the finalized ids emptied.
  if (auto reset = db_.reset_finalized_pegouts(pegouts); !reset) return internal_error(std::move(reset).error());
  if (auto flushed = db_.flush(); !flushed) return internal_error(std::move(flushed).error());
  // The lock is released before the gauge reads, as in reset_all_utxos.
  scheduler.unlock();
  const GaugeLabels gauges{telemetry_, network_, config_.identifier};
  refresh_finalized_pegouts_gauge(gauges, db_);
  // Pending is refreshed too, because the reset also takes the finalized ids out of pending.
  refresh_pending_pegouts_gauge(gauges, db_);
  return rpc::Response<Empty>{};
}

}  // namespace selvane::service
