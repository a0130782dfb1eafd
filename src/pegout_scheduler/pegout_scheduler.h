#pragma once
// PegoutScheduler: the server's follower of the Bitcoin chain.
//
// It keeps a window of the most recent blocks it connected (oldest first,
// never empty, at most `depth` entries between synchronisations), the
// federation's signed transactions it tracks, and for each outpoint those
// transactions spend, the txids that spend it. A synchronisation moves the
// window forward block by block through the Bitcoin node, rolls it back on a
// reorganisation and finalizes every block that leaves it: the change
// outputs of its tracked transactions become UTXOs, the outpoints they spent
// leave the UTXO set and their pegouts are recorded as finalized.
//
// Choices that keep funds safe:
// - Members meet the chain at different moments, so what a member records
//   of a signed transaction comes from the transaction itself: every pegout
//   its outputs pay, taken from pending or from another tracked transaction
//   paying the same id. Tracking a transaction already tracked merges the
//   pegouts it pays.
// - A rolled-back block's tracked transactions stay tracked: the node puts
//   them back into its mempool, and paying their pegouts again from other
//   inputs could pay twice. They are confirmed again when a new block holds
//   them.
// - Finalizing a block is one store transaction: its UTXO changes, what
//   its payments paid, the pending and tracking changes, the dropped hints,
//   pruning and the block as the stored tip commit together. A kill or a
//   failure leaves the block wholly finalized or not at all; a block leaves
//   the window only once its finalization committed, a failed one is
//   retried by the next synchronisation, and a restart resumes after the
//   last block finalized (a checkpoint not reached keeps what it
//   finalized).
// - A tracked transaction the node no longer has, none of whose inputs is
//   spent, is released: its pegouts go back to pending but it stays tracked,
//   so that the next transaction paying them spends one of its inputs and
//   the two can never both confirm (anyone holding the old signed
//   transaction can still broadcast it). A transaction is released once
//   until it is tracked again (signed or broadcast anew).
// - A pegout goes back to pending only when it is neither finalized nor
//   paid by another tracked transaction that is not released: a pegout is
//   paid at most once.
// - Finalizing a block judges by the block's own spends of the wallet's
//   outpoints: a tracked transaction in the block is finalized whenever it
//   was tracked, every other tracked transaction spending an outpoint the
//   block spends can never confirm and is dropped (with every tracked
//   transaction spending one of its outputs), and every wallet UTXO the
//   block spends leaves the UTXO set.
// - A member learns every payment of the federation, whether or not it
//   signed it, from the transaction alone: round packages carry no sender
//   signature. A transaction of a finalized block is a payment of the
//   federation only when it spends an output the federation's key controls
//   (a wallet UTXO, an outpoint a tracked transaction spends, the change of
//   a payment, or an output at the change script or at the gateway script
//   of an EVM address a kept package names for that input, every owner
//   named being tried). Its change, the last output when it pays the
//   change script, becomes a UTXO; each other output pays a request whose
//   script is the output's and whose value less the share of the fee the
//   builder's split gives that output (together with the outputs matched
//   before) is the output's value: a pending request, or one of a tracked
//   transaction the payment conflicts with, never one that a transaction
//   that may still confirm pays. A kept package only chooses between
//   requests paid alike, else the oldest goes; an output that pays none is
//   kept as unclaimed, and the request it pays is finalized when it
//   arrives. A tracked payment's outputs are kept the same way, with the
//   ids they paid; one paying an id finalized already pays an alike pending
//   request or is kept unclaimed. A payment is settled once. Only change
//   is the wallet's: no other output of any transaction becomes a UTXO.
// - A transaction that only a kept package points at, which the node
//   cannot give, is no payment: packages are anyone's, and it never holds
//   up the synchronisation.
// - Putting an unmined transaction's pegouts back to pending stores them
//   before the transaction stops being tracked, so no failure in between
//   loses them.
// - Node answers that contradict each other end the synchronisation with an
//   error and leave the window as it was.
//
// The scheduler has no lock of its own: its owner keeps it behind a mutex
// held for a whole operation (sync_pegout_scheduler takes it).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "bitcoin/address.h"
#include "bitcoin/block.h"
#include "bitcoin/hash_types.h"
#include "bitcoin/script.h"
#include "bitcoin/transaction.h"
#include "bitcoind/client.h"
#include "database/database.h"
#include "frost/frost.h"
#include "telemetry/metrics.h"
#include "util/error.h"
#include "util/result.h"
#include "wallet/keys.h"

namespace selvane::pegout_scheduler {

using bitcoin::BlockHash;
using bitcoin::OutPoint;
using bitcoin::Txid;
using database::Database;
using database::DbError;
using database::PegoutRequest;
using database::SystemTime;

namespace block_error {
using CantConnectBlock = util::Unit<"CantConnectBlock", "can't connect block">;
}  // namespace block_error
// A block that does not extend the window, or node answers that contradict it.
struct BlockError : util::ErrorEnum<BlockError, block_error::CantConnectBlock> {
  using ErrorEnum::ErrorEnum;
};

namespace pegout_scheduler_sync_error {
using CheckPointNotReached = util::Unit<"CheckPointNotReached", "target sync checkpoint not reached yet">;
using NodeNotSynced = util::Unit<"NodeNotSynced", "the bitcoind isn't synced yet">;
using Rpc = util::Wrap<"Rpc", "bitcoind RPC error: ", bitcoind::ClientError>;
using DeepReorg = util::Unit<"DeepReorg", "deep reorg wiped out entire index">;
using Block = util::Fixed<"Block", "failed to connect block to the index", BlockError, util::NoCause>;
using Db = util::Wrap<"Db", "database error: ", DbError>;
using TrackedTxNotInBlock = util::Wrap<"TrackedTxNotInBlock", "tracked tx not included in a block: ", Txid>;
using DeeplyConfirmedTxNotFinalized =
    util::Wrap<"DeeplyConfirmedTxNotFinalized", "deeply confirmed tx not finalized: ", Txid>;
using IncorrectChangeOutputCreated =
    util::Unit<"IncorrectChangeOutputCreated", "incorrect change output created">;
using Stopped = util::Unit<"Stopped", "synchronisation stopped: its caller left">;
using TipUnsettled =
    util::Unit<"TipUnsettled", "the node's tip changed during every check of the window against it">;
}  // namespace pegout_scheduler_sync_error

// The error of chain synchronisation and mempool tracking.
struct PegoutSchedulerSyncError
    : util::ErrorEnum<PegoutSchedulerSyncError, pegout_scheduler_sync_error::CheckPointNotReached,
                      pegout_scheduler_sync_error::NodeNotSynced, pegout_scheduler_sync_error::Rpc,
                      pegout_scheduler_sync_error::DeepReorg, pegout_scheduler_sync_error::Block,
                      pegout_scheduler_sync_error::Db, pegout_scheduler_sync_error::TrackedTxNotInBlock,
                      pegout_scheduler_sync_error::DeeplyConfirmedTxNotFinalized,
                      pegout_scheduler_sync_error::IncorrectChangeOutputCreated,
                      pegout_scheduler_sync_error::Stopped, pegout_scheduler_sync_error::TipUnsettled> {
  using ErrorEnum::ErrorEnum;
};

namespace stored_key_error {
using KeyConversion = util::Wrap<"KeyConversion", "Key conversion error: ", wallet::KeyConversionError>;
using Db = util::Wrap<"Db", "Db error: ", DbError>;
}  // namespace stored_key_error
// Reading the stored group key and converting it. Only its debug text is
// ever shown; the display texts exist for completeness.
struct StoredKeyError : util::ErrorEnum<StoredKeyError, stored_key_error::KeyConversion, stored_key_error::Db> {
  using ErrorEnum::ErrorEnum;
};

namespace add_tx_error {
using MissingPegoutOutput =
    util::Wrap<"MissingPegoutOutput", "tx doesn't contain all pegouts: no output pays pegout ", util::PegoutId>;
using UnknownPegout =
    util::Wrap<"UnknownPegout", "tx pays a pegout that is neither pending nor tracked: ", util::PegoutId>;
using NoConflictingInput = util::Wrap<"NoConflictingInput",
                                      "tx shares no input with a tracked tx paying the same pegout: ", util::PegoutId>;
}  // namespace add_tx_error
// A transaction handed to add_tx that does not pay every request, or one
// that pays a pegout this member has no request for.
struct AddTxError : util::ErrorEnum<AddTxError, add_tx_error::MissingPegoutOutput, add_tx_error::UnknownPegout,
                                    add_tx_error::NoConflictingInput> {
  using ErrorEnum::ErrorEnum;
};

namespace track_tx_error {
using AddTx = util::Wrap<"AddTx", "", AddTxError>;
using Db = util::Wrap<"Db", "Db error: ", DbError>;
}  // namespace track_tx_error
// Why track_tx tracks nothing.
struct TrackTxError : util::ErrorEnum<TrackTxError, track_tx_error::AddTx, track_tx_error::Db> {
  using ErrorEnum::ErrorEnum;
};

template <class T>
using SyncResult = util::Result<T, PegoutSchedulerSyncError>;

// One entry of the window.
struct IndexedBlock {
  std::vector<Txid> relevant_txs;         // tracked transactions of the block, in block order
  std::vector<OutPoint> relevant_inputs;  // outpoints of tracked txs spent by other txs of the block
  BlockHash hash;
  // Every outpoint the block's transactions spend, with the spender's txid,
  // in block order. Finalization judges by these against the wallet as it
  // stands then: a member may store a UTXO, or track a transaction, only
  // after it connected the block that spends it.
  std::vector<std::pair<OutPoint, Txid>> spends;
  // Every output of the block's transactions that pays the federation's
  // change script, in block order: a payment of the federation this member
  // did not track gives its change back through these.
  std::vector<std::pair<OutPoint, bitcoin::TxOut>> federation_outputs;

  friend bool operator==(const IndexedBlock&, const IndexedBlock&) = default;
};

using WallClock = std::function<SystemTime()>;

class PegoutScheduler {
 public:
  // The window holds the start block alone (both lists empty), which is also
  // the last finalized block; `txs` are indexed in order.
  PegoutScheduler(std::uint32_t depth, std::vector<database::Tx> txs, const BlockHash& start, Database db,
                  telemetry::TelemetryHandle metrics, std::uint16_t self_id, bitcoin::Network network);

  // Start-up: from the stored tip and tracked transactions, or from
  // `fallback_checkpoint` when no tip is stored. Stored tracked transactions
  // are read in both cases, so that none is forgotten after a restart
  // without a tip.
  static util::Result<PegoutScheduler, DbError> load(Database db, const BlockHash& fallback_checkpoint,
                                                     std::uint32_t depth, telemetry::TelemetryHandle metrics,
                                                     std::uint16_t self_id, bitcoin::Network network);

  // Adds `tx` to the spender lists of its inputs and to the tracked
  // transactions (replacing a record with the same txid).
  void index_tx(database::Tx tx);

  // The federation's change script: the BIP 341 key-path output of the
  // stored group key; nullopt when no public key package is stored.
  util::Result<std::optional<bitcoin::Script>, StoredKeyError> change_spk() const;

  // Follows the node's chain until `checkpoint` has left the window (see the
  // class comment); CheckPointNotReached when it is still inside it or not
  // yet in the chain. Each block it finalizes is stored as the tip with its
  // finalization, whatever the outcome.
  // A requested `stop` ends it with Stopped before its next node call or
  // store write, and cuts short a node call in flight; blocks already
  // connected or finalized stay so. The window is checked against the tip
  // again while the tip changes during the check, a bounded number of
  // times (TipUnsettled after that).
  SyncResult<void> sync_until(const bitcoind::BitcoindClient& client, const BlockHash& checkpoint,
                              std::stop_token stop = {});

  // Removes the newest window entry; its tracked transactions stay tracked.
  void rollback_tip();

  // Appends a block whose previous block is the newest window entry; a
  // block that does not connect leaves the window unchanged (Block error).
  SyncResult<void> connect_block(const bitcoin::Block& block, std::uint64_t height);

  // Starts tracking a signed transaction paying `requests`; returns the
  // record now tracked, for the caller to store. The output paying each
  // request is the first whose script is the request's; the outputs paying
  // the change script are the change outputs.
  util::Result<database::Tx, AddTxError> add_tx(const bitcoin::Transaction& tx,
                                                std::vector<PegoutRequest> requests, SystemTime created);

  // How track_tx meets a paid id that is neither pending nor paid by a
  // tracked transaction, or one that another tracked transaction pays
  // without sharing an input: a transaction about to be signed is refused;
  // one already broadcast is tracked with the pegouts that are known.
  enum class UnknownPegouts { Refuse, Skip };

  // Tracks a signed transaction paying the pegout ids `paid` (those its
  // outputs carry). Its record lists one request per id: the pending one,
  // else the one of a tracked transaction (released or not) paying that id;
  // a record already tracked under the txid keeps its requests and gains
  // the new ones, and loses its released marker. Reading the pending
  // requests, storing the record and taking its pegouts out of pending are
  // one store transaction; memory follows once it is done. Nothing is
  // tracked (nullopt) when, with Skip, no request is known for an untracked
  // transaction. On failure nothing changes, in memory or in the store.
  util::Result<std::optional<database::Tx>, TrackTxError> track_tx(const bitcoin::Transaction& tx,
                                                                   std::span<const util::PegoutId> paid,
                                                                   SystemTime created, UnknownPegouts unknown);

  // Stops tracking `txid` (it must be tracked): its inputs leave the spender
  // lists, with every txid listed for them, and its record leaves the store.
  util::Result<void, DbError> un_track_tx(const Txid& txid);
  // Stores the record's pegout requests as pending again.
  util::Result<void, DbError> restore_pending_pegouts(const database::Tx& record);

  // The untracked transactions of a block that may pay from the wallet,
  // by txid: each with its outputs and the outputs it spends, as the node
  // tells them.
  using SpendingTxs = std::map<Txid, bitcoind::SpendingTransaction>;

  // Finalizes a window entry; on success it is the last finalized block.
  // What an untracked transaction paid is learned only when `spending`
  // holds it (the synchronisation asks the node for each one that may be a
  // payment of the federation).
  util::Result<void, DbError> finalize_block(const IndexedBlock& entry, const SpendingTxs& spending = {});

  // Asks the node about every tracked transaction created before the
  // checkpoint's time that is not released yet; releases one the node does
  // not know (its mempool lookup fails with code -5, or a text holding
  // "transaction not in mempool" in any letter case) when none of its
  // inputs is spent. Then tracks each untracked mempool transaction
  // spending the wallet's UTXOs that carries the federation's key-path
  // signatures on every input, when a kept package names what it pays and
  // passes a signer's checks of its outputs; a node that cannot say what
  // spends them only leaves the payments to be learned from their blocks.
  // A requested `stop` ends it as it ends sync_until.
  SyncResult<void> track_mempool(const bitcoind::BitcoindClient& client,
                                 const bitcoind::BlockHeaderInfo& checkpoint, std::stop_token stop = {});

  // Which of `outpoints` a block this member has not finalized yet spends:
  // a block of the window above the last finalized one, or one the node's
  // chain holds above the window's newest (read once for all, from the
  // node's tip down, only as far as needed). A pegin spent there is still
  // the wallet's until that block is finalized, which learns the payment
  // from it (window_spends.cpp).
  util::Result<std::set<OutPoint>, bitcoind::ClientError> spent_above_finalized(
      const bitcoind::BitcoindClient& client, std::span<const OutPoint> outpoints) const;

  const std::deque<IndexedBlock>& last_blocks() const { return last_blocks_; }
  const std::unordered_map<Txid, database::Tx>& tracked_txs() const { return tracked_txs_; }
  const std::map<OutPoint, std::vector<Txid>>& input_spenders() const { return input_spenders_; }
  // Tracked transactions whose pegouts went back to pending.
  const std::set<Txid>& released() const { return released_; }
  const BlockHash& last_finalized() const { return last_finalized_; }
  std::uint32_t depth() const { return depth_; }
  const Database& db() const { return db_; }

  // The wall clock used to test the node's tip age (tests fix it).
  void set_wall_clock(WallClock clock) { clock_ = std::move(clock); }

 private:
  SyncResult<void> fail_rpc(std::string_view line, bitcoind::ClientError error);
  SyncResult<void> stopped() const;
  void count(std::string_view error_type) const;
  template <class F>
  auto timed(std::string_view label, F&& call) const;
  SyncResult<bitcoind::BlockHeaderInfo> header(const bitcoind::BitcoindClient& client, const BlockHash& hash);
  SyncResult<bitcoind::BlockHeaderInfo> tip_header(const bitcoind::BitcoindClient& client);
  SyncResult<void> finalize_oldest_beyond_depth(const bitcoind::BitcoindClient& client, const BlockHash& checkpoint,
                                                const std::stop_token& stop);
  util::Result<database::Tx, AddTxError> tracked_record(const bitcoin::Transaction& tx,
                                                        std::vector<PegoutRequest> requests,
                                                        SystemTime created) const;
  // The change script, or why there is none (the text of the stop when a
  // record needs it: a signed transaction implies a stored group key).
  struct ChangeScript {
    std::optional<bitcoin::Script> script;
    std::string missing;
  };
  ChangeScript expected_change() const;
  util::Result<database::Tx, AddTxError> tracked_record(const bitcoin::Transaction& tx,
                                                        std::vector<PegoutRequest> requests, SystemTime created,
                                                        const ChangeScript& change) const;
  std::optional<PegoutRequest> tracked_request(const util::PegoutId& id) const;
  std::optional<util::PegoutId> unconflicted_pegout(const bitcoin::Transaction& tx,
                                                    std::span<const util::PegoutId> paid) const;
  void refresh_pending_gauge() const;
  util::Result<std::vector<OutPoint>, DbError> wallet_spends(const IndexedBlock& entry) const;
  void forget_spends(const database::Tx& record);
  void forget(const Txid& txid);
  util::Result<std::vector<PegoutRequest>, DbError> unpaid_requests(const database::Tx& record,
                                                                    const std::set<Txid>& leaving) const;
  util::Result<void, DbError> release(const Txid& txid);
  util::Result<bool, bitcoind::ClientError> any_input_spent(const bitcoind::BitcoindClient& client,
                                                            const database::Tx& record) const;
  // Tracks the mempool's spends of the wallet's UTXOs that the federation
  // signed and a kept package names the pegouts of (signed_spends.cpp).
  SyncResult<void> track_signed_spends(const bitcoind::BitcoindClient& client, const std::stop_token& stop);
  util::Result<void, DbError> track_signed_spend(const bitcoin::Transaction& tx,
                                                 const std::map<OutPoint, database::Utxo>& utxos);
  // What the finalization of one block is about to write, with the ids it
  // finalizes and the requests still pending before it to the scripts its
  // payments pay (no other request can be paid by them).
  struct Settling {
    database::BlockFinalization plan;
    std::set<util::PegoutId> taken;
    std::vector<PegoutRequest> pending;
  };
  util::Result<std::vector<Txid>, DbError> untrack_conflict_losers(const IndexedBlock& entry,
                                                                   const std::set<Txid>& in_block,
                                                                   const std::set<OutPoint>& spent_by_block,
                                                                   Settling& settling) const;
  std::set<Txid> with_descendants(std::set<Txid> forgotten, const std::set<Txid>& in_block) const;
  // A transaction of a finalized block that pays from the wallet without
  // being tracked here.
  struct UntrackedPayment {
    Txid txid;
    std::vector<OutPoint> inputs;
    bitcoind::SpendingTransaction spending;
    std::optional<database::SessionTx> kept;
  };
  bool is_tracked_change(const OutPoint& outpoint) const;
  // A transaction that may be a payment, and whether it spends an outpoint
  // known to be the federation's (else only a kept package points at it).
  struct Candidate {
    Txid txid;
    bool known = false;
  };
  util::Result<std::vector<Candidate>, DbError> payment_candidates(const IndexedBlock& entry) const;
  SyncResult<SpendingTxs> spending_txs(const bitcoind::BitcoindClient& client, const IndexedBlock& entry);
  util::Result<std::optional<bitcoin::Script>, DbError> gateway_spk(const util::EvmAddress& address) const;
  util::Result<bool, DbError> spends_federation_script(const bitcoind::SpendingTransaction& tx,
                                                       const std::optional<database::SessionTx>& kept,
                                                       const bitcoin::Script& change) const;
  util::Result<std::vector<UntrackedPayment>, DbError> untracked_payments(const IndexedBlock& entry,
                                                                          const SpendingTxs& spending,
                                                                          const bitcoin::Script& change) const;
  util::Result<std::vector<PegoutRequest>, DbError> payable_requests(const UntrackedPayment& payment,
                                                                     const Settling& settling) const;
  util::Result<void, DbError> settle_tracked_payment(const database::Tx& record, Settling& settling) const;
  util::Result<void, DbError> settle_untracked_payment(const IndexedBlock& entry, const UntrackedPayment& payment,
                                                       const bitcoin::Script& change, Settling& settling) const;
  util::Result<database::Utxo, DbError> change_utxo(const OutPoint& outpoint, const bitcoin::TxOut& output) const;
  void refresh_finalized_gauge() const;

  std::deque<IndexedBlock> last_blocks_;
  std::unordered_map<Txid, database::Tx> tracked_txs_;
  std::map<OutPoint, std::vector<Txid>> input_spenders_;
  std::set<Txid> released_;
  BlockHash last_finalized_;
  Database db_;
  telemetry::TelemetryHandle metrics_;
  std::uint32_t depth_;
  std::uint16_t self_id_;
  bitcoin::Network network_;
  WallClock clock_ = [] { return std::chrono::system_clock::now(); };
};

// Whether the node is still syncing: in initial block download, or its tip
// is more than 3600 seconds older than `now`.
util::Result<bool, bitcoind::ClientError> is_node_syncing(const bitcoind::BitcoindClient& client,
                                                          const telemetry::TelemetryHandle& metrics,
                                                          bitcoin::Network network, std::uint16_t self_id,
                                                          SystemTime now = std::chrono::system_clock::now());

// Runs sync_until and on success stores the last finalized block as the
// scheduler tip, recomputes the UTXO root and flushes. The caller holds the
// scheduler's lock.
SyncResult<void> sync_and_store_tip(PegoutScheduler& scheduler, const bitcoind::BitcoindClient& client,
                                    const BlockHash& checkpoint, std::stop_token stop = {});

// Takes `lock`, then sync_and_store_tip.
SyncResult<void> sync_pegout_scheduler(std::mutex& lock, PegoutScheduler& scheduler,
                                       const bitcoind::BitcoindClient& client, const BlockHash& checkpoint);

}  // namespace selvane::pegout_scheduler
