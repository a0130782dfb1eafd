#pragma once
// How a handler's failures become gRPC statuses.
//
// A failure of a step is wrapped in `HandlerError`, logged at error level
// under the target "selvane" as "INTERNAL ERROR: " + its text, and answered
// Internal with "internal error: " + the same text (`internal_error`). The
// two helpers below do the same for the failures that have no variant.
// Statuses built here carry no details and no metadata.
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "cbor/cbor.h"
#include "coordinator/coordinator.h"
#include "database/errors.h"
#include "dkg/error.h"
#include "frost/error.h"
#include "pegout_scheduler/pegout_scheduler.h"
#include "rpc/selvane.h"
#include "signer/signer.h"
#include "util/error.h"
#include "util/ids.h"
#include "wallet/keys.h"

namespace selvane::service {

namespace handler_error {
using Signing = util::Wrap<"Signing", "Signing error: ", signer::SigningError>;
using Coordination = util::Wrap<"Coordination", "Coordination error: ", coordinator::CoordinatorError>;
using Parsing = util::Wrap<"Parsing", "Parsing error: ", util::IdParseError>;
using Frost = util::Wrap<"Frost", "Frost error: ", frost::FrostError>;
using Db = util::Wrap<"Db", "Db error: ", database::DbError>;
using PegoutSchedulerSync = util::Wrap<"PegoutSchedulerSync", "Pegout scheduler sync error: ",
                                       pegout_scheduler::PegoutSchedulerSyncError>;
using DkgStateMachine = util::Wrap<"DkgStateMachine", "Dkg state machine error: ", dkg::DkgError>;
// The CBOR decoder's fault in its diagnostic form.
using DkgDeserialization =
    util::Wrap<"DkgDeserialization", "Dkg deserialization error: ", util::Message, util::NoCause>;
}  // namespace handler_error

struct HandlerError
    : util::ErrorEnum<HandlerError, handler_error::Signing, handler_error::Coordination,
                      handler_error::Parsing, handler_error::Frost, handler_error::Db,
                      handler_error::PegoutSchedulerSync, handler_error::DkgStateMachine,
                      handler_error::DkgDeserialization> {
  using ErrorEnum::ErrorEnum;
};

// Logs "INTERNAL ERROR: " + the error's text and gives Internal
// "internal error: " + the same text.
rpc::Status internal_error(const HandlerError& error);
// The CBOR decoder's error of a DKG message (DkgDeserialization).
rpc::Status internal_error(const cbor::DecodeError& error);

// The stored FROST key package is absent.
rpc::Status missing_key_package_status();
// Deriving the group's taproot key failed.
rpc::Status tweaked_key_status(const wallet::KeyConversionError& error);

// A failure text T that a handler forms itself, in internal_error's form:
// logs "INTERNAL ERROR: " + T and gives Internal "internal error: " + T.
rpc::Status internal_status(std::string_view text);

// The answer of a call that ended while it waited for a lock of the
// service (client gone, time limit passed). The router has already
// answered it with CANCELLED or DEADLINE_EXCEEDED and drops this one.
rpc::Status call_ended();

// The answer of a call that did not get the lock it asked for: call_ended()
// when its stop was requested, else the wait was refused because too many
// calls wait for that lock already (UNAVAILABLE: the caller may try again).
rpc::Status lock_not_taken(const std::stop_token& stop);

// A status built by a handler itself (no log line).
rpc::Status status(grpc::StatusCode code, std::string message);

// The text form of a status, the `error_type` label of the error counters:
// status: <code name>, message: "<message>", details: [], metadata: {...}
std::string status_label(const rpc::Status& status);

// The service's logger (target "selvane").
const std::shared_ptr<spdlog::logger>& service_log();

}  // namespace selvane::service
