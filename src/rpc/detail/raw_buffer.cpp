#include "rpc/detail/raw_buffer.h"

#include <grpc/byte_buffer.h>
#include <grpc/slice.h>

namespace grpc::internal {

// ByteBuffer names this class as a friend for access to the C buffer
// underneath; gRPC itself ships no definition, so this one is the only one.
class GrpcByteBufferPeer {
 public:
  explicit GrpcByteBufferPeer(ByteBuffer* buffer) : buffer_(buffer) {}
  grpc_byte_buffer* c_buffer() { return buffer_->c_buffer(); }
  grpc_byte_buffer** c_buffer_ptr() { return buffer_->c_buffer_ptr(); }

 private:
  ByteBuffer* buffer_;
};

}  // namespace grpc::internal

namespace selvane::rpc::detail {

WireMessage wire_message(const grpc::ByteBuffer& buffer) {
  WireMessage message;
  // Only read through: the peer wants a mutable buffer.
  grpc_byte_buffer* raw =
      grpc::internal::GrpcByteBufferPeer(const_cast<grpc::ByteBuffer*>(&buffer)).c_buffer();
  if (raw == nullptr || raw->type != GRPC_BB_RAW) return message;
  message.compression = raw->data.raw.compression;
  const grpc_slice_buffer& slices = raw->data.raw.slice_buffer;
  message.bytes.reserve(slices.length);
  for (std::size_t i = 0; i < slices.count; ++i) {
    message.bytes.append(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(slices.slices[i])),
                         GRPC_SLICE_LENGTH(slices.slices[i]));
  }
  return message;
}

grpc::ByteBuffer precompressed_buffer(std::string_view bytes,
                                      grpc_compression_algorithm compression) {
  grpc_slice slice = grpc_slice_from_copied_buffer(bytes.data(), bytes.size());
  grpc::ByteBuffer buffer;
  grpc_byte_buffer** target = grpc::internal::GrpcByteBufferPeer(&buffer).c_buffer_ptr();
  *target = grpc_raw_compressed_byte_buffer_create(&slice, 1, compression);
  grpc_slice_unref(slice);
  return buffer;
}

}  // namespace selvane::rpc::detail
