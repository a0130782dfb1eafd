// NewConsensusCheckpoint: the chain node hands over an agreed Bitcoin block,
// the pegins the chain accepted and the pegouts it wants paid.
#include <algorithm>
#include <chrono>
#include <set>

#include "bin/service/errors.h"
#include "bin/service/gauges.h"
#include "bin/service/service.h"
#include "database/conversions.h"
#include "util/panic.h"
#include "wallet/coin_selection.h"
#include "wallet/keys.h"

namespace selvane::service {

namespace {

// Nothing when the script is the output script of a standard address
// (pay to public-key hash, pay to script hash or a witness program); else
// the address rules' complaint.
std::optional<std::string_view> address_script_fault(const bitcoin::Bytes& s) {
  const std::size_t n = s.size();
  const bool p2pkh = n == 25 && s[0] == 0x76 && s[1] == 0xa9 && s[2] == 0x14 && s[23] == 0x88 && s[24] == 0xac;
  const bool p2sh = n == 23 && s[0] == 0xa9 && s[1] == 0x14 && s[22] == 0x87;
  if (p2pkh || p2sh) return std::nullopt;
  const bool witness = n >= 4 && n <= 42 && (s[0] == 0x00 || (s[0] >= 0x51 && s[0] <= 0x60)) && s[1] == n - 2;
  if (!witness) return "script is not a p2pkh, p2sh or witness program";
  if (s[0] == 0x00 && n - 2 != 20 && n - 2 != 32) return "witness program error";
  return std::nullopt;
}

std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned>(static_cast<std::uint8_t>(bytes[i])));
  }
  return out + "]";
}

rpc::Status invalid_argument_logged(std::string text) {
  service_log()->error("{}", text);
  return status(grpc::StatusCode::INVALID_ARGUMENT, std::move(text));
}

util::Result<database::PegoutRequest, rpc::Status> pegout_request_from_proto(const PendingPegout& message,
                                                                            util::Network network) {
  bitcoin::Bytes spk(message.spk().begin(), message.spk().end());
  if (auto fault = address_script_fault(spk)) {
    return invalid_argument_logged("Failed to parse pegout spk for network: " +
                                   std::string(util::network_variant_name(network)) + ", error: " +
                                   std::string(*fault));
  }
  const auto& raw = message.pegout_id();
  auto id = util::PegoutId::from_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  if (!id) return invalid_argument_logged("Failed to parse pegout id: " + byte_list(raw));
  return database::PegoutRequest{*id, std::move(spk), message.amount(), message.height(), message.timestamp()};
}

// The federation's change script; nullopt before the DKG.
util::Result<std::optional<bitcoin::Script>, database::DbError> federation_change_script(const database::Database& db) {
  auto package = db.get_public_key_package();
  if (!package) return std::move(package).error();
  if (!*package) return std::optional<bitcoin::Script>{};
  auto script = wallet::federation_script((*package)->verifying_key, std::nullopt);
  if (!script) util::panic("stored group key is a valid point: " + script.error().debug());
  return std::optional<bitcoin::Script>{std::move(*script)};
}

rpc::Status node_failure(const bitcoind::ClientError& error) {
  return internal_error(
      database::DbError{database::db_error::BitcoindError{util::PlatformError(error.display(), error.debug())}});
}

// Whether the node's active chain holds the checkpoint: only then does it
// hold every pegin the checkpoint reports, so that an output it does not
// show unspent was spent.
util::Result<bool, rpc::Status> checkpoint_on_chain(const bitcoind::BitcoindClient& node,
                                                    const bitcoin::BlockHash& checkpoint) {
  auto header = node.get_block_header_info(checkpoint);
  if (header) return header->confirmations > 0;
  if (header.error().is<bitcoind::client_error::Stopped>()) return call_ended();
  // A block the node does not know is not on its chain; the synchronisation
  // reports it.
  if (header.error().rpc_code()) return false;
  return node_failure(header.error());
}

// Stores the reported pegins the wallet may still hold, judged against
// what is finalized now. A pegin whose output a block finalized here spent
// is refused from the member's own records, whatever the node shows. A
// pegin the node shows spent is stored when its spend is in a block not
// finalized here yet: that block's finalization learns the payment from
// it. One spent in a finalized block would be a UTXO here alone, for ever
// (it met the chain late), and is dropped. A node that cannot answer for
// every pegin is no answer: the checkpoint fails and is asked again. The
// caller holds the scheduler lock, so that no finalization comes between
// the judgement and the store.
util::Result<void, rpc::Status> store_pegins(const bitcoind::BitcoindClient& node,
                                             const pegout_scheduler::PegoutScheduler& scheduler,
                                             const database::Database& db, std::vector<database::Utxo> pegins,
                                             const std::stop_token& stop) {
  const auto& log = service_log();
  const auto outpoints_of = [](const std::vector<database::Utxo>& utxos) {
    std::vector<bitcoin::OutPoint> outpoints;
    outpoints.reserve(utxos.size());
    for (const auto& utxo : utxos) outpoints.push_back(utxo.outpoint);
    return outpoints;
  };
  auto finalized = db.spent_by_finalized_blocks(outpoints_of(pegins));
  if (!finalized) return internal_error(std::move(finalized).error());
  std::erase_if(pegins, [&](const database::Utxo& pegin) {
    if (!finalized->contains(pegin.outpoint)) return false;
    log->warn("Pegin {} was spent by a block finalized here; not stored as a UTXO", pegin.outpoint.display());
    return true;
  });
  if (pegins.empty()) return {};

  // One request for the pegins left.
  const auto outpoints = outpoints_of(pegins);
  auto outs = node.get_tx_outs(outpoints, false);
  if (stop.stop_requested()) return call_ended();
  if (!outs) return node_failure(outs.error());
  std::vector<bitcoin::OutPoint> spent;
  for (std::size_t i = 0; i < outpoints.size(); ++i) {
    const auto& out = (*outs)[i];
    if (!out) return node_failure(out.error());
    if (!out->has_value()) spent.push_back(outpoints[i]);
  }
  std::set<bitcoin::OutPoint> unfinalized;
  if (!spent.empty()) {
    auto found = scheduler.spent_above_finalized(node, spent);
    if (stop.stop_requested()) return call_ended();
    // Not knowing where a pegin was spent must not drop it: the checkpoint
    // fails and is asked again.
    if (!found) return node_failure(found.error());
    unfinalized = std::move(*found);
  }
  const std::set<bitcoin::OutPoint> spent_set(spent.begin(), spent.end());
  std::vector<database::Utxo> kept;
  kept.reserve(pegins.size());
  for (auto& pegin : pegins) {
    if (spent_set.contains(pegin.outpoint)) {
      if (!unfinalized.contains(pegin.outpoint)) {
        log->warn("Pegin {} is spent in the chain already; not stored as a UTXO", pegin.outpoint.display());
        continue;
      }
      log->info("Pegin {} is spent in a block not finalized here yet; stored for that block's finalization",
                pegin.outpoint.display());
    }
    kept.push_back(std::move(pegin));
  }
  if (kept.empty()) return {};
  if (auto stored = db.store_utxos(kept); !stored) return internal_error(std::move(stored).error());
  if (auto root = db.update_utxos_root(); !root) return internal_error(std::move(root).error());
  if (auto flushed = db.flush(); !flushed) return internal_error(std::move(flushed).error());
  return {};
}

}  // namespace

rpc::Reply<Empty> SelvaneService::new_consensus_checkpoint(rpc::Request<ConsensusCheckpointRequest> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  const auto& message = request.message;
  const auto& log = service_log();
  const GaugeLabels gauges{telemetry_, network_, config_.identifier};

  const auto& hash_bytes = message.checkpoint_block_hash();
  if (hash_bytes.size() < 32) return invalid_argument_logged("Failed to parse checkpoint hash: IO error");
  bitcoin::BlockHash::Array hash{};
  std::copy_n(hash_bytes.begin(), hash.size(), hash.begin());
  const auto checkpoint = bitcoin::BlockHash::from_bytes(hash);

  std::vector<database::Utxo> pegins;
  pegins.reserve(static_cast<std::size_t>(message.pegins_size()));
  for (const auto& pegin : message.pegins()) {
    auto utxo = database::utxo_from_proto(pegin);
    if (!utxo) return status(grpc::StatusCode::INVALID_ARGUMENT, "Failed to parse utxos: " + utxo.error().display());
    pegins.push_back(std::move(*utxo));
  }
  log->info("processed pegins.len(): {}", pegins.size());
  {
    // The pegins are judged and stored before the synchronisation, under
    // the same hold of the scheduler lock: a block this checkpoint finalizes
    // then finds the pegins it spends in the wallet and learns the payment,
    // and no other finalization comes in between.
    auto scheduler = util::lock_unless_stopped(scheduler_mutex_, request.stop);
    if (!scheduler) return lock_not_taken(request.stop);
    if (!pegins.empty()) {
      const auto node = bitcoind_.with_stop(request.stop);
      auto on_chain = checkpoint_on_chain(node, checkpoint);
      if (!on_chain) return std::move(on_chain).error();
      // A node behind the checkpoint (or on another branch) may not hold
      // its pegins yet: nothing is judged or finalized until it does.
      if (!*on_chain) {
        return internal_error(pegout_scheduler::PegoutSchedulerSyncError(
            pegout_scheduler::pegout_scheduler_sync_error::CheckPointNotReached{}));
      }
      if (auto stored = store_pegins(node, scheduler_, db_, std::move(pegins), request.stop); !stored)
        return std::move(stored).error();
    }
    auto synced = pegout_scheduler::sync_and_store_tip(scheduler_, bitcoind_, checkpoint, request.stop);
    if (!synced && synced.error().is<pegout_scheduler::pegout_scheduler_sync_error::Stopped>())
      return lock_not_taken(request.stop);
    if (!synced) return internal_error(std::move(synced).error());
  }
  // The caller left during the synchronisation: its pegouts are not stored
  // (the chain node hands them over again).
  if (request.stop.stop_requested()) return call_ended();

  auto all_utxos = db_.get_all_utxos();
  if (!all_utxos) return internal_error(std::move(all_utxos).error());
  set_utxo_gauges(gauges, *all_utxos);

  // What the wallet could pay from: UTXOs no tracked transaction spends, or
  // tracked transactions whose change will come back.
  auto utxo_map = db_.get_utxo_map();
  if (!utxo_map) return internal_error(std::move(utxo_map).error());
  auto tracked = db_.get_tracked_txs();
  if (!tracked) return internal_error(std::move(tracked).error());
  std::set<bitcoin::OutPoint> tracked_inputs;
  for (const auto& tx : *tracked) {
    for (const auto& input : tx.tx.inputs) tracked_inputs.insert(input.previous_output);
  }
  const bool any_available = std::any_of(utxo_map->begin(), utxo_map->end(),
                                         [&](const auto& entry) { return !tracked_inputs.contains(entry.first); });
  if (!any_available && tracked_inputs.empty()) {
    // The requests are still kept: a later pegin makes them payable.
    log->error("Received a pegout request when there are no utxos or pending transactions");
  }

  std::vector<database::PegoutRequest> converted;
  converted.reserve(static_cast<std::size_t>(message.pending_pegouts_size()));
  for (const auto& pending : message.pending_pegouts()) {
    auto request_record = pegout_request_from_proto(pending, network_);
    if (!request_record) return std::move(request_record).error();
    converted.push_back(std::move(*request_record));
  }
  auto change = federation_change_script(db_);
  if (!change) return internal_error(std::move(change).error());
  std::vector<database::PegoutRequest> kept;
  std::size_t dust = 0;
  std::optional<util::PegoutId> first_dust;
  for (auto& record : converted) {
    // No output at or below its script's dust threshold is ever relayed, and
    // a pending request nothing can pay would only wait for good.
    if (record.value <= wallet::dust_threshold(record.spk)) {
      if (dust++ == 0) first_dust = record.id;
      continue;
    }
    // Paying the federation to itself pays no one, and the output could
    // only be told from the change by its place.
    if (*change && record.spk == (*change)->bytes()) {
      log->error("Refused pegout request {}: its script is the federation's change script", record.id.display());
      continue;
    }
    auto finalized = db_.is_finalized_pegout(record.id);
    if (!finalized) return internal_error(std::move(finalized).error());
    if (*finalized) {
      log->error("Received a pegout request for finalized id: {}", record.id.display());
      continue;
    }
    kept.push_back(std::move(record));
  }
  if (dust > 0)
    log->error("Refused {} pegout requests at or below their script's dust threshold, the first {}", dust,
               first_dust->display());
  // A request whose payment this member finalized before the request
  // reached it is finalized on arrival, never paid again.
  auto paid = db_.store_arriving_pegout_requests(kept, std::chrono::system_clock::now());
  if (!paid) return internal_error(std::move(paid).error());
  for (const auto& id : *paid)
    log->info("Pegout request {} was paid by a payment finalized before it arrived; finalized", id.display());
  if (auto flushed = db_.flush(); !flushed) return internal_error(std::move(flushed).error());
  log->info("stored pegouts.len(): {}", converted.size());
  refresh_pending_pegouts_gauge(gauges, db_);
  if (!paid->empty()) refresh_finalized_pegouts_gauge(gauges, db_);
  return rpc::Response<Empty>{};
}

}  // namespace selvane::service
