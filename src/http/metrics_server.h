#pragma once
// The metrics and health HTTP endpoint: GET /metrics (the Prometheus text of
// both registries, then the "system_*" lines) and GET /health
// ({"uptime":N}), with a CORS layer, on two worker threads.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "telemetry/metrics.h"
#include "util/error.h"
#include "util/result.h"

namespace httplib {
class Server;
}

namespace selvane::http {

// The application data every worker shares.
struct ServerState {
  telemetry::TelemetryHandle telemetry;  // never null: the server exists only with telemetry
  std::chrono::steady_clock::time_point start;

  // The state with the start instant taken now.
  static ServerState create(telemetry::TelemetryHandle telemetry);
};

struct HealthResponse {
  std::uint64_t uptime = 0;  // whole seconds
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
};

// {"uptime":N}, N the whole seconds since the state's start instant.
Response health_handler(const ServerState& state);
// The metric set's families, then the default registry's families of other
// names (the process metrics), then the system_ lines: every family once.
// Never fails: a failing part is logged and left out of the body.
Response metrics_handler(const ServerState& state);

// Installs the two GET routes and the CORS layer (any origin, echoed back;
// methods GET and POST; headers authorization, accept and content-type;
// preflight max age 3600 s) on `server`. Other paths answer 404, other
// methods on the two paths 405.
void metrics_app_factory(httplib::Server& server, const ServerState& state);

namespace http_error {
// The listening socket could not be set up: an operating-system error.
using Bind = util::Wrap<"Bind", "", util::PlatformError>;
using Serve = util::Wrap<"Serve", "", util::Message, util::NoCause>;
}  // namespace http_error
struct HttpError : util::ErrorEnum<HttpError, http_error::Bind, http_error::Serve> {
  using ErrorEnum::ErrorEnum;
};

// The running endpoint: bound at creation, served on a thread of its own.
// One more thread reads the request headers of every connection; a
// connection whose header is not complete within 5 s of its acceptance (or
// of its last answer) is closed, and the workers only answer requests whose
// header is in, so slow clients cannot occupy them. The port is open to
// anyone, so what a client can hold is bounded: at most 256 connections
// (the oldest still without a header make room for new ones), a header of
// 64 KiB and a header line of httplib's 8 KiB (431 beyond), a stated body of
// 8 KiB (413 beyond, before any of it is read; 411 for a body without a
// stated length), 5 s to read the rest of a request, 5 s for an answer to go
// out whole once it has begun (or the connection is closed). Answers are
// always whole (Range and If-Range are not passed on), and a request httplib
// cannot parse ends its connection after its answer.
class MetricsServer {
 public:
  static constexpr int kWorkers = 2;
  static constexpr std::chrono::seconds kShutdownTimeout{20};

  // Binds `host`:`port` (SO_REUSEADDR only, so a port in use is an error);
  // port 0 picks a free port. Serving starts with `start`.
  static util::Result<std::unique_ptr<MetricsServer>, HttpError> bind(ServerState state, std::uint16_t port,
                                                                      const std::string& host = "0.0.0.0");
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Serves on a thread of its own until `stop` or a serving error.
  void start();
  // Stops accepting, lets requests in progress finish and waits for the
  // workers, at most kShutdownTimeout (then leaves them behind); without
  // effect once stopped.
  void stop();

  enum class WaitOutcome { Ended, StopRequested };
  // Waits until the server ends by itself or `stop_requested` fires.
  WaitOutcome wait(std::stop_token stop_requested);
  // The error the server ended with, if it ended with one.
  std::optional<HttpError> end_error() const;

 private:
  struct Shared;  // what the serving thread shares; outlives a thread cut loose on stop
  MetricsServer() = default;
  void start_locked();

  std::shared_ptr<Shared> shared_;
  std::uint16_t port_ = 0;
  bool bound_ = false;
  std::thread thread_;
  std::mutex stop_mutex_;  // serialises start and stop
};

// Serves until the server ends (logging "Metrics HTTP server error: " when it
// ends with an error) or `shutdown` fires (logging "Metrics server received
// shutdown signal" and stopping the server gracefully).
void metrics_server_task(MetricsServer& server, std::stop_token shutdown);

}  // namespace selvane::http
