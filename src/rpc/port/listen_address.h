#pragma once
// The address the gRPC port listens on, and the errors of starting to serve.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/result.h"

namespace selvane::rpc {

// A listen address: a literal IPv4 address or a bracketed IPv6 address, a
// colon and a port. Host names are not resolved.
struct SocketAddress {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  bool ipv6 = false;
  // The form gRPC listens on ("127.0.0.1:50051", "[::1]:50051").
  std::string to_string() const;
};

namespace grpc_server_error {
using Address = util::Wrap<"Address", "invalid socket address: ", util::Message, util::NoCause>;
using Bind = util::Wrap<"Bind", "cannot serve on ", util::Message, util::NoCause>;
}  // namespace grpc_server_error
struct GrpcServerError
    : util::ErrorEnum<GrpcServerError, grpc_server_error::Address, grpc_server_error::Bind> {
  using ErrorEnum::ErrorEnum;
};

util::Result<SocketAddress, GrpcServerError> parse_socket_address(std::string_view text);

}  // namespace selvane::rpc
