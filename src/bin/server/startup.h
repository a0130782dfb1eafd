#pragma once
// The member's process: start-up in a fixed order, serving until SIGINT,
// SIGTERM, a panic (telemetry on) or the metrics server's end, then the
// orderly stop.
//
// Exit statuses: 0 after an orderly stop; 1 after a start-up error ("Error: "
// and the error's debug text on standard error); 2 for a bad command line;
// 3 when the stop outlasted its time limit and was cut short; 101 after a
// panic on the main thread or a panic that led to the stop. SIGINT or
// SIGTERM during start-up ends the process by that signal.
#include <chrono>
#include <functional>
#include <memory>

#include "bin/server/server_error.h"
#include "bin/service/service.h"
#include "rpc/selvane.h"
#include "util/result.h"

namespace selvane::server {

// The longest the orderly stop may take; after it the process exits anyway,
// with kStopCutShortExitStatus (or the panic's status after a panic).
inline constexpr std::chrono::seconds kStopTimeLimit{20};
inline constexpr int kStopCutShortExitStatus = 3;

// What the gRPC server serves over the built state. The program serves the
// state itself; a test program may put a handler of its own around it.
using ServiceWrapper =
    std::function<std::shared_ptr<rpc::Selvane>(std::shared_ptr<service::SelvaneService>)>;

// How the orderly stop came about.
enum class StopOutcome { Orderly, AfterPanic };

struct Stopped {
  StopOutcome outcome = StopOutcome::Orderly;
  // gRPC calls that outlasted the drain still run, on threads of their own.
  bool calls_left_running = false;
};

// Start-up, serving and the orderly stop, on the calling thread; a stop that
// outlasts `stop_limit` ends the process.
util::Result<Stopped, ServerError> async_main(int argc, char** argv, const ServiceWrapper& wrap,
                                              std::chrono::milliseconds stop_limit = kStopTimeLimit);

// The whole process: blocks the shutdown signals, runs async_main and turns
// its outcome into the exit status. A test program may shorten the stop's
// time limit.
int process_entry(int argc, char** argv, const ServiceWrapper& wrap = {},
                  std::chrono::milliseconds stop_limit = kStopTimeLimit);

}  // namespace selvane::server
