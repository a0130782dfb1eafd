// Mempool checks: a tracked transaction the node no longer has is
// released, its pegouts pending again while it stays tracked.
#include <algorithm>
#include <cctype>

#include "pegout_scheduler/detail/common.h"

namespace selvane::pegout_scheduler {

using detail::hex;
using detail::log;
using detail::header_time_error;
using detail::kMaxHeaderTime;
using detail::quoted_txids;
namespace sync_error = pegout_scheduler_sync_error;
using bitcoind::BitcoindClient;
using bitcoind::BlockHeaderInfo;
using bitcoind::ClientError;

namespace {

// Bitcoin Core answers code -5 "Transaction not in mempool"; other nodes
// and versions differ in the letter case of the text.
bool says_not_in_mempool(const ClientError& error) {
  if (error.rpc_code() == -5) return true;
  std::string text = error.display();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("transaction not in mempool") != std::string::npos;
}

}  // namespace

util::Result<void, DbError> PegoutScheduler::release(const Txid& txid) {
  auto it = tracked_txs_.find(txid);
  if (it == tracked_txs_.end()) util::panic("tx should exist");
  const auto restored = SELVANE_TRY(unpaid_requests(it->second, {}));
  SELVANE_TRY(db_.release_tracked_tx(txid, restored));
  released_.insert(txid);
  refresh_pending_gauge();
  log()->info("PegoutScheduler::track_mempool: Tx {} stays tracked, {} of its {} pegouts pending again", hex(txid),
              restored.size(), it->second.pegout_requests.size());
  return {};
}

// Whether an input of the transaction is spent by another one. An input
// whose creating transaction the node does not know is missing, not spent:
// no transaction can spend it, so it never makes this one conflict with
// anything, and this one can never confirm.
util::Result<bool, ClientError> PegoutScheduler::any_input_spent(const BitcoindClient& client,
                                                                 const database::Tx& record) const {
  for (const auto& input : record.tx.inputs) {
    const auto& outpoint = input.previous_output;
    auto out = timed("get_tx_out", [&] { return client.get_tx_out(outpoint.txid, outpoint.vout, true); });
    if (!out) return std::move(out).error();
    if (out->has_value()) continue;
    auto creator = timed("get_raw_transaction_info", [&] { return client.get_raw_transaction_info(outpoint.txid); });
    if (creator) return true;
    if (creator.error().rpc_code() != -5) return std::move(creator).error();
    log()->info("PegoutScheduler::track_mempool: input {}:{} of tx {} was never created", hex(outpoint.txid),
                outpoint.vout, hex(record.txid));
  }
  return false;
}

// Every tracked transaction outside the block that spends an outpoint the
// block spends can never confirm: it stops being tracked, and each of its
// pegouts that nothing else pays goes back to pending, all in one store
// transaction. Memory follows once the finalization succeeded.

// ---- mempool tracking ---------------------------------------------------------------

SyncResult<void> PegoutScheduler::track_mempool(const BitcoindClient& caller_client,
                                                const BlockHeaderInfo& checkpoint, std::stop_token stop) {
  const BitcoindClient client = caller_client.with_stop(stop);  // its calls end when the caller leaves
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
    if (stop.stop_requested()) return PegoutSchedulerSyncError(sync_error::Stopped{});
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
      if (stop.stop_requested()) return PegoutSchedulerSyncError(sync_error::Stopped{});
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
    if (!block) return detail::node_error(std::move(block).error());
    if (block->height > checkpoint.height) {
      log()->info("Tx {} is confirmed in block {} at height {}, but is not deeply confirmed (checkpoint height {}).",
                  hex(txid), hex(*raw->block_hash), block->height, checkpoint.height);
    } else {
      log()->error("PegoutScheduler::track_mempool: {}.",
                   PegoutSchedulerSyncError(sync_error::DeeplyConfirmedTxNotFinalized{txid}).debug());
    }
  }
  return track_signed_spends(client, stop);
}


}  // namespace selvane::pegout_scheduler
