#pragma once
// A request's header list as the port judges it: its fields, its form, and
// the metadata a handler would see.
#include <optional>
#include <string_view>

#include "rpc/port/call_status.h"
#include "rpc/port/hpack.h"

namespace selvane::rpc::port {

// The header the relay adds to the calls it passes on: the connection's
// number and the client's address, for the router's accounting and for
// the handlers. A client's own copy is dropped.
inline constexpr std::string_view kConnectionHeader = "selvane-relay-connection";

// The value of the first field of that name; empty when there is none.
std::string_view field(const HeaderList& fields, std::string_view name);
// A request's header list as RFC 9113 (section 8.3) allows it: the
// pseudo-header fields of a request first, each at most once.
bool well_formed_request(const HeaderList& fields);
bool has_pseudo_field(const HeaderList& fields);
// The call's metadata as a handler would see it; nothing when a "-bin"
// value is not base64 (gRPC ends such a connection itself).
std::optional<Metadata> metadata_of(const HeaderList& fields);

}  // namespace selvane::rpc::port
