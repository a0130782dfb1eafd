#pragma once
// An in-process gRPC server on a loopback port the kernel picks, for tests.
//
//   auto server = start_loopback_server(config::GrpcConfig::defaults(), handler);
//
// Binding port 0 fails only while every loopback port is in use (a busy
// machine, a test holding thousands of connections): the kernel is asked
// again a moment later, a few times. A server that still does not start
// throws, which fails the test with the reason: the code after it would use
// a server that is not there. The folder needs selvane::rpc.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "config/toml.h"
#include "rpc/server.h"
#include "free_ports.h"

namespace selvane::testing {

// `service`: the handler (std::shared_ptr<rpc::Selvane>) or rpc::SelvaneServer.
template <class Service>
std::unique_ptr<rpc::GrpcServer> start_loopback_server(const config::GrpcConfig& config, const Service& service) {
  const auto address = rpc::parse_socket_address("127.0.0.1:0");
  auto started = start_on_picked_ports(
      [&] { return rpc::GrpcServer::start(*address, config, service); },
      [](const auto& result) { return !result && result.error().template is<rpc::grpc_server_error::Bind>(); },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
  if (!started) throw std::runtime_error("the gRPC server did not start on the loopback: " + started.error().display());
  return std::move(*started);
}

}  // namespace selvane::testing
