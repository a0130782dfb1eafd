#pragma once
// The pending pegouts ("pegouts": pegout key -> request) with their index by
// script ("pegoutspk": SHA-256 of the request's script then its pegout key,
// empty values), through which a finalized block finds the requests its
// outputs may pay without reading the others. Every write of "pegouts"
// goes through here, so the two never part.
#include "database/detail/lmdb.h"
#include "database/records.h"

#include <span>
#include <vector>

namespace selvane::database::detail {

// Writes `request` under its id, replacing what is stored there.
StoreResult<void> put_pending(Txn& txn, const Trees& trees, const PegoutRequest& request);

// Removes the request stored under `key`; whether there was one.
StoreResult<bool> del_pending(Txn& txn, const Trees& trees, const PegoutKey& key);

StoreResult<void> clear_pending(Txn& txn, const Trees& trees);

// The pending requests to any of `scripts`, each once, in key order per
// script. A value that does not decode is fatal, as for the whole list.
StoreResult<std::vector<PegoutRequest>> pending_paying(const Txn& txn, const Trees& trees,
                                                       std::span<const btc::Bytes> scripts);

// Whether "pegoutspk" lists every pending request: false of a store written
// before the index existed that held any.
StoreResult<bool> pending_index_complete(const Txn& txn, const Trees& trees);

// Rebuilds "pegoutspk" from "pegouts"; how many entries it holds.
StoreResult<std::size_t> rebuild_pending_index(Txn& txn, const Trees& trees);

}  // namespace selvane::database::detail
