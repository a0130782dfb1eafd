#pragma once
// The error of the member's start-up. An error from building the server
// state, from starting the gRPC server or from binding the metrics port ends
// the process with "Error: " + the debug text on standard error and status 1.
#include <string>

#include "bitcoin/hash_types.h"
#include "client/src/jwt.h"
#include "config/error.h"
#include "coordinator/coordinator.h"
#include "database/errors.h"
#include "dkg/error.h"
#include "frost/error.h"
#include "pegout_scheduler/pegout_scheduler.h"
#include "rpc/server.h"
#include "signer/signer.h"
#include "util/error.h"
#include "util/ids.h"

namespace selvane::server {

namespace server_error {
using Signing = util::Fixed<"Signing", "Signing error", signer::SigningError>;
using Coordination = util::Fixed<"Coordination", "Coordination error", coordinator::CoordinatorError>;
using Parsing = util::Fixed<"Parsing", "Parsing error", util::IdParseError>;
using Io = util::Wrap<"Io", "io error: ", util::PlatformError>;
using Frost = util::Wrap<"Frost", "frost error: ", frost::FrostError, util::NoCause>;
using Jwt = util::Wrap<"Jwt", "jwt error: ", client::JwtError>;
using ReflectionServer =
    util::Wrap<"ReflectionServer", "grpc reflection server error: ", util::Message, util::NoCause>;
using Db = util::Wrap<"Db", "db error: ", database::DbError>;
using PegoutSchedulerSync =
    util::Wrap<"PegoutSchedulerSync", "sync error: ", pegout_scheduler::PegoutSchedulerSyncError>;
using FailedToReachCheckPoint =
    util::Wrap<"FailedToReachCheckPoint", "failed to sync to given checkpoint block: ", bitcoin::BlockHash,
               util::NoCause>;
using Config = util::Wrap<"Config", "config error: ", config::ConfigError>;
using DkgStateMachine = util::Wrap<"DkgStateMachine", "DKG state machine error: ", dkg::DkgError>;
// The CBOR reader's error in its diagnostic form.
using DkgDeserialization =
    util::Wrap<"DkgDeserialization", "Dkg deserialization error: ", util::Message, util::NoCause>;
// A member that cannot serve its API does not run on: an unusable listen
// address or a port that cannot be bound ends start-up.
using Grpc = util::Wrap<"Grpc", "grpc server error: ", rpc::GrpcServerError>;
// Two members on one store would corrupt each other's state.
using StoreInUse = util::Wrap<"StoreInUse",
                              "store directory is already in use by another running member: ",
                              util::Message, util::NoCause>;
// The member runs on bitcoin, signet and regtest only; the network's name.
using UnsupportedNetwork =
    util::Wrap<"UnsupportedNetwork", "Unsupported network: ", util::Message, util::NoCause>;
}  // namespace server_error

struct ServerError
    : util::ErrorEnum<ServerError, server_error::Signing, server_error::Coordination,
                      server_error::Parsing, server_error::Io, server_error::Frost, server_error::Jwt,
                      server_error::ReflectionServer, server_error::Db,
                      server_error::PegoutSchedulerSync, server_error::FailedToReachCheckPoint,
                      server_error::Config, server_error::DkgStateMachine,
                      server_error::DkgDeserialization, server_error::Grpc,
                      server_error::StoreInUse, server_error::UnsupportedNetwork> {
  using ErrorEnum::ErrorEnum;
};

// An I/O error of the configuration reader as the payload of `Io`.
util::PlatformError io_payload(const config::IoError& error);

// DkgStateMachine(BadConfig(message)).
ServerError bad_dkg_config(std::string message);

}  // namespace selvane::server
