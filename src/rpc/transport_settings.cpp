#include "rpc/transport_settings.h"

namespace selvane::rpc {

std::vector<std::string> unapplied_transport_settings(const config::GrpcConfig& config) {
  std::vector<std::string> warnings;
  // gRPC's only TCP hook (a socket mutator) is not part of its public API;
  // the HTTP/2 keep-alive pings still find dead peers.
  if (config.tcp_keepalive) {
    warnings.emplace_back(
        "grpc setting tcp-keepalive is not applied: gRPC offers no TCP keep-alive for accepted "
        "connections (http2-keepalive-interval still detects dead peers)");
  }
  if (config.initial_connection_window_size) {
    warnings.emplace_back(
        "grpc setting initial-connection-window-size is not applied: gRPC sizes the HTTP/2 "
        "connection window itself");
  }
  if (!config.tcp_nodelay) {
    warnings.emplace_back(
        "grpc setting tcp-nodelay = false is not applied: gRPC sets TCP no-delay on every "
        "connection it accepts");
  }
  return warnings;
}

}  // namespace selvane::rpc
