// The scheduler's construction, its change script and the synchronisation
// entry points; chain following, tracking, mempool checks and finalization
// each live in a file of their own.
#include "pegout_scheduler/pegout_scheduler.h"

#include "pegout_scheduler/detail/common.h"
#include "util/error.h"

namespace selvane::pegout_scheduler {

namespace detail {

// Function-local static: the logger is created on the first call only, and every later call
// returns that same instance.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = util::logger("selvanelib::pegout_scheduler");
  return logger;
}

// Each txid is turned to hex first and the list of strings is then formatted by util::debug_of; an
// empty vector still gives util::debug_of an empty list.
std::string quoted_txids(const std::vector<Txid>& txids) {
  std::vector<std::string> texts;
  for (const auto& t : txids) texts.push_back(hex(t));
  return util::debug_of(texts, false);
}

std::string outpoint_set_text(const std::set<OutPoint>& outpoints) {
  std::string out = "{";
  for (const auto& o : outpoints) {
    // A size above 1 means an outpoint already follows the opening brace, so the separator is
    // needed; for example two outpoints give "{a, b}" and an empty set gives "{}".
    if (out.size() > 1) out += ", ";
    out += o.display();
  }
  return out + "}";
}

// Returned when a checkpoint header's time is above kMaxHeaderTime, before that time is turned
// into a SystemTime.
bitcoind::ClientError header_time_error() {
  return bitcoind::client_error::Response{"getblockheader", "header timestamps are u32"};
}

PegoutSchedulerSyncError cant_connect() {
  return pegout_scheduler_sync_error::Block{BlockError(block_error::CantConnectBlock{})};
}

PegoutSchedulerSyncError node_error(bitcoind::ClientError error) {
  // Cancellation is reported as Stopped rather than as an RPC failure, so callers can tell a stop
  // from a node error.
  if (error.is<bitcoind::client_error::Stopped>()) return pegout_scheduler_sync_error::Stopped{};
  return pegout_scheduler_sync_error::Rpc{std::move(error)};
}

}  // namespace detail

using detail::hex;
using detail::log;
namespace sync_error = pegout_scheduler_sync_error;

// ---- construction ------------------------------------------------------------

PegoutScheduler::PegoutScheduler(std::uint32_t depth, std::vector<database::Tx> txs, const BlockHash& start,
                                 Database db, telemetry::TelemetryHandle metrics, std::uint16_t self_id,
                                 bitcoin::Network network)
    : last_finalized_(start),
      db_(std::move(db)),
      metrics_(std::move(metrics)),
      depth_(depth),
      self_id_(self_id),
      network_(network) {
  tracked_txs_.reserve(txs.size());
  // The window of recent blocks starts with an entry that holds only the start hash, so following
  // the chain begins from that block.
  last_blocks_.push_back(IndexedBlock{{}, {}, start, {}, {}});
  // Each stored record goes through index_tx, which also fills input_spenders_, so conflicts
  // between tracked transactions are known from construction on.
  for (auto& tx : txs) index_tx(std::move(tx));
}

util::Result<PegoutScheduler, DbError> PegoutScheduler::load(Database db, const BlockHash& fallback_checkpoint,
                                                             std::uint32_t depth, telemetry::TelemetryHandle metrics,
                                                             std::uint16_t self_id, bitcoin::Network network) {
  auto tip = SELVANE_TRY(db.get_pegout_manager_tip());
  auto txs = SELVANE_TRY(db.get_tracked_txs());
  const auto released = SELVANE_TRY(db.get_released_txids());
  // Without a stored tip the fallback checkpoint becomes the last finalized block, even when
  // tracked transactions were loaded.
  if (tip) {
    log()->info("Loaded pegout scheduler with {} pending txs", txs.size());
  } else {
    log()->info("No finalized block found, using fallback checkpoint: {}", hex(fallback_checkpoint));
    if (!txs.empty()) log()->info("Tracking {} stored txs without a stored tip", txs.size());
  }
  PegoutScheduler scheduler(depth, std::move(txs), tip ? *tip : fallback_checkpoint, std::move(db),
                            std::move(metrics), self_id, network);
  // Released ids are applied after construction because index_tx erases each indexed txid from
  // released_; ids that are no longer tracked are dropped.
  for (const auto& txid : released) {
    if (scheduler.tracked_txs_.contains(txid)) scheduler.released_.insert(txid);
  }
  return scheduler;
}

void PegoutScheduler::index_tx(database::Tx tx) {
  const Txid txid = tx.txid;
  // A record tracked again replaces the old one, which spends the same
  // inputs: each spender is listed once.
  if (auto known = tracked_txs_.find(txid); known != tracked_txs_.end()) forget_spends(known->second);
  for (const auto& input : tx.tx.inputs) input_spenders_[input.previous_output].push_back(txid);
  // Signed again (a new session can build the very same transaction), it
  // pays its pegouts again.
  released_.erase(txid);
  tracked_txs_.insert_or_assign(txid, std::move(tx));
}

util::Result<std::optional<bitcoin::Script>, StoredKeyError> PegoutScheduler::change_spk() const {
  auto package = db_.get_public_key_package();
  if (!package) return StoredKeyError(stored_key_error::Db{std::move(package).error()});
  // No stored public key package gives an empty script, not an error; a package whose key fails to
  // convert gives KeyConversion.
  if (!package->has_value()) return std::optional<bitcoin::Script>();
  auto key = wallet::frost_to_secp_pk((*package)->verifying_key);
  if (!key) return StoredKeyError(stored_key_error::KeyConversion{std::move(key).error()});
  return std::optional<bitcoin::Script>(wallet::taproot_output_key(*key));
}

// ---- entry point ------------------------------------------------------------------------

SyncResult<void> sync_pegout_scheduler(std::mutex& lock, PegoutScheduler& scheduler,
                                       const bitcoind::BitcoindClient& client, const BlockHash& checkpoint) {
  // The mutex is held across the whole sync and the storing of the tip, so two syncs of one
  // scheduler never interleave.
  std::lock_guard guard(lock);
  return sync_and_store_tip(scheduler, client, checkpoint);
}

SyncResult<void> sync_and_store_tip(PegoutScheduler& scheduler, const bitcoind::BitcoindClient& client,
                                    const BlockHash& checkpoint, std::stop_token stop) {
  // The tip, UTXO root and flush run only after sync_until succeeds, in that order; the first
  // failing step returns and the later ones are skipped.
  SELVANE_TRY(scheduler.sync_until(client, checkpoint, std::move(stop)));
  const Database& db = scheduler.db();
  auto db_error = [](DbError e) { return PegoutSchedulerSyncError(sync_error::Db{std::move(e)}); };
  if (auto r = db.store_pegout_manager_tip(scheduler.last_finalized()); !r) return db_error(std::move(r).error());
  if (auto r = db.update_utxos_root(); !r) return db_error(std::move(r).error());
  if (auto r = db.flush(); !r) return db_error(std::move(r).error());
  return {};
}


}  // namespace selvane::pegout_scheduler
