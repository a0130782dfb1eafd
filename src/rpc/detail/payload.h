#pragma once
// The encoded request message of one received frame, for every service the
// server runs: the decoding limit applies to the frame as sent, and again to
// what a gzip frame inflates to (never inflated past it).
#include <grpcpp/support/byte_buffer.h>

#include <cstdint>
#include <string>
#include <variant>

#include "rpc/selvane.h"

namespace selvane::rpc::detail {

// The message's bytes, or the status that refuses the frame (OutOfRange
// over the limit, Internal for corrupt gzip).
std::variant<std::string, Status> request_payload(const grpc::ByteBuffer& buffer, std::uint64_t limit);

}  // namespace selvane::rpc::detail
