#pragma once
// Server reflection, version 1, over the schema compiled into the program:
// it lists selvane.Selvane and describes its file and the files it imports.
// Requests are read as raw frames, within the decoding limit, like the
// service's own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "grpc/reflection/v1/reflection.grpc.pb.h"

namespace selvane::rpc::detail {

inline constexpr std::string_view kReflectionPath = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";

// Whoever calls reflection needs no token: one call is answered at most
// this many bytes, however many requests it sends. The whole schema takes
// a small share of it.
inline constexpr std::size_t kMostReflectionAnswerBytes = 1 << 20;

class ReflectionService final
    : public grpc::reflection::v1::ServerReflection::WithRawCallbackMethod_ServerReflectionInfo<
          grpc::reflection::v1::ServerReflection::Service> {
 public:
  explicit ReflectionService(std::uint64_t decoding_limit) : decoding_limit_(decoding_limit) {}
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* ServerReflectionInfo(
      grpc::CallbackServerContext* context) override;

 private:
  std::uint64_t decoding_limit_;
};

}  // namespace selvane::rpc::detail
