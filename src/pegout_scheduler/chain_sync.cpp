// Following the node's chain: the window moves forward block by block,
// rolls back on a reorganisation and finalizes the blocks that leave it.
#include <algorithm>

#include "pegout_scheduler/detail/common.h"

namespace selvane::pegout_scheduler {

using detail::hex;
using detail::log;
using detail::cant_connect;
using detail::debug_list;
using detail::header_time_error;
using detail::kMaxHeaderTime;
namespace sync_error = pegout_scheduler_sync_error;
using bitcoind::BitcoindClient;
using bitcoind::BlockHeaderInfo;
using bitcoind::ClientError;
using telemetry::SelvaneMetrics;

namespace {

// The node's heights are not trusted with an allocation larger than this.
constexpr std::uint64_t kMaxReservedHashes = 4096;

// How often the window is checked against a tip that changed during the
// check. A real tip changes once in minutes and a check takes a few calls;
// a node whose tip changes faster than that would hold the scheduler for
// ever.
constexpr int kMaxTipRounds = 10;

}  // namespace

void PegoutScheduler::count(std::string_view error_type) const {
  SelvaneMetrics::inc_pegout_scheduler_error(metrics_, network_, self_id_, error_type);
}

SyncResult<void> PegoutScheduler::stopped() const {
  log()->info("PegoutScheduler::sync_until: Stopping: the caller left");
  return PegoutSchedulerSyncError(sync_error::Stopped{});
}

SyncResult<void> PegoutScheduler::fail_rpc(std::string_view line, ClientError error) {
  // A call cut short because the caller left is no failure of the node.
  if (error.is<bitcoind::client_error::Stopped>()) return stopped();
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

SyncResult<void> PegoutScheduler::sync_until(const BitcoindClient& caller_client, const BlockHash& checkpoint,
                                             std::stop_token stop) {
  // A caller that left frees the scheduler at the next node call or store
  // write, or during the node call in flight; what is done stays done, each
  // block being its own store write. Every node call goes through `client`,
  // which ends its calls once the stop is requested.
  const BitcoindClient client = caller_client.with_stop(stop);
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
  if (!syncing) return detail::node_error(std::move(syncing).error());
  if (*syncing) {
    PegoutSchedulerSyncError e = sync_error::NodeNotSynced{};
    count(e.display());
    return e;
  }

  // Tip and walk-back, until the tip stays the same across the walk.
  BlockHeaderInfo tip;
  BlockHeaderInfo own;
  for (int round = 1;; ++round) {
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
      if (round < kMaxTipRounds) continue;
      PegoutSchedulerSyncError e = sync_error::TipUnsettled{};
      log()->error("PegoutScheduler::sync_until: {} ({} checks)", e.display(), kMaxTipRounds);
      count(e.display());
      return e;
    }
    tip = std::move(second);
    break;
  }

  // A finalization that failed in an earlier synchronisation is retried first.
  SELVANE_TRY(finalize_oldest_beyond_depth(client, checkpoint, stop));

  if (own.height >= tip.height) {
    // No new block; a payment the federation signed without this member
    // may have reached the node's mempool all the same.
    if (own.height == tip.height && own.hash == tip.hash) return track_signed_spends(client, stop);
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
    if (stop.stop_requested()) return stopped();
    if (auto connected = connect_block(*block, block_header.height); !connected) {
      count(connected.error().display());
      return connected;
    }
    SELVANE_TRY(finalize_oldest_beyond_depth(client, checkpoint, stop));
  }

  log()->info("PegoutScheduler::sync_until: Finished block processing loop. Tracking mempool...");
  if (stop.stop_requested()) return stopped();
  if (auto tracked = track_mempool(client, *checkpoint_header, stop); !tracked) {
    if (tracked.error().is<sync_error::Stopped>()) return tracked;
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
SyncResult<void> PegoutScheduler::finalize_oldest_beyond_depth(const BitcoindClient& client,
                                                               const BlockHash& checkpoint,
                                                               const std::stop_token& stop) {
  while (last_blocks_.size() > depth_ && last_blocks_.size() > 1 && last_finalized_ != checkpoint) {
    if (stop.stop_requested()) return stopped();
    const IndexedBlock& oldest = last_blocks_.front();
    log()->info("PegoutScheduler::sync_until: Block {} is now deeply confirmed ({} blocks deep). Finalizing...",
                hex(oldest.hash), depth_);
    // Asked under the scheduler lock, so the wallet that picked them is
    // the wallet that judges them.
    const SpendingTxs spending = SELVANE_TRY(spending_txs(client, oldest));
    if (stop.stop_requested()) return stopped();
    if (auto r = finalize_block(oldest, spending); !r) {
      log()->error("PegoutScheduler::sync_until: Error finalizing block {}: {}. Propagating error.", hex(oldest.hash),
                   r.error().display());
      count(r.error().display());
      return PegoutSchedulerSyncError(sync_error::Db{std::move(r).error()});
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
  IndexedBlock entry{{}, {}, hash, {}, {}};
  // Before the first key generation there is no change script, and no
  // payment of the federation either.
  const ChangeScript change = expected_change();
  // The first transaction, the coinbase, spends nothing.
  for (std::size_t i = 1; i < block.txdata.size(); ++i) {
    const bitcoin::Transaction& tx = block.txdata[i];
    const Txid txid = tx.txid();
    for (const auto& input : tx.inputs) entry.spends.emplace_back(input.previous_output, txid);
    if (!change.script) continue;
    for (std::size_t vout = 0; vout < tx.outputs.size(); ++vout) {
      if (tx.outputs[vout].script_pubkey == *change.script)
        entry.federation_outputs.emplace_back(OutPoint{txid, static_cast<std::uint32_t>(vout)}, tx.outputs[vout]);
    }
  }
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


}  // namespace selvane::pegout_scheduler
