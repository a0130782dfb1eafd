#pragma once
// Thin RAII layer over LMDB: one environment per store directory, one
// transaction object per operation.
#include "database/errors.h"
#include "util/result.h"

#include <lmdb.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace selvane::database::detail {

using ByteSpan = std::span<const std::uint8_t>;
template <class T>
using StoreResult = util::Result<T, StoreError>;

// The named databases of one environment.
struct Trees {
  MDB_dbi fixed;  // the fixed keys ("keypk", "root", ...)
  MDB_dbi utxos, r1dkg, r2dkg, psbt, trackedtxs, pegouts, pids;
  MDB_dbi frozen;  // session ids whose PSBT is frozen (empty values)
  MDB_dbi pidsfinal;  // pegout key -> finalization time of a "pids" entry
  MDB_dbi pidsdue;    // finalization time then pegout key, for pruning in time order
  MDB_dbi released;   // txids of tracked transactions whose pegouts went back to pending
  MDB_dbi sessionhints;      // txid of a session PSBT's transaction -> what it names
  MDB_dbi sessionhintorder;  // keeping sequence number -> txid, oldest first
  MDB_dbi settled;           // outpoint -> an output of a finalized payment that is not change
  MDB_dbi settledspk;        // SHA-256 of the output's script then outpoint -> empty: "settled" by script
  MDB_dbi settledpaid;       // outpoint -> the pegout key of the request a settled output paid
  MDB_dbi settleddue;        // time stored then outpoint -> empty: "settled" in pruning order
  MDB_dbi pegoutspk;         // SHA-256 of a pending request's script then its pegout key -> empty
  MDB_dbi finalspent;        // outpoint -> when a block this member finalized spent it
  MDB_dbi finalspentdue;     // that time then outpoint -> empty: "finalspent" in pruning order
};

class Env {
 public:
  // Opens (creating owner-only when absent) the store in `dir`.
  static StoreResult<std::shared_ptr<Env>> open(const std::filesystem::path& dir);
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  MDB_env* handle() const { return env_; }
  const Trees& trees() const { return trees_; }
  // Forces every committed transaction to disk.
  StoreResult<void> sync() const;

 private:
  Env() = default;
  MDB_env* env_ = nullptr;
  Trees trees_{};
};

class Cursor;

class Txn {
 public:
  static StoreResult<Txn> begin(const Env& env, bool write);
  Txn(Txn&& other) noexcept : txn_(other.txn_) { other.txn_ = nullptr; }
  Txn& operator=(Txn&&) = delete;
  ~Txn();

  StoreResult<void> commit();

  // The stored bytes stay valid until the transaction ends or writes again.
  StoreResult<std::optional<ByteSpan>> get(MDB_dbi dbi, ByteSpan key) const;
  StoreResult<void> put(MDB_dbi dbi, ByteSpan key, ByteSpan value);
  // Whether the key was there.
  StoreResult<bool> del(MDB_dbi dbi, ByteSpan key);
  // Removes every entry of the tree.
  StoreResult<void> clear(MDB_dbi dbi);
  StoreResult<std::uint64_t> count(MDB_dbi dbi) const;
  // Every entry in ascending key order until `visit` returns false.
  StoreResult<void> for_each(MDB_dbi dbi,
                             const std::function<bool(ByteSpan key, ByteSpan value)>& visit) const;

 private:
  friend class Cursor;
  explicit Txn(MDB_txn* txn) : txn_(txn) {}
  MDB_txn* txn_;
};

// Walks the keys of one tree in ascending order; it must not outlive its
// transaction. A key stays valid until the cursor moves or the tree changes.
class Cursor {
 public:
  static StoreResult<Cursor> open(const Txn& txn, MDB_dbi dbi);

  // None when the tree is empty.
  StoreResult<std::optional<ByteSpan>> first();
  // None past the last key.
  StoreResult<std::optional<ByteSpan>> next();
  // None when the tree is empty.
  StoreResult<std::optional<ByteSpan>> last();
  // The first key at or after `key`; none when there is none.
  StoreResult<std::optional<ByteSpan>> seek(ByteSpan key);
  // Removes the entry under the cursor; next() then gives the one after it.
  StoreResult<void> del();

 private:
  using Handle = std::unique_ptr<MDB_cursor, void (*)(MDB_cursor*)>;
  explicit Cursor(Handle handle) : cursor_(std::move(handle)) {}
  StoreResult<std::optional<ByteSpan>> move(MDB_cursor_op op);
  Handle cursor_;
};

}  // namespace selvane::database::detail
