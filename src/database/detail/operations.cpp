/*
 * Keeps the three Merkle roots in step with their trees and supplies the shared helpers: byte
 * views of fixed keys, the module logger, transaction errors and the clock. update_root gathers a
 * tree's leaves through leaves_of inside the caller's write transaction, then stores the root
 * under that tree's fixed key or deletes it.
 */
#include "database/detail/operations.h"

#include "database/database.h"
#include "util/log.h"

namespace selvane::database::detail {
namespace {

constexpr std::string_view kUtxosRootKey = "root";
constexpr std::string_view kTrackedTxsRootKey = "troot";
constexpr std::string_view kPegoutsRootKey = "proot";

// Builds one leaf per entry in the tree's ascending key order. A UTXO entry that does not decode
// stops the walk and comes back as an error; a tracked transaction or pegout request that does not
// decode panics.
DbResult<std::vector<merkle::Hash>> leaves_of(const Txn& txn, const Trees& trees, Rooted tree) {
  std::vector<merkle::Hash> leaves;
  const MDB_dbi dbi = tree == Rooted::Utxos ? trees.utxos : tree == Rooted::Pegouts ? trees.pegouts : trees.trackedtxs;
  // The count only sizes the vector, and it is taken from the same tree the switch walks.
  leaves.reserve(static_cast<std::size_t>(SELVANE_TRY(txn.count(dbi))));
  std::optional<DbError> failure;
  switch (tree) {
    case Rooted::Utxos:
      SELVANE_TRY(txn.for_each(trees.utxos, [&](ByteSpan key, ByteSpan value) {
        auto utxo = decode_utxo_entry(key, value);
        if (!utxo) {
          // The error cannot leave the visitor directly, so it is parked here and returned once
          // for_each stops on the false.
          failure = std::move(utxo).error();
          return false;
        }
        // The entry's key is the outpoint's byte form.
        leaves.push_back(merkle::leaf(key));
        return true;
      }));
      break;
    case Rooted::TrackedTxs:
      SELVANE_TRY(txn.for_each(trees.trackedtxs, [&](ByteSpan, ByteSpan value) {
        auto tx = decode_tx(value);
        if (!tx) util::panic("corrupt db: pending tx");
        leaves.push_back(tracked_tx_leaf(tx->txid));
        return true;
      }));
      break;
    case Rooted::Pegouts:
      SELVANE_TRY(txn.for_each(trees.pegouts, [&](ByteSpan, ByteSpan value) {
        auto request = decode_pegout_request(value);
        if (!request) util::panic("corrupt db: pending tx");
        leaves.push_back(pending_pegout_leaf(request->id));
        return true;
      }));
      break;
  }
  if (failure) return util::err(std::move(*failure));
  return leaves;
}

}  // namespace

// A view over the string's characters, not a copy: it is valid only while they are, which for the
// root-key constants is the whole program.
ByteSpan key_bytes(std::string_view key) {
  return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}

const std::shared_ptr<spdlog::logger>& log() {
  // Created on the first call; later calls return the same logger.
  static const auto logger = util::logger("selvanelib::database");
  return logger;
}

DbError transaction_error(const util::Error& error) {
  return DbError{db_error::Transaction{error.display()}};
}

std::string_view root_key(Rooted tree) {
  switch (tree) {
    case Rooted::Utxos:
      return kUtxosRootKey;
    case Rooted::TrackedTxs:
      return kTrackedTxsRootKey;
    case Rooted::Pegouts:
      return kPegoutsRootKey;
  }
  // Reached only for a value outside the three enumerators.
  return {};
}

// Recomputes one root inside a write transaction; an empty tree has none.
DbResult<void> update_root(Txn& txn, const Trees& trees, Rooted tree) {
  auto leaves = SELVANE_TRY(leaves_of(txn, trees, tree));
  const auto key = key_bytes(root_key(tree));
  auto root = merkle::root(std::move(leaves));
  // With no leaves the stored root is deleted, so a reader finds none rather than a stale one.
  if (!root) {
    SELVANE_TRY(txn.del(trees.fixed, key));
    return {};
  }
  SELVANE_TRY(txn.put(trees.fixed, key, *root));
  return {};
}

DbResult<std::uint64_t> seconds_since_epoch(SystemTime now) {
  const auto since = now.time_since_epoch();
  // A clock set before the epoch is an error rather than a wrapped huge unsigned value.
  if (since.count() < 0) return util::err(DbError{db_error::DurationSinceEpoch{ClockBeforeEpochError{}}});
  // duration_cast truncates: 1,700,000,000.9 s gives 1,700,000,000.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

DbResult<std::uint64_t> seconds_now() { return seconds_since_epoch(std::chrono::system_clock::now()); }

}  // namespace selvane::database::detail
