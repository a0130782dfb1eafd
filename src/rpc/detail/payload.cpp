/*
 * Turns one received frame into the request message's bytes. It reads the bytes as sent, applies
 * the decoding limit to them, and passes plain frames through. Gzip frames are inflated within the
 * same limit, and any other encoding is refused. Refusals come back as a Status with the gRPC
 * error texts.
 */
#include "rpc/detail/payload.h"

#include "rpc/detail/inflate.h"
#include "rpc/detail/raw_buffer.h"

namespace selvane::rpc::detail {

std::variant<std::string, Status> request_payload(const grpc::ByteBuffer& buffer, std::uint64_t limit) {
  auto wire = wire_message(buffer);
  // The limit is applied to the frame as sent, before any inflation. A compressed frame over it is
  // refused without being read further.
  if (wire.bytes.size() > limit) {
    return Status(grpc::StatusCode::OUT_OF_RANGE,
                  "Error, decoded message length too large: found " +
                      std::to_string(wire.bytes.size()) + " bytes, the limit is: " +
                      std::to_string(limit) + " bytes");
  }
  if (wire.compression == GRPC_COMPRESS_NONE) return std::move(wire.bytes);
  if (wire.compression != GRPC_COMPRESS_GZIP) {
    // gRPC lets only the encodings the server enabled through, and that is gzip.
    return Status(grpc::StatusCode::INTERNAL,
                  "Error decompressing: unsupported encoding, while sending request");
  }
  // The same limit bounds the inflated size, so a small frame that expands far is stopped during
  // decompression.
  auto inflated = gunzip_bounded(wire.bytes, limit);
  if (std::holds_alternative<InflatedTooLarge>(inflated)) {
    return Status(grpc::StatusCode::OUT_OF_RANGE,
                  "Error, decoded message length too large: found more than " +
                      std::to_string(limit) + " bytes after decompression, the limit is: " +
                      std::to_string(limit) + " bytes");
  }
  // The Internal status carries zlib's reason.
  if (auto* corrupt = std::get_if<InflateCorrupt>(&inflated)) {
    return Status(grpc::StatusCode::INTERNAL,
                  "Error decompressing: " + corrupt->reason + ", while sending request");
  }
  return std::move(std::get<std::string>(inflated));
}

}  // namespace selvane::rpc::detail
