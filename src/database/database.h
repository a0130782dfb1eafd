#pragma once
// The member's persistent store: one LMDB environment in the --db directory.
//
// Trees (named databases) and their keys:
//   "utxos"       outpoint: txid (internal order) then vout little-endian -> Utxo
//   "pegouts"     pegout id: txid then idx big-endian                      -> PegoutRequest
//   "pids"        pegout id, as "pegouts"                                  -> FinalizedPegout
//   "trackedtxs"  txid (internal order)                                    -> Tx
//   "psbt"        signing session id (32 bytes)                            -> session PSBT
//   "frozen"      signing session id (32 bytes)                            -> marker byte: the
//                 session's PSBT is frozen at its package to sign
//   "pidsfinal"   pegout id, as "pids"                                     -> when the entry
//                 of "pids" was finalized: seconds since the epoch, 8 bytes big-endian
//   "pidsdue"     that time as in "pidsfinal", then the pegout id           -> empty: the
//                 finalized pegouts in the order they fall due for pruning
//   "released"    txid (internal order)                                    -> marker byte: a tracked
//                 transaction whose pegouts were put back to pending while it stays tracked
//   "sessionhints"  txid (internal order)                                  -> what a session PSBT of
//                 that transaction names: pegouts by output, owners of pegins by input (SessionTx)
//   "sessionhintorder"  keeping sequence number (8 bytes big-endian) then txid -> empty: the kept
//                 session transactions oldest first ("sessiontxs" and "sessiontxorder", which
//                 held the earlier form, are dropped at opening)
//   "settled"     outpoint, as "utxos"                                     -> an output of a
//                 finalized payment of the federation that is not change, claimed or not
//                 (SettledOutput, with the time it was stored)
//   "settledspk"  SHA-256 of the script of a "settled" output, then its outpoint -> empty
//   "settledpaid" outpoint, as "settled"                                   -> the pegout key of the
//                 request that output paid (when known)
//   "settleddue"  the time a "settled" output was stored, then its outpoint -> empty
//   "pegoutspk"   SHA-256 of a pending request's script, then its pegout key -> empty
//   "finalspent"  outpoint, as "utxos"                                     -> when a block this
//                 member finalized spent it: seconds since the epoch, 8 bytes big-endian
//   "finalspentdue"  that time, then the outpoint                          -> empty: "finalspent"
//                 in the order it falls due for pruning
//   "r1dkg", "r2dkg"  kept empty
// and six fixed keys: "keypk", "pubpk", "root", "troot", "proot",
// "pegoutmgrtip". Every entry of "pids" has one in "pidsfinal" and one in
// "pidsdue", written in the same transaction. Trees iterate in ascending byte order of their keys, so
// vout 256 comes before vout 1 in "utxos" while idx 1 comes before idx 256 in
// "pegouts" and "pids".
//
// Guarantees beyond the plain record operations:
// - Every operation commits all its writes in one transaction, across trees
//   when it touches several: a crash never leaves one half done. A killed
//   process loses nothing an operation reported done; flush() makes it
//   survive an OS crash as well.
// - The roots "root", "troot" and "proot" always equal the Merkle root of
//   "utxos", "trackedtxs" and "pegouts" when an operation ends; an empty
//   tree has no root (read as 32 zero bytes by the wallet state).
// - The directory is created 0700 and its files 0600.
//
// `Database` is a cheap handle: copies share the store and may be used from
// any thread at once.
#include "database/errors.h"
#include "database/records.h"
#include "merkle/merkle.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace selvane::database {

namespace detail {
class Env;
}

// At most this many session transactions are kept; keeping one more drops
// the oldest. Sessions run minutes apart and a kept one is dropped once its
// transaction is finalized, so only lost sessions accumulate.
inline constexpr std::size_t kMaxSessionTxs = 1024;

// Finalized pegouts are kept this long after their finalization.
inline constexpr std::uint64_t kFinalizedPegoutRetentionSecs = 7'776'000;  // 90 days

// One chunk of the finalized-pegout stream.
struct FinalizedPegoutsChunk {
  std::vector<FinalizedPegout> pegouts;
  std::uint64_t chunk_index = 0;
  std::uint64_t total_chunks = 0;  // as announced when the stream started

  std::string debug(bool alt = false) const;
};

class FinalizedPegoutsStream;

// What finalizing one block writes (Database::finalize_block).
struct BlockFinalization {
  btc::BlockHash block;                  // becomes the scheduler tip
  std::vector<Utxo> utxos;               // change of the block's payments
  std::vector<btc::OutPoint> spent;      // wallet outpoints the block spends
  std::vector<btc::Txid> untracked;      // tracked transactions that leave
  std::vector<PegoutRequest> restored;   // their requests that nothing pays any more
  std::vector<FinalizedPegout> finalized;
  std::vector<SettledOutput> settled;    // outputs of the block's payments that are not change
  std::vector<btc::Txid> dropped_hints;  // session transactions no longer kept
};

// Where a signing session stands, as its stored PSBT shows.
enum class SigningStatus : int { Running = 0, Finalized = 1, Failed = 2 };

// The three roots and the commitment over them, as GetWalletState answers.
struct WalletState {
  merkle::Hash utxo_root{};
  merkle::Hash tracked_tx_root{};
  merkle::Hash pending_pegouts_root{};
  merkle::Hash wallet_state_commitment{};
};

class Database {
 public:
  // Opens the store in `dir`, creating the directory and the trees when
  // absent. A directory already open in this process is shared. A store
  // written before finalization times were kept gets them once: finalized
  // pegouts without one are finalized now, and those without a timestamp
  // get the timestamp now.
  static DbResult<Database> open(const std::filesystem::path& dir);

  // Makes every committed operation durable against an OS crash.
  DbResult<void> flush() const;

  // ---- UTXO set ("utxos"; its root is "root") ----
  DbResult<std::optional<Utxo>> get_utxo(const btc::OutPoint& outpoint) const;
  // Stores each UTXO whose outpoint is not stored yet (the first of repeated
  // outpoints); stored ones stay unchanged. Returns how many were written.
  DbResult<std::size_t> store_utxos(std::span<const Utxo> utxos) const;
  // Every UTXO in key order. A key or value that does not decode is fatal.
  DbResult<std::vector<Utxo>> get_all_utxos() const;
  // Every UTXO in key order, each decoded by decode_utxo_entry; the list
  // ends at the first error, which is its last element.
  DbResult<std::vector<DbResult<Utxo>>> iter_utxos() const;
  // The UTXOs by outpoint, or the first error of iter_utxos.
  DbResult<std::map<btc::OutPoint, Utxo>> get_utxo_map() const;
  // Which of `outpoints` are stored UTXOs, read in one transaction.
  DbResult<std::set<btc::OutPoint>> stored_outpoints(std::span<const btc::OutPoint> outpoints) const;
  // Removes the UTXOs at these outpoints (absent ones are no error).
  DbResult<void> remove_utxos(std::span<const btc::OutPoint> outpoints) const;
  // Replaces the whole set by `utxos` (stored as store_utxos would).
  DbResult<void> reset_utxos(std::span<const Utxo> utxos) const;
  DbResult<void> clear_utxos() const;

  // ---- pending pegouts ("pegouts"; its root is "proot") ----
  // Replaces a request stored with the same id.
  DbResult<void> store_pegout_request(const PegoutRequest& request) const;
  // Stores the requests whose id is not stored yet; stored ones stay.
  DbResult<void> store_pegout_requests(std::span<const PegoutRequest> requests) const;
  DbResult<std::vector<PegoutRequest>> get_pending_pegouts() const;
  // The pending requests to any of `scripts` (each once), found through
  // their index by script: the others are not read.
  DbResult<std::vector<PegoutRequest>> get_pending_pegouts_paying(std::span<const btc::Bytes> scripts) const;
  DbResult<std::uint64_t> count_pending_pegouts() const;
  // The n oldest pending requests (is_older), oldest first.
  DbResult<std::vector<PegoutRequest>> get_oldest_pegout_requests(std::size_t n) const;
  DbResult<void> remove_pegout_requests(std::span<const PegoutId> ids) const;
  DbResult<void> clear_pending_pegouts() const;

  // ---- finalized pegouts ("pids") ----
  // A record new to "pids" is finalized when it is written (the clock's now
  // unless the operation is given one); replacing a record keeps its time.
  // Every write of finalized records takes their ids out of the pending
  // pegouts in the same transaction: a finalized pegout is never pending.
  DbResult<std::vector<FinalizedPegout>> get_finalized_pegouts() const;
  // Whether a pegout is finalized: one key lookup.
  DbResult<bool> is_finalized_pegout(const PegoutId& id) const;
  std::uint64_t count_finalized_pegouts() const;
  // One record replaces a stored one; two or more are stored only where
  // their id is absent.
  DbResult<void> store_finalized_pegouts(std::span<const FinalizedPegout> pegouts) const;
  // Stores the records whose id is absent, for any list length.
  DbResult<void> apply_finalized_pegouts_transaction(std::span<const FinalizedPegout> pegouts) const;
  // Stores the records whose id is absent, with `now` as their finalization
  // time (and as their timestamp when they have none), and removes their
  // ids from the pending pegouts, in one transaction: a pegout paid by a
  // deeply confirmed transaction is never pending beside its finalized
  // record. Returns how many records were new; stored ones stay unchanged,
  // so finalizing a block again after a restart adds nothing.
  DbResult<std::size_t> finalize_pegouts(std::span<const FinalizedPegout> pegouts, SystemTime now) const;
  // Replaces every finalized pegout by `pegouts` (stored as
  // store_finalized_pegouts would).
  DbResult<void> reset_finalized_pegouts(std::span<const FinalizedPegout> pegouts) const;
  DbResult<void> clear_finalized_pegouts() const;
  // Removes records finalized more than the retention period before now,
  // whatever their request's timestamp, and the settled outputs and the
  // outpoints spent by finalized blocks kept as long ago. Reads only the due
  // records.
  DbResult<void> prune_finalized_pegouts() const;
  DbResult<void> prune_finalized_pegouts(SystemTime now) const;
  // The finalized pegouts in key order, chunk_size (at least 1) at a time.
  FinalizedPegoutsStream finalized_pegouts_stream(std::uint64_t chunk_size) const;

  // ---- tracked transactions ("trackedtxs"; its root is "troot") ----
  // Replaces a record stored under the same txid.
  DbResult<void> store_tracked_tx(const Tx& tx) const;
  DbResult<std::vector<Tx>> get_tracked_txs() const;
  // Puts the pegouts of a tracked transaction back to pending and stops
  // tracking it, in one transaction: a crash never leaves one without the
  // other. One request overwrites; several are stored where absent.
  DbResult<void> untrack_and_restore_pegouts(const btc::Txid& txid,
                                             std::span<const PegoutRequest> requests) const;
  // Removing a tracked transaction also drops its released marker.
  DbResult<void> remove_tracked_tx(const btc::Txid& txid) const;
  // Marks a tracked transaction as released and stores `restored` as pending
  // (where absent), in one transaction; the transaction stays tracked.
  DbResult<void> release_tracked_tx(const btc::Txid& txid, std::span<const PegoutRequest> restored) const;
  DbResult<std::vector<btc::Txid>> get_released_txids() const;
  // Gives `build` the pending request of each id of `paid` (in that order,
  // none where the id is not pending) and, when it answers a record, stores
  // that record (replacing one under its txid, dropping its released
  // marker) and removes the ids of its requests from the pending pegouts,
  // all in one transaction. Nothing is written when `build` answers none.
  // `build` must not use the store itself.
  using TrackedTxBuilder = std::function<std::optional<Tx>(std::span<const std::optional<PegoutRequest>> pending)>;
  DbResult<std::optional<Tx>> track_tx_paying(std::span<const PegoutId> paid, const TrackedTxBuilder& build) const;

  // ---- session PSBTs ("psbt") ----
  // Stores `psbt` under the session, combined into the PSBT already stored
  // there (BIP 174 combination: the unsigned transactions must match; for a
  // key both hold, `psbt`'s value wins; a single field the stored PSBT sets
  // keeps its value). Reading, combining and writing are one transaction, so
  // concurrent calls for one session never lose each other's entries.
  // Returns the stored value's length.
  DbResult<std::size_t> store_psbt(const util::SessionId& session, const btc::Psbt& psbt) const;
  DbResult<std::optional<btc::Psbt>> get_psbt(const util::SessionId& session) const;
  // Writes `psbt` as the session's PSBT, replacing (never combining with)
  // the stored one. A frozen session stays frozen.
  DbResult<void> replace_psbt(const util::SessionId& session, const btc::Psbt& psbt) const;
  // replace_psbt and the frozen marker, in one transaction.
  DbResult<void> freeze_psbt(const util::SessionId& session, const btc::Psbt& psbt) const;
  DbResult<bool> is_psbt_frozen(const util::SessionId& session) const;
  // What an update of a session PSBT writes: the new PSBT, and whether the
  // session becomes frozen with it.
  struct PsbtUpdate {
    btc::Psbt psbt;
    bool freeze = false;
  };
  // Gives the stored PSBT (none when absent) and the frozen marker; returns
  // what to write, or none to write nothing.
  using PsbtUpdater =
      std::function<std::optional<PsbtUpdate>(const std::optional<btc::Psbt>& stored, bool frozen)>;
  // Reads the session, lets `update` decide and writes its answer, all in one
  // write transaction: no other write to the store comes in between. `update`
  // must not use the store itself.
  DbResult<void> update_psbt(const util::SessionId& session, const PsbtUpdater& update) const;
  // Session ids in ascending order: with max_results m > 0 the first m - 1,
  // with 0 all of them.
  DbResult<std::vector<util::SessionId>> list_session_ids(std::uint32_t max_results) const;
  // Failed without a stored PSBT; Finalized when every input of a copy
  // finalizes as a taproot key-path spend whose signature verifies; else Running.
  DbResult<SigningStatus> get_signing_status(const util::SessionId& session) const;

  // ---- session transactions ("sessionhints", "sessionhintorder") ----
  // Keeps what a session PSBT names under the txid of its unsigned
  // transaction. A record kept under that txid already keeps its pegouts
  // (the first stands) and gains the owners named for its inputs that it
  // lacks: one checked owner per input, and a few unchecked ones for an
  // input without a checked owner (dropped once it has one). Time linear
  // in the record and `tx`. Beyond kMaxSessionTxs the oldest is dropped.
  DbResult<void> keep_session_tx(const SessionTx& tx) const;
  // None when nothing (readable) is kept under the txid.
  DbResult<std::optional<SessionTx>> get_session_tx(const btc::Txid& txid) const;

  // ---- outputs of finalized payments ("settled") ----
  // The output kept at `outpoint`, with the request it paid when known.
  DbResult<std::optional<SettledOutput>> get_settled_output(const btc::OutPoint& outpoint) const;
  DbResult<bool> is_settled_output(const btc::OutPoint& outpoint) const;
  // The outputs kept that have paid no request here yet.
  DbResult<std::vector<SettledOutput>> get_unclaimed_outputs() const;
  // Stores requests that arrive from the chain: a request that an unclaimed
  // output pays is finalized at once (at `now`, with its height and time)
  // and claims that output, every other one becomes pending (a single
  // request replaces a pending one with its id; several are stored where
  // absent). One transaction. Returns the ids finalized on arrival.
  DbResult<std::vector<PegoutId>> store_arriving_pegout_requests(std::span<const PegoutRequest> requests,
                                                                 SystemTime now) const;

  // ---- finalized blocks ----
  // Writes everything the finalization of one block records, with the block
  // as the scheduler tip, in one transaction: a crash or a failure leaves
  // the block finalized whole or not at all. In order: `utxos` stored where
  // absent, `spent` removed from the UTXO set, `untracked` no longer
  // tracked, `restored` pending again where neither pending nor finalized,
  // `finalized` recorded and taken out of pending (as finalize_pegouts),
  // `settled` kept (an outpoint kept already stays as it was), the session transactions of
  // `dropped_hints` dropped, the finalized pegouts and settled outputs due
  // pruned, the tip written and the roots brought in step. Every outpoint of
  // `spent` is also kept as spent by a finalized block (at `now`, unless kept
  // already) and pruned, as finalized pegouts are, after the retention
  // period. Returns how many finalized records were new.
  DbResult<std::size_t> finalize_block(const BlockFinalization& block, SystemTime now) const;
  // Which of `outpoints` a block this member finalized spent, read in one
  // transaction. A store written before these were kept knows none of the
  // blocks it finalized then.
  DbResult<std::set<btc::OutPoint>> spent_by_finalized_blocks(std::span<const btc::OutPoint> outpoints) const;

  // ---- FROST key packages ("keypk", "pubpk") ----
  DbResult<std::optional<frost::KeyPackage>> get_key_package() const;
  DbResult<void> store_key_package(const frost::KeyPackage& package) const;
  DbResult<std::optional<frost::PublicKeyPackage>> get_public_key_package() const;
  DbResult<void> store_public_key_package(const frost::PublicKeyPackage& package) const;
  // Both packages in one transaction: never one without the other.
  DbResult<void> store_key_packages(const frost::KeyPackage& key_package,
                                    const frost::PublicKeyPackage& public_key_package) const;

  // ---- pegout scheduler tip ("pegoutmgrtip") ----
  DbResult<std::optional<btc::BlockHash>> get_pegout_manager_tip() const;
  DbResult<void> store_pegout_manager_tip(const btc::BlockHash& hash) const;

  // ---- Merkle roots ----
  // Recompute one root from its tree. Every changing operation already does.
  DbResult<void> update_utxos_root() const;
  DbResult<void> update_tracked_txs_root() const;
  DbResult<void> update_pegouts_root() const;
  // The stored root, absent when its tree is empty or never had entries.
  DbResult<std::optional<merkle::Hash>> get_utxos_root() const;
  DbResult<std::optional<merkle::Hash>> get_tracked_txs_root() const;
  DbResult<std::optional<merkle::Hash>> get_pegouts_root() const;

  // The shared environment (for the store's own internals).
  const std::shared_ptr<detail::Env>& env() const { return env_; }

 private:
  explicit Database(std::shared_ptr<detail::Env> env) : env_(std::move(env)) {}
  std::shared_ptr<detail::Env> env_;
};

// Reads the finalized pegouts chunk by chunk, each when asked for: the count
// when it starts (which fixes the number of chunks announced), then the next
// run of keys after the last one read, in key order. Only the current chunk
// is held: keys removed meanwhile are skipped, and a stream ends at the last
// key or at the number of chunks it announced, whichever comes first.
class FinalizedPegoutsStream {
 public:
  // The next chunk or error; nullopt when the stream has ended.
  std::optional<DbResult<FinalizedPegoutsChunk>> next();

 private:
  friend class Database;
  FinalizedPegoutsStream(Database db, std::uint64_t chunk_size);

  Database db_;
  std::uint64_t chunk_size_;
  bool started_ = false;
  bool ended_ = false;
  std::uint64_t count_ = 0;  // ids when the stream started
  std::uint64_t total_ = 0;
  std::uint64_t chunk_index_ = 0;
  std::optional<PegoutKey> last_;  // the last key read
};

// One "utxos" entry: the value is decoded first (DataCorruption), then the
// key must be an outpoint (else fatal "db very broken").
DbResult<Utxo> decode_utxo_entry(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);

// Leaves of the three roots.
merkle::Hash utxo_leaf(const btc::OutPoint& outpoint);
merkle::Hash tracked_tx_leaf(const btc::Txid& txid);
merkle::Hash pending_pegout_leaf(const PegoutId& id);

// The stored roots (32 zero bytes when absent) and their commitment.
DbResult<merkle::Hash> utxo_root(const Database& db);
DbResult<merkle::Hash> pending_pegouts_root(const Database& db);
DbResult<WalletState> wallet_state(const Database& db);

}  // namespace selvane::database
