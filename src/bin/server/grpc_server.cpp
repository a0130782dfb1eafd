/*
 * Loads the gRPC settings, binds the listen address and wraps the running server in GrpcServing,
 * which owns it beside two threads. The health reporter marks the server serving once a second,
 * and the serving thread waits on the shutdown trigger and then drains with kDrainGrace. stop()
 * joins both threads before its zero-grace shutdown, so a drain under way ends before the
 * remaining calls are cancelled.
 */
#include "bin/server/grpc_server.h"

#include <condition_variable>
#include <mutex>

#include "rpc/transport_settings.h"
#include "util/log.h"

namespace selvane::server {

util::Result<config::GrpcConfig, ServerError> grpc_settings(const config::CliConfig& config) {
  // Without a TOML file the defaults apply and nothing is read from disk.
  if (!config.toml) return config::GrpcConfig::defaults();
  auto loaded = config::load_server_toml(*config.toml);
  if (!loaded) return ServerError(server_error::Config{std::move(loaded).error()});
  return std::move(loaded->grpc);
}

void health_reporter_task(rpc::GrpcServer& server, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any tick;
  std::unique_lock lock(mutex);
  // The predicate is always false, so each wake, whether the one-second timeout or a stop request,
  // enters the body, which tells the two apart.
  while (!tick.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; })) {
    if (stop.stop_requested()) return;
    server.set_serving(true);
  }
}

GrpcServing::GrpcServing(std::unique_ptr<rpc::GrpcServer> server, shutdown::GrpcShutdownReceiver trigger)
    : server_(std::move(server)),
      health_reporter_([server = server_.get()](std::stop_token stop) { health_reporter_task(*server, stop); }),
      serving_([server = server_.get(), trigger = std::move(trigger)](std::stop_token stop) mutable {
        // Only a true result from wait starts the graceful drain here.
        if (trigger.wait(stop)) server->shutdown(kDrainGrace);
      }) {}

std::size_t GrpcServing::stop() {
  if (health_reporter_.joinable()) {
    health_reporter_.request_stop();
    health_reporter_.join();
  }
  // Joined before the zero-grace shutdown so that a drain already under way is not cut short.
  if (serving_.joinable()) {
    serving_.request_stop();
    serving_.join();
  }
  // Calls still running are cancelled; a drain already under way has ended.
  server_->shutdown(std::chrono::seconds(0));
  return server_->calls_left_running();
}

GrpcServing::~GrpcServing() { stop(); }

util::Result<StartedGrpcServer, ServerError> start_grpc_server(const config::CliConfig& config,
                                                               std::shared_ptr<rpc::Selvane> service) {
  auto settings = SELVANE_TRY(grpc_settings(config));
  // Only settings read from a TOML file are checked for transport options that were not applied.
  if (config.toml) {
    for (const auto& warning : rpc::unapplied_transport_settings(settings)) {
      util::logger("selvane")->warn("{}", warning);
    }
  }
  auto [sender, receiver] = shutdown::grpc_shutdown_channel();
  auto address = rpc::parse_socket_address(config.address);
  if (!address) return ServerError(server_error::Grpc{std::move(address).error()});
  auto server = rpc::GrpcServer::start(*address, settings, std::move(service));
  if (!server) return ServerError(server_error::Grpc{std::move(server).error()});
  // The receiver goes to the serving thread, and the sender is handed back for the signal listener
  // to fire.
  return StartedGrpcServer{std::make_unique<GrpcServing>(std::move(*server), std::move(receiver)),
                           std::move(sender)};
}

}  // namespace selvane::server
