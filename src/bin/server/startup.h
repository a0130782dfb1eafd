#pragma once
// The member's process: start-up in a fixed order, serving until SIGINT,
// SIGTERM, a panic (telemetry on) or the metrics server's end, then the
// orderly stop.
//
// Exit statuses: 0 after an orderly stop; 1 after a start-up error ("Error: "
// and the error's debug text on standard error); 2 for a bad command line;
// 101 after a panic on the main thread or a panic that led to the stop.
#include <chrono>
#include <functional>
#include <memory>

#include "bin/server/server_error.h"
#include "bin/service/service.h"
#include "rpc/selvane.h"
#include "util/result.h"

namespace selvane::server {

// The longest the orderly stop may take; after it the process exits anyway.
inline constexpr std::chrono::seconds kStopTimeLimit{20};

// What the gRPC server serves over the built state. The program serves the
// state itself; a test program may put a handler of its own around it.
using ServiceWrapper =
    std::function<std::shared_ptr<rpc::Selvane>(std::shared_ptr<service::SelvaneService>)>;

// How the orderly stop came about.
enum class StopOutcome { Orderly, AfterPanic };

// Start-up, serving and the orderly stop, on the calling thread.
util::Result<StopOutcome, ServerError> async_main(int argc, char** argv, const ServiceWrapper& wrap);

// The whole process: blocks the shutdown signals, runs async_main and turns
// its outcome into the exit status.
int process_entry(int argc, char** argv, const ServiceWrapper& wrap = {});

}  // namespace selvane::server
