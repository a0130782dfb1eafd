#pragma once
// Building the member's server state from its command line, files, store and
// Bitcoin node.
#include <memory>

#include "bin/server/server_error.h"
#include "bin/service/service.h"
#include "bitcoind/client.h"
#include "config/cli.h"
#include "telemetry/metrics.h"
#include "util/result.h"

namespace selvane::server {

// Opens the store, derives the FROST identifiers, reads the federation file,
// the p2p secret key and the JWT secret, asks the node for the fall-back
// checkpoint, loads the pegout scheduler and, when no key package is stored,
// starts a DKG session. Returns the first failure that a member's operator
// can fix (a refused network, before the store is opened; a file, the node,
// the store's content); broken invariants (a bad threshold, a store that
// cannot open) panic.
// The store directory must already be locked by the caller (StoreLock).
util::Result<std::shared_ptr<service::SelvaneService>, ServerError> build_server_state(
    config::CliConfig config, bitcoind::BitcoindClient bitcoind, telemetry::TelemetryHandle telemetry);

// The confirmation depth of a network: 18 on bitcoin, 1 on signet and
// regtest; the two test networks are refused (UnsupportedNetwork).
util::Result<std::uint32_t, ServerError> confirmation_depth(util::Network network);

}  // namespace selvane::server
