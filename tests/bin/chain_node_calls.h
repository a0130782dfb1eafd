#pragma once
// The chain node's side of the tests that run the member as a process: the
// secret it shares with the member, its tokens, and its calls on a
// connection of its own.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "../support/jwt_token.h"
#include "../support/sanitizers.h"
#include "proto/selvane.grpc.pb.h"

namespace selvane::testing {

inline constexpr std::string_view kChainNodeSecretHex =
    "5f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// An HS256 token over {"iat": now}, as the chain node makes them.
inline std::string chain_node_token() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  return hs256_token(kChainNodeSecretHex, now);
}

// Generous: on a quiet machine the call is answered in milliseconds, but a
// flood of peers on the same machine slows everything, and a fresh
// connection that finds the listen queue full (peers beyond the cap wait
// there) has its SYN dropped and resent by the kernel after 1 s, then 3 s
// and 7 s. How long a newcomer waits is measured in bench/rpc.
inline std::chrono::seconds chain_node_deadline() {
  using namespace std::chrono_literals;
  return kAddressSanitizer ? 20s : 10s;
}

// A channel of its own to the port: a connection no other channel shares.
inline std::shared_ptr<grpc::Channel> fresh_channel(int port, grpc::ChannelArguments arguments = {}) {
  static std::atomic<int> channels = 0;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  arguments.SetInt("selvane.test.channel", ++channels);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                   arguments);
}

// A call of the chain node, with its token, waiting for the connection.
inline grpc::Status chain_node_call(const std::shared_ptr<grpc::Channel>& channel,
                                    std::chrono::seconds deadline = chain_node_deadline()) {
  auto stub = ::selvane::Selvane::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  context.set_wait_for_ready(true);
  context.AddMetadata("trace-proto-bin", chain_node_token());
  ::selvane::Empty request;
  ::selvane::GetPendingPegoutsResponse response;
  return stub->GetPendingPegouts(&context, request, &response);
}

}  // namespace selvane::testing
