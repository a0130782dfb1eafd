#pragma once
// The [grpc] transport settings that gRPC C++ (1.51) gives no way to apply.
#include <string>
#include <vector>

#include "config/toml.h"

namespace selvane::rpc {

// One warning per setting of `config` that the server cannot honour: a TCP
// keep-alive time, an initial connection window, and tcp-nodelay = false
// (gRPC sets no-delay on every connection it accepts). Start-up logs them
// when a main TOML file gives the settings.
std::vector<std::string> unapplied_transport_settings(const config::GrpcConfig& config);

}  // namespace selvane::rpc
