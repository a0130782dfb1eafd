#pragma once
// Stored records to and from the service's wire messages.
//
// Txids travel as their 32 bytes in internal order, pegout ids as the txid
// then the index big-endian. Scripts travel raw, except in `Utxo` messages,
// where they carry their consensus length prefix (in both directions).
#include "database/errors.h"
#include "database/records.h"
#include "proto/selvane.pb.h"
#include "util/result.h"

namespace selvane::database {

// The stored timestamp, or `now` in whole seconds when there is none.
// A clock before the UNIX epoch is fatal ("valid duration").
::selvane::PendingPegout pegout_request_to_proto(const PegoutRequest& request,
                                                 SystemTime now = std::chrono::system_clock::now());
::selvane::TxIn tx_in_to_proto(const btc::TxIn& in);
::selvane::TxOut tx_out_to_proto(const btc::TxOut& out);
// Fails only with the name of a part that did not convert ("tx_in", "tx_out",
// "pending_pegout"); a created time before the UNIX epoch is fatal.
util::Result<::selvane::TrackedTx, util::Message> tracked_tx_to_proto(
    const Tx& tx, SystemTime now = std::chrono::system_clock::now());
// The script with its compact-size length prefix, the EVM address as 40
// lower-case hex digits (empty without one); the version is not sent.
DbResult<::selvane::Utxo> utxo_to_proto(const Utxo& utxo);
// A received UTXO as a stored record with version 0, or RpcToDbMap naming
// what is missing or unreadable.
DbResult<Utxo> utxo_from_proto(const ::selvane::Utxo& message);

}  // namespace selvane::database
