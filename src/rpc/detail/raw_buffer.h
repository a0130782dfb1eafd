#pragma once
// A received message's bytes exactly as they came over the wire.
//
// gRPC's ByteBuffer decompresses a compressed message, with no bound on the
// size it inflates to, the moment anyone reads it. The server therefore runs
// with gRPC's per-message decompression off, takes the bytes as sent from
// here, and inflates them itself within the decoding limit.
#include <grpc/compression.h>
#include <grpcpp/support/byte_buffer.h>

#include <string>
#include <string_view>

namespace selvane::rpc::detail {

struct WireMessage {
  // The compression the message arrived in; none for a plain one.
  grpc_compression_algorithm compression = GRPC_COMPRESS_NONE;
  std::string bytes;
};

// The message as sent, without decompressing it.
WireMessage wire_message(const grpc::ByteBuffer& buffer);

// A buffer that goes out as already compressed with `compression` (flag 1),
// for clients that must send exactly these bytes.
grpc::ByteBuffer precompressed_buffer(std::string_view bytes,
                                      grpc_compression_algorithm compression);

}  // namespace selvane::rpc::detail
