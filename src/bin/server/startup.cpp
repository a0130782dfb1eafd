#include "bin/server/startup.h"

#include <cstdio>
#include <optional>
#include <thread>

#include "bin/server/grpc_server.h"
#include "bin/server/state.h"
#include "bin/server/store_lock.h"
#include "bitcoind/client.h"
#include "config/cli.h"
#include "http/metrics_server.h"
#include "shutdown/shutdown.h"
#include "telemetry/metrics.h"
#include "util/log.h"
#include "util/panic.h"

namespace selvane::server {
namespace {

auto log() { return util::logger("selvane"); }

enum Task { kSignalListener = 0, kMetricsServer = 1 };

bitcoind::BitcoindClient bitcoind_client(const config::CliConfig& config) {
  auto client = bitcoind::BitcoindClient::create(config.bitcoind_url.serialize(), config.bitcoind_user,
                                                 config.bitcoind_pass.expose());
  if (!client) util::panic("bitcoind client: " + client.error().display());
  return std::move(*client);
}

// Ends the process when the orderly stop outlasts its time limit: a handler
// stuck on the node or a connection that never drains must not keep a
// member from restarting.
void start_stop_watchdog(int status) {
  std::thread([status] {
    std::this_thread::sleep_for(kStopTimeLimit);
    auto log = util::logger("selvane");
    log->error("Selvane shutdown did not finish within {} s; exiting now.", kStopTimeLimit.count());
    log->flush();
    std::fflush(stderr);
    std::_Exit(status);
  }).detach();
}

int exit_status(StopOutcome outcome) { return outcome == StopOutcome::AfterPanic ? util::kPanicExitStatus : 0; }

// The metrics endpoint and the thread that runs `metrics_server_task`.
struct MetricsEndpoint {
  std::unique_ptr<http::MetricsServer> server;
  shutdown::ShutdownReceiver receiver;
  std::jthread task;
};

util::Result<std::unique_ptr<MetricsEndpoint>, ServerError> start_metrics_server(
    const telemetry::TelemetryHandle& telemetry, std::uint16_t port, shutdown::ShutdownBroadcast& broadcast,
    shutdown::FirstToEnd& ends) {
  auto server = http::MetricsServer::bind(http::ServerState::create(telemetry), port);
  if (!server) {
    auto error = std::move(server).error();
    return ServerError(server_error::Io(util::PlatformError(error.display(), error.debug())));
  }
  (*server)->start();
  auto endpoint = std::make_unique<MetricsEndpoint>(
      MetricsEndpoint{std::move(*server), broadcast.subscribe(), std::jthread()});
  endpoint->task = std::jthread([endpoint = endpoint.get(), &ends] {
    try {
      http::metrics_server_task(*endpoint->server, endpoint->receiver.token());
    } catch (const util::Panic&) {
      // Reported by the panic hook.
    }
    ends.ended(kMetricsServer);
  });
  log()->info("Metrics HTTP server started on port {}", port);
  return endpoint;
}

}  // namespace

util::Result<StopOutcome, ServerError> async_main(int argc, char** argv, const ServiceWrapper& wrap) {
  util::init_logging();
  auto config = config::CliConfig::parse(argc, argv);

  auto broadcast = std::make_shared<shutdown::ShutdownBroadcast>();
  shutdown::install_shutdown_panic_hook(broadcast);

  telemetry::TelemetryHandle telemetry;
  if (config.metrics_port) {
    telemetry = telemetry::Telemetry::create();
    telemetry->spawn_refresh();
  }
  auto bitcoind = bitcoind_client(config);

  auto store_lock = SELVANE_TRY(StoreLock::acquire(config.db));
  auto state = SELVANE_TRY(build_server_state(config, std::move(bitcoind), telemetry));
  std::shared_ptr<rpc::Selvane> service = wrap ? wrap(std::move(state)) : std::move(state);

  // Declared in the reverse order of their release: the signal listener
  // outlives the gRPC server, so that a signal during its drain is still
  // taken (and ignored) rather than left to the default action.
  shutdown::FirstToEnd ends;
  std::optional<shutdown::GrpcShutdownSender> grpc_shutdown_tx;
  std::optional<shutdown::SignalListener> listener;
  std::unique_ptr<GrpcServing> grpc;

  auto started = start_grpc_server(config, std::move(service));
  if (!started) {
    log()->error("Grpc server: Join Error {}", started.error().display());
    return std::move(started).error();
  }
  log()->info("Grpc server: started successfully on {}", config.address);
  log()->info("Grpc server: waiting for a shutdown signal...");
  grpc = std::move(started->serving);
  grpc_shutdown_tx.emplace(std::move(started->grpc_shutdown_tx));

  listener.emplace([&](shutdown::ShutdownSignal signal) {
    shutdown::shutdown_listener(signal, *broadcast, grpc_shutdown_tx);
    ends.ended(kSignalListener);
  });

  std::unique_ptr<MetricsEndpoint> metrics;
  if (telemetry) {
    metrics = SELVANE_TRY(start_metrics_server(telemetry, *config.metrics_port, *broadcast, ends));
  } else {
    log()->info("Telemetry is disabled. Not starting the http server.");
  }

  int first = ends.wait();
  log()->info(first == kSignalListener ? "gRPC server stopped" : "Metrics server stopped");
  auto outcome = first == kMetricsServer && metrics->receiver.cause() == shutdown::StopCause::Panic
                     ? StopOutcome::AfterPanic
                     : StopOutcome::Orderly;
  start_stop_watchdog(exit_status(outcome));

  if (metrics) {
    log()->info("Ensuring metrics server is stopped...");
    metrics->server->stop();
    log()->info("Metrics server stopped.");
  }
  broadcast->send(shutdown::StopCause::Stop);
  log()->info("Selvane shutdown complete.");
  return outcome;
}

int process_entry(int argc, char** argv, const ServiceWrapper& wrap) {
  shutdown::block_shutdown_signals();
  try {
    auto result = async_main(argc, argv, wrap);
    util::logger("selvane")->flush();
    if (!result) {
      std::string text = "Error: " + result.error().debug() + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
      return 1;
    }
    return exit_status(*result);
  } catch (const util::Panic&) {
    // Already reported by the panic hook.
    return util::kPanicExitStatus;
  }
}

}  // namespace selvane::server
