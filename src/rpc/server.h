#pragma once
// The gRPC server of selvane.Selvane: our own router over gRPC's callback
// generic service, with the standard health service and reflection v1.
//
// gRPC C++ decides the wire below the message level, and there it departs
// from the service's serving rules; docs/grpc-transport.md has the list. In
// short: compressed flags other than 0 and 1 are not refused; flag 1 without
// grpc-encoding, and grpc-encoding values gRPC does not know, are taken as
// plain; a body cut inside a frame reads as "Missing request message." (or
// is ignored after a complete frame); deflate, or gzip when not accepted,
// gets gRPC's own Unimplemented text; a -bin header that is not base64 fails
// the call and closes its whole connection; request trailers never reach
// the handlers; a frame is read whole before its length is checked, and
// only gRPC's memory quota bounds what a frame far over the limit costs.
// gRPC's own decompression is off (it has no bound): the router inflates
// gzip itself within the decoding limit, so corrupt gzip gets the serving
// rules' "Error decompressing" answer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/toml.h"
#include "rpc/port/listen_address.h"
#include "rpc/selvane.h"
#include "rpc/serving_settings.h"
#include "util/result.h"

namespace grpc {
class Server;
namespace experimental {
class ExternalConnectionAcceptor;
}
}  // namespace grpc

namespace selvane::rpc {

namespace port {
class Acceptor;
class Relay;
}  // namespace port
namespace detail {
class Router;
class ReflectionService;
class HealthService;
}  // namespace detail

// A running gRPC server. Destroying it shuts it down.
class GrpcServer {
 public:
  // Listens on the address (port 0 picks a free one) with the settings; the
  // health and reflection services are served when the settings enable
  // reflection. Fails when the address cannot be bound, a busy port included.
  static util::Result<std::unique_ptr<GrpcServer>, GrpcServerError> start(
      const SocketAddress& address, const config::GrpcConfig& config,
      std::shared_ptr<Selvane> handler);
  // The same with the serving settings given whole.
  static util::Result<std::unique_ptr<GrpcServer>, GrpcServerError> start(
      const SocketAddress& address, const config::GrpcConfig& config, SelvaneServer service);

  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // The port bound (the chosen one when 0 was asked for).
  int port() const { return port_; }
  // What the health service reports for "selvane.Selvane"; no-op without it.
  void set_serving(bool serving);
  // Stops accepting calls and lets the calls in progress finish; those still
  // running after the grace period are cancelled, and returns then at the
  // latest: a handler that ignores its stop token is left running on its
  // own thread, with a warning in the log. Later calls do nothing.
  void shutdown(std::chrono::nanoseconds grace = std::chrono::seconds(30));
  // After shutdown: how many handlers it left running.
  std::size_t calls_left_running() const { return left_running_; }
  // The connections open now.
  std::size_t open_connections();

 private:
  GrpcServer() = default;
  // Accepts on the port and hands each connection to gRPC; stopped first.
  std::unique_ptr<port::Acceptor> acceptor_;
  // Carries every connection between its client and gRPC.
  std::unique_ptr<port::Relay> relay_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> external_;
  std::unique_ptr<detail::Router> router_;
  std::unique_ptr<detail::ReflectionService> reflection_;
  std::unique_ptr<detail::HealthService> health_;
  std::unique_ptr<grpc::Server> server_;
  bool stopped_ = false;
  std::size_t left_running_ = 0;
  int port_ = 0;
};

}  // namespace selvane::rpc
