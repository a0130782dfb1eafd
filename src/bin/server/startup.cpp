#include "bin/server/startup.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "bin/server/grpc_server.h"
#include "bin/server/open_files.h"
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
// member from restarting. The status then says that the stop did not
// finish. Released once the stop is done.
class StopWatchdog {
 public:
  StopWatchdog(std::chrono::milliseconds limit, int status)
      : thread_([limit, status](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          wake.wait_for(lock, stop, limit, [] { return false; });
          if (stop.stop_requested()) return;
          log()->error("Selvane shutdown did not finish within {} ms; exiting now.", limit.count());
          util::flush_logs();
          std::_Exit(status);
        }) {}

 private:
  std::jthread thread_;
};

int exit_status(StopOutcome outcome) { return outcome == StopOutcome::AfterPanic ? util::kPanicExitStatus : 0; }

int cut_short_status(StopOutcome outcome) {
  return outcome == StopOutcome::AfterPanic ? util::kPanicExitStatus : kStopCutShortExitStatus;
}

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
    return ServerError(server_error::Io{util::PlatformError(error.display(), error.debug())});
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

util::Result<Stopped, ServerError> async_main(int argc, char** argv, const ServiceWrapper& wrap,
                                              std::chrono::milliseconds stop_limit) {
  util::init_logging();
  auto config = config::CliConfig::parse(argc, argv);
  // Before anything is started, made or locked (the store directory above
  // all): a member that cannot run leaves nothing behind.
  SELVANE_TRY(confirmation_depth(config.btc_network));
  raise_open_files_limit();

  auto broadcast = std::make_shared<shutdown::ShutdownBroadcast>();
  shutdown::install_shutdown_panic_hook(broadcast);
  // Until the signal listener takes over, a signal ends the process.
  std::optional<shutdown::StartupSignalGuard> startup_signals(std::in_place);
  // Declared first so that it also covers the release of everything below.
  std::optional<StopWatchdog> watchdog;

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

  startup_signals.reset();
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
  watchdog.emplace(stop_limit, cut_short_status(outcome));

  if (metrics) {
    log()->info("Ensuring metrics server is stopped...");
    metrics->server->stop();
    log()->info("Metrics server stopped.");
  }
  broadcast->send(shutdown::StopCause::Stop);
  log()->info("Selvane shutdown complete.");
  const bool calls_left_running = grpc->stop() > 0;
  return Stopped{outcome, calls_left_running};
}

int process_entry(int argc, char** argv, const ServiceWrapper& wrap, std::chrono::milliseconds stop_limit) {
  shutdown::block_shutdown_signals();
  try {
    auto result = async_main(argc, argv, wrap, stop_limit);
    util::flush_logs();
    if (!result) {
      std::string text = "Error: " + result.error().debug() + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
      return 1;
    }
    if (result->calls_left_running) {
      // Those calls still use the service state, the loggers and whatever
      // else exit() would tear down under them: end without the teardown.
      util::flush_logs();
      std::_Exit(exit_status(result->outcome));
    }
    return exit_status(result->outcome);
  } catch (const util::Panic&) {
    // Already reported by the panic hook.
    return util::kPanicExitStatus;
  }
}

}  // namespace selvane::server
