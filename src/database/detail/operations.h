#pragma once
// What the operations of several tree families share: one transaction per
// operation, batch failures reported as a failed transaction, the three
// Merkle roots kept in step with their trees, a whole tree listed, the clock
// and the log. Helpers that serve one family only stay in that family's file.
#include "database/detail/lmdb.h"
#include "database/errors.h"
#include "database/records.h"
#include "util/panic.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace selvane::database::detail {

// The value under a key of a marker tree ("frozen", "released"): the key's
// presence is the marker.
inline constexpr std::array<std::uint8_t, 1> kPresenceMarker = {1};

ByteSpan key_bytes(std::string_view key);

// The fixed key of the pegout scheduler's tip.
inline constexpr std::string_view kPegoutManagerTipKey = "pegoutmgrtip";

const std::shared_ptr<spdlog::logger>& log();

// Store failures of the batch writes are reported as a failed transaction.
DbError transaction_error(const util::Error& error);

// Runs `body` in one write transaction and commits when it succeeds.
template <class F>
auto write(const Env& env, F&& body) -> decltype(body(std::declval<Txn&>())) {
  Txn txn = SELVANE_TRY(Txn::begin(env, true));
  auto result = body(txn);
  if (!result.has_value()) return result;
  SELVANE_TRY(txn.commit());
  return result;
}

template <class F>
auto read(const Env& env, F&& body) -> decltype(body(std::declval<const Txn&>())) {
  const Txn txn = SELVANE_TRY(Txn::begin(env, false));
  return body(txn);
}

// Runs a batch body whose store failures are reported as a failed transaction.
template <class T>
DbResult<T> as_transaction(DbResult<T> result) {
  if (result.has_value()) return result;
  const DbError& error = result.error();
  if (const auto* store = error.get<db_error::Db>()) return util::err(transaction_error(store->value));
  return result;
}

// ---- roots ----------------------------------------------------------------

enum class Rooted { Utxos, TrackedTxs, Pegouts };

// The fixed key under which a tree's root is stored.
std::string_view root_key(Rooted tree);

// Recomputes one root inside a write transaction; an empty tree has none.
DbResult<void> update_root(Txn& txn, const Trees& trees, Rooted tree);

// ---- listings -------------------------------------------------------------

template <class T, class Decode>
DbResult<std::vector<T>> list_tree(const Txn& txn, MDB_dbi dbi, Decode decode) {
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(SELVANE_TRY(txn.count(dbi))));
  SELVANE_TRY(txn.for_each(dbi, [&](ByteSpan, ByteSpan value) {
    auto record = decode(value);
    if (!record) util::panic("corrupt db: pending tx");
    out.push_back(std::move(*record));
    return true;
  }));
  return out;
}

// ---- clock ----------------------------------------------------------------

DbResult<std::uint64_t> seconds_since_epoch(SystemTime now);
DbResult<std::uint64_t> seconds_now();

}  // namespace selvane::database::detail
