// The message of a received gRPC frame as every service of the server takes
// it: the bytes as sent, held to the decoding limit, inflated within it when
// the frame is gzip-compressed, then decoded as the request of one method
// (of selvane.Selvane, the health service or reflection).
// The first input byte picks the frame's compression (low two bits: none,
// gzip, deflate, or none with the rest compressed here with gzip, so that
// the decoders behind a compressed frame are reached) and the request type
// (the other bits); the second picks the limit; the rest is the frame.
// Properties: nothing fails hard; a frame over the limit is refused as out
// of range before it is inflated; a plain frame within it is the message
// itself; a gzip frame gives what the bounded inflation gives, with the
// serving rules' texts for a message over the limit and for corrupt gzip;
// deflate is refused; a message a decoder accepts reads the same when it is
// written out and read again.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "driver/fuzz_check.h"
#include "grpc/health/v1/health.pb.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "proto/selvane.pb.h"
#include "rpc/detail/decode.h"
#include "rpc/detail/inflate.h"
#include "rpc/detail/payload.h"
#include "rpc/detail/raw_buffer.h"

using namespace selvane;

namespace {

constexpr std::array<std::uint64_t, 8> kLimits = {0, 1, 5, 64, 1000, 1 << 16, 4 << 20, UINT64_MAX};

// The request types of selvane.Selvane, then those of the health and the
// reflection services.
std::vector<const google::protobuf::Descriptor*> request_types() {
  const auto* service = ::selvane::Empty::descriptor()->file()->FindServiceByName("Selvane");
  std::vector<const google::protobuf::Descriptor*> types;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* type = service->method(i)->input_type();
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
  }
  types.push_back(grpc::health::v1::HealthCheckRequest::descriptor());
  types.push_back(grpc::reflection::v1::ServerReflectionRequest::descriptor());
  return types;
}

std::string out_of_range(std::size_t found, std::uint64_t limit) {
  return "Error, decoded message length too large: found " + std::to_string(found) +
         " bytes, the limit is: " + std::to_string(limit) + " bytes";
}

// The payload's expected form, from the frame alone.
void check_payload(const std::variant<std::string, rpc::Status>& payload, std::string_view wire,
                   grpc_compression_algorithm compression, std::uint64_t limit) {
  const auto* status = std::get_if<rpc::Status>(&payload);
  if (wire.size() > limit) {
    FUZZ_CHECK(status && status->code == grpc::StatusCode::OUT_OF_RANGE);
    FUZZ_CHECK(status->message == out_of_range(wire.size(), limit));
    return;
  }
  if (compression == GRPC_COMPRESS_NONE) {
    FUZZ_CHECK(!status && std::get<std::string>(payload) == wire);
    return;
  }
  if (compression != GRPC_COMPRESS_GZIP) {
    FUZZ_CHECK(status && status->code == grpc::StatusCode::INTERNAL);
    FUZZ_CHECK(status->message == "Error decompressing: unsupported encoding, while sending request");
    return;
  }
  const auto inflated = rpc::detail::gunzip_bounded(wire, limit);
  if (const auto* plain = std::get_if<std::string>(&inflated)) {
    FUZZ_CHECK(!status && std::get<std::string>(payload) == *plain);
  } else if (std::holds_alternative<rpc::detail::InflatedTooLarge>(inflated)) {
    FUZZ_CHECK(status && status->code == grpc::StatusCode::OUT_OF_RANGE);
    FUZZ_CHECK(status->message == "Error, decoded message length too large: found more than " +
                                      std::to_string(limit) + " bytes after decompression, the limit is: " +
                                      std::to_string(limit) + " bytes");
  } else {
    FUZZ_CHECK(status && status->code == grpc::StatusCode::INTERNAL);
    FUZZ_CHECK(status->message == "Error decompressing: " +
                                      std::get<rpc::detail::InflateCorrupt>(inflated).reason +
                                      ", while sending request");
  }
}

std::string deterministic_bytes(const google::protobuf::Message& message) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  FUZZ_CHECK(message.SerializeToCodedStream(&coded));
  coded.Trim();
  return out;
}

// Decodes as the service does: the router's decoder for selvane.Selvane,
// protobuf's own parser for the health and reflection requests.
void decode(const google::protobuf::Descriptor* type, const std::string& bytes) {
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  std::unique_ptr<google::protobuf::Message> request(prototype->New());
  std::unique_ptr<google::protobuf::Message> again(prototype->New());
  if (type->file() == ::selvane::Empty::descriptor()->file()) {
    if (auto fault = rpc::detail::decode_message(bytes, *request)) {
      FUZZ_CHECK(fault->rfind("failed to decode Protobuf message: ", 0) == 0);
      return;
    }
    const std::string written = deterministic_bytes(*request);
    FUZZ_CHECK(!rpc::detail::decode_message(written, *again));
    FUZZ_CHECK(deterministic_bytes(*again) == written);
    return;
  }
  if (!request->ParseFromString(bytes)) return;
  const std::string written = deterministic_bytes(*request);
  FUZZ_CHECK(again->ParseFromString(written));
  FUZZ_CHECK(deterministic_bytes(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // protobuf's parser logs every string field that is not UTF-8.
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  static const std::vector<const google::protobuf::Descriptor*> types = request_types();
  if (size < 2) return 0;
  const auto* type = types[(data[0] >> 2) % types.size()];
  const std::uint64_t limit = kLimits[data[1] % kLimits.size()];
  std::string wire(fuzz::text_of(data + 2, size - 2));
  grpc_compression_algorithm compression = GRPC_COMPRESS_NONE;
  switch (data[0] & 3) {
    case 1: compression = GRPC_COMPRESS_GZIP; break;
    case 2: compression = GRPC_COMPRESS_DEFLATE; break;
    case 3: {
      auto compressed = rpc::detail::gzip_message(wire);
      FUZZ_CHECK(std::holds_alternative<std::string>(compressed));
      wire = std::move(std::get<std::string>(compressed));
      compression = GRPC_COMPRESS_GZIP;
      break;
    }
    default: break;
  }

  const auto payload =
      rpc::detail::request_payload(rpc::detail::precompressed_buffer(wire, compression), limit);
  check_payload(payload, wire, compression, limit);
  if (const auto* message = std::get_if<std::string>(&payload)) decode(type, *message);
  return 0;
}
