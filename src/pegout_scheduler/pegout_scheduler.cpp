#include "pegout_scheduler/pegout_scheduler.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>

#include "util/log.h"
#include "util/panic.h"

namespace selvane::pegout_scheduler {

namespace sync_error = pegout_scheduler_sync_error;
using bitcoind::BitcoindClient;
using bitcoind::BlockHeaderInfo;
using bitcoind::ClientError;
using telemetry::SelvaneMetrics;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = util::logger("selvanelib::pegout_scheduler");
  return logger;
}

std::string hex(const BlockHash& h) { return h.to_display_hex(); }
std::string hex(const Txid& t) { return t.to_display_hex(); }

template <class T>
std::string debug_list(const std::vector<T>& items) {
  return util::debug_of(items, false);
}

std::string quoted_txids(const std::vector<Txid>& txids) {
  std::vector<std::string> texts;
  for (const auto& t : txids) texts.push_back(hex(t));
  return util::debug_of(texts, false);
}

std::string outpoint_set_text(const std::set<OutPoint>& outpoints) {
  std::string out = "{";
  for (const auto& o : outpoints) {
    if (out.size() > 1) out += ", ";
    out += o.display();
  }
  return out + "}";
}

constexpr std::uint64_t kMaxHeaderTime = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxReservedHashes = 4096;

// Bitcoin Core answers code -5 "Transaction not in mempool"; other nodes
// and versions differ in the letter case of the text.
bool says_not_in_mempool(const ClientError& error) {
  if (error.rpc_code() == -5) return true;
  std::string text = error.display();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("transaction not in mempool") != std::string::npos;
}

ClientError header_time_error() {
  return bitcoind::client_error::Response{"getblockheader", "header timestamps are u32"};
}

PegoutSchedulerSyncError cant_connect() { return sync_error::Block{BlockError(block_error::CantConnectBlock{})}; }

}  // namespace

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
  last_blocks_.push_back(IndexedBlock{{}, {}, start});
  for (auto& tx : txs) index_tx(std::move(tx));
}

util::Result<PegoutScheduler, DbError> PegoutScheduler::load(Database db, const BlockHash& fallback_checkpoint,
                                                             std::uint32_t depth, telemetry::TelemetryHandle metrics,
                                                             std::uint16_t self_id, bitcoin::Network network) {
  auto tip = SELVANE_TRY(db.get_pegout_manager_tip());
  auto txs = SELVANE_TRY(db.get_tracked_txs());
  const auto released = SELVANE_TRY(db.get_released_txids());
  if (tip) {
    log()->info("Loaded pegout scheduler with {} pending txs", txs.size());
  } else {
    log()->info("No finalized block found, using fallback checkpoint: {}", hex(fallback_checkpoint));
    if (!txs.empty()) log()->info("Tracking {} stored txs without a stored tip", txs.size());
  }
  PegoutScheduler scheduler(depth, std::move(txs), tip ? *tip : fallback_checkpoint, std::move(db),
                            std::move(metrics), self_id, network);
  for (const auto& txid : released) {
    if (scheduler.tracked_txs_.contains(txid)) scheduler.released_.insert(txid);
  }
  return scheduler;
}

void PegoutScheduler::index_tx(database::Tx tx) {
  for (const auto& input : tx.tx.inputs) input_spenders_[input.previous_output].push_back(tx.txid);
  const Txid txid = tx.txid;
  // Signed again (a new session can build the very same transaction), it
  // pays its pegouts again.
  released_.erase(txid);
  tracked_txs_.insert_or_assign(txid, std::move(tx));
}

util::Result<std::optional<bitcoin::Script>, StoredKeyError> PegoutScheduler::change_spk() const {
  auto package = db_.get_public_key_package();
  if (!package) return StoredKeyError(stored_key_error::Db{std::move(package).error()});
  if (!package->has_value()) return std::optional<bitcoin::Script>();
  auto key = wallet::frost_to_secp_pk((*package)->verifying_key);
  if (!key) return StoredKeyError(stored_key_error::KeyConversion{std::move(key).error()});
  return std::optional<bitcoin::Script>(wallet::taproot_output_key(*key));
}

// ---- node calls ----------------------------------------------------------------

template <class F>
auto PegoutScheduler::timed(std::string_view label, F&& call) const {
  const auto started = std::chrono::steady_clock::now();
  auto result = call();
  SelvaneMetrics::observe_bitcoind_rpc_latency(metrics_, network_, self_id_, label,
                                               telemetry::elapsed_ms(started));
  return result;
}

void PegoutScheduler::count(std::string_view error_type) const {
  SelvaneMetrics::inc_pegout_scheduler_error(metrics_, network_, self_id_, error_type);
}

SyncResult<void> PegoutScheduler::fail_rpc(std::string_view line, ClientError error) {
  log()->error("{}{}", line, error.display());
  count(error.display());
  return PegoutSchedulerSyncError(sync_error::Rpc{std::move(error)});
}

SyncResult<BlockHeaderInfo> PegoutScheduler::header(const BitcoindClient& client, const BlockHash& hash) {
  auto h = timed("get_block_header_info", [&] { return client.get_block_header_info(hash); });
  if (!h) {
    auto failed = fail_rpc("PegoutScheduler::sync_until: Error getting block header info: ", std::move(h).error());
    return std::move(failed).error();
  }
  return std::move(*h);
}

SyncResult<BlockHeaderInfo> PegoutScheduler::tip_header(const BitcoindClient& client) {
  auto best = timed("get_best_block_hash", [&] { return client.get_best_block_hash(); });
  if (!best) {
    auto failed = fail_rpc("PegoutScheduler::sync_until: Error getting best block hash: ", std::move(best).error());
    return std::move(failed).error();
  }
  return header(client, *best);
}

util::Result<bool, ClientError> is_node_syncing(const BitcoindClient& client, const telemetry::TelemetryHandle& metrics,
                                                bitcoin::Network network, std::uint16_t self_id, SystemTime now) {
  auto info = SELVANE_TRY(client.get_blockchain_info());
  if (info.initial_block_download) return true;
  auto observe = [&](std::string_view label, std::chrono::steady_clock::time_point started) {
    SelvaneMetrics::observe_bitcoind_rpc_latency(metrics, network, self_id, label,
                                                 telemetry::elapsed_ms(started));
  };
  auto started = std::chrono::steady_clock::now();
  auto best = client.get_best_block_hash();
  observe("get_best_block_hash", started);
  if (!best) return std::move(best).error();
  started = std::chrono::steady_clock::now();
  auto header = client.get_block_header_info(*best);
  observe("get_block_header_info", started);
  if (!header) return std::move(header).error();
  if (header->time > kMaxHeaderTime) return header_time_error();
  const auto tip_time = SystemTime(std::chrono::seconds(header->time));
  return now - tip_time > std::chrono::seconds(3600);
}

// ---- synchronisation --------------------------------------------------------------

SyncResult<void> PegoutScheduler::sync_until(const BitcoindClient& client, const BlockHash& checkpoint) {
  auto checkpoint_header = timed("get_block_header_info", [&] { return client.get_block_header_info(checkpoint); });
  if (!checkpoint_header) {
    return fail_rpc("PegoutScheduler::sync_until: Error getting checkpoint block header info: ",
                    std::move(checkpoint_header).error());
  }
  if (log()->should_log(spdlog::level::info)) {
    auto last = client.get_block_header_info(last_finalized_);
    log()->info("PegoutScheduler::sync_until: Starting sync: last_finalized={}:{}, target_cp={}:{}",
                last ? std::to_string(last->height) : std::string("ERR"), hex(last_finalized_),
                checkpoint_header->height, hex(checkpoint));
  }

  auto syncing = is_node_syncing(client, metrics_, network_, self_id_, clock_());
  if (!syncing) return PegoutSchedulerSyncError(sync_error::Rpc{std::move(syncing).error()});
  if (*syncing) {
    PegoutSchedulerSyncError e = sync_error::NodeNotSynced{};
    count(e.display());
    return e;
  }

  // Tip and walk-back, until the tip stays the same across the walk.
  BlockHeaderInfo tip;
  BlockHeaderInfo own;
  for (;;) {
    auto first = SELVANE_TRY(tip_header(client));
    for (;;) {
      auto newest = SELVANE_TRY(header(client, last_blocks_.back().hash));
      if (newest.confirmations > 0) {
        own = std::move(newest);
        break;
      }
      if (last_blocks_.size() == 1) {
        PegoutSchedulerSyncError e = sync_error::DeepReorg{};
        count(e.display());
        return e;
      }
      rollback_tip();
    }
    auto second = SELVANE_TRY(tip_header(client));
    if (second.hash != first.hash) {
      log()->info("PegoutScheduler::sync_until: Tip changed during reorg check ({} -> {}), retrying...",
                  hex(first.hash), hex(second.hash));
      continue;
    }
    tip = std::move(second);
    break;
  }

  // A finalization that failed in an earlier synchronisation is retried first.
  if (auto r = finalize_oldest_beyond_depth(checkpoint); !r) {
    count(r.error().display());
    return PegoutSchedulerSyncError(sync_error::Db{std::move(r).error()});
  }

  if (own.height >= tip.height) {
    if (own.height == tip.height && own.hash == tip.hash) return {};
    log()->error("PegoutScheduler::sync_until: the window does not lead to the node's tip: last={}, tip={}",
                 own.debug(), tip.debug());
    count(cant_connect().display());
    return cant_connect();
  }

  // Hashes of the blocks above the window's newest entry, newest first.
  log()->debug("Syncing hashes from {}:{} to {}:{}", own.height, hex(own.hash), tip.height, hex(tip.hash));
  std::vector<BlockHash> hashes;
  // The node's heights are not trusted with an allocation: the walk below
  // checks them block by block.
  hashes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(tip.height - own.height, kMaxReservedHashes)));
  hashes.push_back(tip.hash);
  BlockHeaderInfo walked = tip;
  for (;;) {
    if (!walked.previous_block_hash) {
      log()->error("PegoutScheduler::sync_until: can't reach genesis: last={}, tip={}", own.debug(), tip.debug());
      count(cant_connect().display());
      return cant_connect();
    }
    log()->trace("Getting prev block of {}:{}: {}", walked.height, hex(walked.hash), hex(*walked.previous_block_hash));
    auto previous = SELVANE_TRY(header(client, *walked.previous_block_hash));
    if (previous.height + 1 != walked.height) {
      log()->error("PegoutScheduler::sync_until: header heights do not follow: last={}, tip={}", own.debug(),
                   tip.debug());
      count(cant_connect().display());
      return cant_connect();
    }
    walked = std::move(previous);
    if (walked.height <= own.height) break;
    hashes.push_back(walked.hash);
  }
  if (walked.hash != own.hash) {
    log()->error("PegoutScheduler::sync_until: the node's chain does not pass the window: last={}, tip={}",
                 own.debug(), tip.debug());
    count(cant_connect().display());
    return cant_connect();
  }

  for (auto it = hashes.rbegin(); it != hashes.rend(); ++it) {
    const BlockHash& hash = *it;
    if (last_finalized_ == checkpoint) {
      log()->info("PegoutScheduler::sync_until: Checkpoint {} reached before processing block {}.", hex(checkpoint),
                  hex(hash));
      break;
    }
    auto block_header = SELVANE_TRY(header(client, hash));
    log()->info("PegoutScheduler::sync_until: Processing block {}:{}", block_header.height, hex(hash));
    auto block = timed("get_block", [&] { return client.get_block(hash); });
    if (!block) return fail_rpc("PegoutScheduler::sync_until: Error getting best block: ", std::move(block).error());
    if (auto connected = connect_block(*block, block_header.height); !connected) {
      count(connected.error().display());
      return connected;
    }
    if (auto r = finalize_oldest_beyond_depth(checkpoint); !r) {
      count(r.error().display());
      return PegoutSchedulerSyncError(sync_error::Db{std::move(r).error()});
    }
  }

  log()->info("PegoutScheduler::sync_until: Finished block processing loop. Tracking mempool...");
  if (auto tracked = track_mempool(client, *checkpoint_header); !tracked) {
    log()->error("PegoutScheduler::sync_until: Error during mempool tracking: {}. Propagating error.",
                 tracked.error().display());
    count(tracked.error().display());
    return tracked;
  }
  log()->info("PegoutScheduler::sync_until: Mempool tracking successful.");

  if (last_finalized_ == checkpoint) {
    log()->info("Checkpoint reached: {}", hex(checkpoint));
    return {};
  }
  if (log()->should_log(spdlog::level::debug)) {
    auto last = client.get_block_header_info(last_finalized_);
    auto target = client.get_block_header_info(checkpoint);
    if (last && target) {
      log()->debug("Checkpoint not reached: last={}, checkpoint={}, tip={}", last->debug(), target->debug(),
                   tip.debug());
    }
  }
  PegoutSchedulerSyncError e = sync_error::CheckPointNotReached{};
  count(e.display());
  return e;
}

// Finalizes the oldest entries while the window holds more than `depth`
// entries (never its last one), stopping once the checkpoint is finalized.
// An entry leaves only after its finalization succeeded.
util::Result<void, DbError> PegoutScheduler::finalize_oldest_beyond_depth(const BlockHash& checkpoint) {
  while (last_blocks_.size() > depth_ && last_blocks_.size() > 1 && last_finalized_ != checkpoint) {
    const IndexedBlock& oldest = last_blocks_.front();
    log()->info("PegoutScheduler::sync_until: Block {} is now deeply confirmed ({} blocks deep). Finalizing...",
                hex(oldest.hash), depth_);
    if (auto r = finalize_block(oldest); !r) {
      log()->error("PegoutScheduler::sync_until: Error finalizing block {}: {}. Propagating error.", hex(oldest.hash),
                   r.error().display());
      return r;
    }
    log()->info("PegoutScheduler::sync_until: Successfully finalized block {}", hex(oldest.hash));
    last_blocks_.pop_front();
  }
  return {};
}

void PegoutScheduler::rollback_tip() {
  if (last_blocks_.empty()) util::panic("never empty");
  IndexedBlock entry = std::move(last_blocks_.back());
  last_blocks_.pop_back();
  log()->info("PegoutScheduler::rollback_tip: Rolling back block {}, relevant_txs={}, relevant_inputs={}",
              hex(entry.hash), debug_list(entry.relevant_txs), debug_list(entry.relevant_inputs));
  for (const auto& txid : entry.relevant_txs) {
    if (!tracked_txs_.contains(txid)) util::panic("relevant tx should exist");
    log()->info("PegoutScheduler::rollback_tip: Keeping txid={} tracked until a block holds it again", hex(txid));
  }
}

SyncResult<void> PegoutScheduler::connect_block(const bitcoin::Block& block, std::uint64_t height) {
  if (last_blocks_.empty()) util::panic("always something");
  const BlockHash hash = block.hash();
  if (block.header.prev_blockhash != last_blocks_.back().hash) {
    log()->error("PegoutScheduler::connect_block: adding {}:{} whose previous block {} is not the newest entry {}",
                 height, hex(hash), hex(block.header.prev_blockhash), hex(last_blocks_.back().hash));
    return cant_connect();
  }
  IndexedBlock entry{{}, {}, hash};
  for (const auto& tx : block.txdata) {
    const Txid txid = tx.txid();
    if (tracked_txs_.contains(txid)) {
      log()->debug("Indexed tx {} confirmed in block {}:{}", hex(txid), height, hex(hash));
      entry.relevant_txs.push_back(txid);
      continue;
    }
    for (const auto& input : tx.inputs) {
      auto spenders = input_spenders_.find(input.previous_output);
      if (spenders == input_spenders_.end()) continue;
      log()->warn("Tx confirmed that conflicts with one of our txs: new={}, ours={}, block={}:{}", hex(txid),
                  debug_list(spenders->second), height, hex(hash));
      entry.relevant_inputs.push_back(input.previous_output);
    }
  }
  last_blocks_.push_back(std::move(entry));
  return {};
}

// ---- tracked transactions -----------------------------------------------------------

util::Result<database::Tx, AddTxError> PegoutScheduler::add_tx(const bitcoin::Transaction& tx,
                                                               std::vector<PegoutRequest> requests,
                                                               SystemTime created) {
  database::Tx record = SELVANE_TRY(tracked_record(tx, std::move(requests), created));
  const Txid txid = record.txid;
  index_tx(std::move(record));
  auto it = tracked_txs_.find(txid);
  if (it == tracked_txs_.end()) util::panic("just put it in");
  return it->second;
}

util::Result<database::Tx, TrackTxError> PegoutScheduler::track_tx(const bitcoin::Transaction& tx,
                                                                   std::vector<PegoutRequest> requests,
                                                                   SystemTime created,
                                                                   std::span<const util::PegoutId> paid) {
  auto record = tracked_record(tx, std::move(requests), created);
  if (!record) return TrackTxError{track_tx_error::AddTx{std::move(record).error()}};
  // The store first: memory never tracks what a restart would forget.
  if (auto stored = db_.track_tx_and_remove_pegouts(*record, paid); !stored)
    return TrackTxError{track_tx_error::Db{std::move(stored).error()}};
  index_tx(*record);
  return std::move(*record);
}

util::Result<database::Tx, AddTxError> PegoutScheduler::tracked_record(const bitcoin::Transaction& tx,
                                                                       std::vector<PegoutRequest> requests,
                                                                       SystemTime created) const {
  log()->info("PegoutScheduler::add_tx: tx output length: {}, pegouts length: {}", tx.outputs.size(),
              requests.size());
  const Txid txid = tx.txid();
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
    pegout_idxs.push_back(static_cast<std::uint64_t>(paying - tx.outputs.begin()));
  }

  std::optional<bitcoin::Script> change;
  std::vector<std::uint64_t> change_idxs;
  for (std::uint64_t idx = 0; idx < tx.outputs.size(); ++idx) {
    if (std::find(pegout_idxs.begin(), pegout_idxs.end(), idx) != pegout_idxs.end()) continue;
    if (!change) {
      // A signed transaction implies a stored group key.
      auto spk = change_spk();
      if (!spk) util::panic("change spk should exist: " + spk.error().debug());
      if (!spk->has_value()) util::panic("pk key package should exist");
      change = std::move(**spk);
    }
    const auto& script = tx.outputs[idx].script_pubkey;
    if (script == *change) {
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
  if (it == tracked_txs_.end()) util::panic("relevant tx should exist");
  log()->info("PegoutScheduler::un_track_tx: Untracking txid={}", hex(txid));
  // The store first: a failure leaves the transaction tracked in both.
  SELVANE_TRY(db_.remove_tracked_tx(txid));
  for (const auto& input : it->second.tx.inputs) input_spenders_.erase(input.previous_output);
  tracked_txs_.erase(it);
  released_.erase(txid);
  return {};
}

util::Result<void, DbError> PegoutScheduler::restore_pending_pegouts(const database::Tx& record) {
  if (record.pegout_requests.size() == 1) {
    SELVANE_TRY(db_.store_pegout_request(record.pegout_requests.front()));
  } else if (record.pegout_requests.size() > 1) {
    SELVANE_TRY(db_.store_pegout_requests(record.pegout_requests));
  }
  SelvaneMetrics::add_pending_pegouts(metrics_, network_, self_id_, 1);
  return {};
}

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
    if (SELVANE_TRY(db_.is_finalized_pegout(request.id))) continue;
    unpaid.push_back(request);
  }
  return unpaid;
}

util::Result<void, DbError> PegoutScheduler::release(const Txid& txid) {
  auto it = tracked_txs_.find(txid);
  if (it == tracked_txs_.end()) util::panic("tx should exist");
  const auto restored = SELVANE_TRY(unpaid_requests(it->second, {}));
  SELVANE_TRY(db_.release_tracked_tx(txid, restored));
  released_.insert(txid);
  if (!restored.empty()) SelvaneMetrics::add_pending_pegouts(metrics_, network_, self_id_, 1);
  log()->info("PegoutScheduler::track_mempool: Tx {} stays tracked, {} of its {} pegouts pending again", hex(txid),
              restored.size(), it->second.pegout_requests.size());
  return {};
}

util::Result<bool, ClientError> PegoutScheduler::any_input_spent(const BitcoindClient& client,
                                                                 const database::Tx& record) const {
  for (const auto& input : record.tx.inputs) {
    const auto& outpoint = input.previous_output;
    auto out = timed("get_tx_out", [&] { return client.get_tx_out(outpoint.txid, outpoint.vout, true); });
    if (!out) return std::move(out).error();
    if (!out->has_value()) return true;
  }
  return false;
}

// Every tracked transaction outside the block that spends an outpoint the
// block spends can never confirm: it stops being tracked, and each of its
// pegouts that nothing else pays goes back to pending, all in one store
// transaction. Memory follows once the finalization succeeded.
util::Result<std::vector<Txid>, DbError> PegoutScheduler::untrack_conflict_losers(
    const IndexedBlock& entry, const std::set<OutPoint>& spent_by_block) {
  const std::set<Txid> in_block(entry.relevant_txs.begin(), entry.relevant_txs.end());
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
  std::size_t restoring_txs = 0;
  for (const auto& txid : losers) {
    auto unpaid = SELVANE_TRY(unpaid_requests(tracked_txs_.at(txid), leaving));
    log()->info("Untracking tx {}: it conflicts with finalized block {}; {} of its pegouts pending again", hex(txid),
                hex(entry.hash), unpaid.size());
    if (!unpaid.empty()) ++restoring_txs;
    for (auto& r : unpaid) {
      if (restored_ids.insert(r.id).second) restored.push_back(std::move(r));
    }
  }
  const std::vector<Txid> untracked(losers.begin(), losers.end());
  SELVANE_TRY(db_.untrack_txs_and_restore_pegouts(untracked, restored));
  if (restoring_txs > 0) {
    SelvaneMetrics::add_pending_pegouts(metrics_, network_, self_id_, static_cast<std::int64_t>(restoring_txs));
  }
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
  // The change script matters only for tracked transactions, which cannot
  // exist before a group key does; it is read only when there are some.
  std::optional<util::Result<std::optional<bitcoin::Script>, StoredKeyError>> change;
  if (!entry.relevant_txs.empty()) {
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

  std::set<OutPoint> finalized_inputs(entry.relevant_inputs.begin(), entry.relevant_inputs.end());
  for (const auto& txid : entry.relevant_txs) {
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

  for (const auto& txid : entry.relevant_txs) {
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
      SELVANE_TRY(db_.finalize_pegouts(finalized, std::chrono::system_clock::now()));
      SELVANE_TRY(db_.prune_finalized_pegouts());
      SELVANE_TRY(db_.flush());
      SelvaneMetrics::add_finalized_pegout_ids(metrics_, network_, self_id_,
                                               static_cast<std::int64_t>(finalized.size()));
    }
    SELVANE_TRY(db_.remove_tracked_tx(txid));
  }
  const auto losers = SELVANE_TRY(untrack_conflict_losers(entry, finalized_inputs));

  auto utxos = SELVANE_TRY(db_.get_all_utxos());
  std::uint64_t total = 0;
  for (const auto& u : utxos) {
    if (__builtin_add_overflow(total, u.output.value.to_sat(), &total)) util::panic("Amount addition error");
  }
  SelvaneMetrics::set_pegout_utxos(metrics_, network_, self_id_, utxos.size(), total);

  SELVANE_TRY(db_.flush());
  // Only a finalization that went through drops its transactions, so that a
  // failed one can be repeated whole.
  for (const auto& txid : entry.relevant_txs) forget(txid);
  for (const auto& txid : losers) forget(txid);
  last_finalized_ = entry.hash;
  return {};
}

// ---- mempool tracking ---------------------------------------------------------------

SyncResult<void> PegoutScheduler::track_mempool(const BitcoindClient& client, const BlockHeaderInfo& checkpoint) {
  if (checkpoint.time > kMaxHeaderTime) return PegoutSchedulerSyncError(sync_error::Rpc{header_time_error()});
  const SystemTime checkpoint_time{std::chrono::seconds(checkpoint.time)};
  log()->info("PegoutScheduler::track_mempool: Checking tracked txs older than checkpoint time "
              "SystemTime {{ tv_sec: {}, tv_nsec: 0 }}",
              checkpoint.time);
  std::vector<Txid> candidates;
  for (const auto& [txid, record] : tracked_txs_) {
    // A released transaction gave its pegouts back once; it stays tracked
    // only so that new transactions conflict with it.
    if (record.created < checkpoint_time && !released_.contains(txid)) candidates.push_back(txid);
  }
  log()->debug("Txids older than checkpoint: {}", quoted_txids(candidates));

  for (const auto& txid : candidates) {
    auto raw = timed("get_raw_transaction_info", [&] { return client.get_raw_transaction_info(txid); });
    if (!raw) {
      auto it = tracked_txs_.find(txid);
      if (it == tracked_txs_.end()) util::panic("tx should exist");
      const database::Tx record = it->second;
      auto entry = timed("get_mempool_entry", [&] { return client.get_mempool_entry(txid); });
      if (entry) {
        log()->warn("Tx {} still in the mempool", hex(txid));
        continue;
      }
      const std::string text = entry.error().display();
      log()->info("PegoutScheduler::track_mempool: Tx {} not found in mempool (Error: {}).", hex(txid), text);
      if (!says_not_in_mempool(entry.error())) {
        log()->warn("Error checking mempool for tx {}: {}", hex(txid), text);
        continue;
      }
      // Mined or replaced: the chain synchronisation meets it or its rival.
      auto spent = any_input_spent(client, record);
      if (!spent) {
        log()->warn("Error checking the inputs of tx {}: {}", hex(txid), spent.error().display());
        continue;
      }
      if (*spent) {
        log()->info("PegoutScheduler::track_mempool: Tx {} not in the mempool but an input is spent; it stays tracked.",
                    hex(txid));
        continue;
      }
      log()->info("PegoutScheduler::track_mempool: Tx {} confirmed not on chain. Adding its pegouts back to pending.",
                  hex(txid));
      if (auto r = release(txid); !r) {
        return PegoutSchedulerSyncError(sync_error::Db{std::move(r).error()});
      }
      log()->info("Adding tx back to pending pegouts: {}", record.debug());
      continue;
    }
    if (!raw->block_hash) {
      log()->info("PegoutScheduler::track_mempool: Tx {} is still in the mempool.", hex(txid));
      continue;
    }
    auto block = timed("get_block_info", [&] { return client.get_block_info(*raw->block_hash); });
    if (!block) return PegoutSchedulerSyncError(sync_error::Rpc{std::move(block).error()});
    if (block->height > checkpoint.height) {
      log()->info("Tx {} is confirmed in block {} at height {}, but is not deeply confirmed (checkpoint height {}).",
                  hex(txid), hex(*raw->block_hash), block->height, checkpoint.height);
    } else {
      log()->error("PegoutScheduler::track_mempool: {}.",
                   PegoutSchedulerSyncError(sync_error::DeeplyConfirmedTxNotFinalized{txid}).debug());
    }
  }
  return {};
}

// ---- entry point ------------------------------------------------------------------------

SyncResult<void> sync_pegout_scheduler(std::mutex& lock, PegoutScheduler& scheduler,
                                       const bitcoind::BitcoindClient& client, const BlockHash& checkpoint) {
  std::lock_guard guard(lock);
  return sync_and_store_tip(scheduler, client, checkpoint);
}

SyncResult<void> sync_and_store_tip(PegoutScheduler& scheduler, const bitcoind::BitcoindClient& client,
                                    const BlockHash& checkpoint) {
  SELVANE_TRY(scheduler.sync_until(client, checkpoint));
  const Database& db = scheduler.db();
  auto db_error = [](DbError e) { return PegoutSchedulerSyncError(sync_error::Db{std::move(e)}); };
  if (auto r = db.store_pegout_manager_tip(scheduler.last_finalized()); !r) return db_error(std::move(r).error());
  if (auto r = db.update_utxos_root(); !r) return db_error(std::move(r).error());
  if (auto r = db.flush(); !r) return db_error(std::move(r).error());
  return {};
}

}  // namespace selvane::pegout_scheduler
