/*
 * Parses and prints the gRPC port's listen address: only a numeric IPv4 host or a bracketed IPv6
 * host with a decimal port is accepted, and every rejection is the same Address error.
 */
#include "rpc/port/listen_address.h"

#include <arpa/inet.h>

#include <charconv>

namespace selvane::rpc {

std::string SocketAddress::to_string() const {
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

util::Result<SocketAddress, GrpcServerError> parse_socket_address(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return GrpcServerError(grpc_server_error::Address{util::Message(std::string(why))});
  };
  SocketAddress address;
  std::string_view port_text;
  // "[::1]:50051" has ']' at 4 and ':' at 5, giving host "::1" and port text "50051"; a missing
  // ']' or port fails.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail("invalid socket address syntax");
    }
    address.host = std::string(text.substr(1, close - 1));
    address.ipv6 = true;
    port_text = text.substr(close + 2);
    in6_addr parsed{};
    if (inet_pton(AF_INET6, address.host.c_str(), &parsed) != 1) {
      return fail("invalid socket address syntax");
    }
  } else {
    // The last colon splits host from port, so an unbracketed IPv6 host is left for AF_INET to
    // refuse.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid socket address syntax");
    address.host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    in_addr parsed{};
    // inet_pton takes only the dotted-quad form, no host names.
    if (inet_pton(AF_INET, address.host.c_str(), &parsed) != 1) {
      return fail("invalid socket address syntax");
    }
  }
  // Parsed into a uint16_t: a port over 65535 fails as out of range, as do a sign, trailing
  // characters or no digits.
  auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), address.port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return fail("invalid socket address syntax");
  }
  return address;
}

}  // namespace selvane::rpc
