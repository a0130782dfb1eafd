#pragma once
// Starting the member's gRPC server: settings from the main TOML file (or
// the defaults), the service selvane.Selvane, health and reflection v1 when
// "enable-reflection" is true, a health reporter and a serving thread that
// drains the server when the signal listener fires its trigger.
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "bin/server/server_error.h"
#include "config/cli.h"
#include "config/toml.h"
#include "rpc/selvane.h"
#include "rpc/server.h"
#include "shutdown/shutdown.h"
#include "util/result.h"

namespace selvane::server {

// The running server and the two threads that live beside it. Releasing it
// cancels whatever calls are still in progress.
class GrpcServing {
 public:
  // How long the calls in progress get to finish once the trigger fires.
  static constexpr std::chrono::seconds kDrainGrace{5};

  GrpcServing(std::unique_ptr<rpc::GrpcServer> server, shutdown::GrpcShutdownReceiver trigger);
  ~GrpcServing();
  GrpcServing(const GrpcServing&) = delete;
  GrpcServing& operator=(const GrpcServing&) = delete;

  int port() const { return server_->port(); }
  // Waits for a drain under way and cancels the calls still in progress;
  // gives how many calls outlasted the drain (they run on, on threads of
  // their own). Later calls give the same number.
  std::size_t stop();

 private:
  std::unique_ptr<rpc::GrpcServer> server_;
  std::jthread health_reporter_;
  std::jthread serving_;
};

struct StartedGrpcServer {
  std::unique_ptr<GrpcServing> serving;
  shutdown::GrpcShutdownSender grpc_shutdown_tx;
};

// The settings of the main TOML file named by `toml`, or the defaults.
util::Result<config::GrpcConfig, ServerError> grpc_settings(const config::CliConfig& config);

// Reads the settings, parses the listen address, binds it and starts
// serving. Config for a main TOML file that cannot be loaded, Grpc for an
// address that does not parse or cannot be bound.
util::Result<StartedGrpcServer, ServerError> start_grpc_server(const config::CliConfig& config,
                                                               std::shared_ptr<rpc::Selvane> service);

// Marks "selvane.Selvane" as serving once a second until stopped.
void health_reporter_task(rpc::GrpcServer& server, std::stop_token stop);

}  // namespace selvane::server
