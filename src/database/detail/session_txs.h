#pragma once
// The session transactions a member keeps (Database::keep_session_tx): two
// trees, "sessionhints" (txid -> the kept record) and "sessionhintorder" (the
// keeping sequence number then the txid, empty values) which lists them
// oldest first so that the bound drops the oldest without reading the rest.
#include "database/detail/lmdb.h"
#include "database/records.h"

#include <cstddef>
#include <optional>

namespace selvane::database::detail {

// Keeps `tx` unless a readable record is kept under its txid: that one's
// pegouts stand, and it gains the owners `tx` names for its inputs that it
// lacks: a checked owner for an input that has none (its unchecked owners
// are then dropped), and unchecked owners for an input without a checked
// one (at most kMaxUncheckedOwnersPerInput). Drops the oldest records beyond
// `bound`.
StoreResult<void> put_session_tx(Txn& txn, const Trees& trees, const SessionTx& tx, std::size_t bound);

// None when absent, or when the stored bytes do not decode (they are then
// dropped by the next write of that txid).
StoreResult<std::optional<SessionTx>> get_session_tx(const Txn& txn, const Trees& trees, const btc::Txid& txid);

// Drops the record of `txid` when there is one; whether there was.
StoreResult<bool> drop_session_tx(Txn& txn, const Trees& trees, const btc::Txid& txid);

}  // namespace selvane::database::detail
