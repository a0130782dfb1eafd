// The UTXO set ("utxos") and its root.
#include "database/database.h"

#include "database/detail/lmdb.h"
#include "database/detail/operations.h"
#include "util/panic.h"

namespace selvane::database {
namespace {

using detail::as_transaction;
using detail::read;
using detail::Rooted;
using detail::Trees;
using detail::Txn;
using detail::update_root;
using detail::write;
using ByteSpan = std::span<const std::uint8_t>;

// Writes each UTXO whose key is absent (the first of repeated outpoints).
DbResult<std::size_t> insert_absent_utxos(Txn& txn, const Trees& trees, std::span<const Utxo> utxos) {
  std::size_t written = 0;
  for (const Utxo& utxo : utxos) {
    const auto key = outpoint_key(utxo.outpoint);
    // For [x, y, x] on an empty tree the second x finds the first one's key, so the count is 2;
    // stored entries are never overwritten.
    if (SELVANE_TRY(txn.get(trees.utxos, key))) continue;
    SELVANE_TRY(txn.put(trees.utxos, key, encode_utxo(utxo)));
    ++written;
  }
  return written;
}

}  // namespace

// ---- UTXO set -------------------------------------------------------------

DbResult<std::set<btc::OutPoint>> Database::stored_outpoints(std::span<const btc::OutPoint> outpoints) const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::set<btc::OutPoint>> {
    std::set<btc::OutPoint> stored;
    for (const auto& outpoint : outpoints) {
      // Only outpoints whose key exists are kept; repeated inputs collapse into one set element.
      if (SELVANE_TRY(txn.get(env_->trees().utxos, outpoint_key(outpoint)))) stored.insert(outpoint);
    }
    return stored;
  });
}

DbResult<Utxo> decode_utxo_entry(ByteSpan key, ByteSpan value) {
  auto utxo = decode_utxo(value);
  // A value that fails to decode is an error the caller can handle, while a key that is not an
  // outpoint aborts the process.
  if (!utxo) return util::err(DbError{db_error::DataCorruption{std::move(utxo).error()}});
  auto outpoint = outpoint_from_key(key);
  if (!outpoint) util::panic("db very broken");
  // The returned Utxo takes its outpoint from the key.
  utxo->outpoint = *outpoint;
  return std::move(*utxo);
}

DbResult<std::optional<Utxo>> Database::get_utxo(const btc::OutPoint& outpoint) const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::optional<Utxo>> {
    auto value = SELVANE_TRY(txn.get(env_->trees().utxos, outpoint_key(outpoint)));
    // A missing key is success with an empty optional, not an error.
    if (!value) return std::optional<Utxo>{};
    auto utxo = decode_utxo(*value);
    if (!utxo) return util::err(DbError{db_error::DataCorruption{std::move(utxo).error()}});
    utxo->outpoint = outpoint;
    return std::optional<Utxo>{std::move(*utxo)};
  });
}

DbResult<std::size_t> Database::store_utxos(std::span<const Utxo> utxos) const {
  // An empty list returns 0 without opening a write transaction.
  if (utxos.empty()) return std::size_t{0};
  const Trees& trees = env_->trees();
  auto stored = write(*env_, [&](Txn& txn) -> DbResult<std::size_t> {
    auto written = insert_absent_utxos(txn, trees, utxos);
    if (!written) return utxos.size() == 1 ? std::move(written) : as_transaction(std::move(written));
    // The root is refreshed only when at least one new UTXO was written.
    if (*written > 0) SELVANE_TRY(update_root(txn, trees, Rooted::Utxos));
    return written;
  });
  return stored;
}

DbResult<std::vector<Utxo>> Database::get_all_utxos() const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::vector<Utxo>> {
    std::vector<Utxo> out;
    SELVANE_TRY(txn.for_each(env_->trees().utxos, [&](ByteSpan key, ByteSpan value) {
      auto outpoint = outpoint_from_key(key);
      // Any corrupt entry aborts the process here, whereas `iter_utxos` reports such entries as
      // errors.
      if (!outpoint) util::panic("corrupt db: outpoint");
      auto utxo = decode_utxo(value);
      if (!utxo) util::panic("corrupt db: utxo");
      utxo->outpoint = *outpoint;
      out.push_back(std::move(*utxo));
      return true;
    }));
    return out;
  });
}

DbResult<std::vector<DbResult<Utxo>>> Database::iter_utxos() const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::vector<DbResult<Utxo>>> {
    std::vector<DbResult<Utxo>> out;
    auto walked = txn.for_each(env_->trees().utxos, [&](ByteSpan key, ByteSpan value) {
      out.push_back(decode_utxo_entry(key, value));
      // Returning false stops the walk at the first entry that fails, so an error can only be the
      // last element.
      return out.back().has_value();
    });
    // A failure of the walk itself is appended as a final element while the outer result still
    // succeeds.
    if (!walked) out.push_back(DbError{std::move(walked).error()});
    return out;
  });
}

DbResult<std::map<btc::OutPoint, Utxo>> Database::get_utxo_map() const {
  // The first error element, from decoding or from the walk, becomes the error of the whole call.
  auto entries = SELVANE_TRY(iter_utxos());
  std::map<btc::OutPoint, Utxo> out;
  for (auto& entry : entries) {
    Utxo utxo = SELVANE_TRY(std::move(entry));
    auto outpoint = utxo.outpoint;
    out.emplace(outpoint, std::move(utxo));
  }
  return out;
}

DbResult<void> Database::remove_utxos(std::span<const btc::OutPoint> outpoints) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    bool removed = false;
    // Every outpoint is deleted and missing ones are ignored; the root is refreshed only if some
    // deletion happened.
    for (const auto& outpoint : outpoints) removed |= SELVANE_TRY(txn.del(trees.utxos, outpoint_key(outpoint)));
    if (removed) SELVANE_TRY(update_root(txn, trees, Rooted::Utxos));
    return {};
  });
}

DbResult<void> Database::reset_utxos(std::span<const Utxo> utxos) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    SELVANE_TRY(txn.clear(trees.utxos));
    // The tree is emptied first, so the presence check only drops repeats within utxos, and the
    // first of each repeated outpoint wins.
    SELVANE_TRY(insert_absent_utxos(txn, trees, utxos));
    // Refreshed even when nothing was written, since clearing may have changed the tree.
    SELVANE_TRY(update_root(txn, trees, Rooted::Utxos));
    return {};
  });
}

// Empties the tree and refreshes its root through `reset_utxos`.
DbResult<void> Database::clear_utxos() const { return reset_utxos({}); }

}  // namespace selvane::database
