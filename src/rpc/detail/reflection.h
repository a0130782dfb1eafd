#pragma once
// Server reflection, version 1, over the schema compiled into the program:
// it lists selvane.Selvane and describes its file and the files it imports.
#include "grpc/reflection/v1/reflection.grpc.pb.h"

namespace selvane::rpc::detail {

class ReflectionService final : public grpc::reflection::v1::ServerReflection::CallbackService {
 public:
  grpc::ServerBidiReactor<grpc::reflection::v1::ServerReflectionRequest,
                          grpc::reflection::v1::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext* context) override;
};

}  // namespace selvane::rpc::detail
