/*
 * Serves the reflection service over the protobuf descriptors linked into the program. It
 * describes only the schema file (the one holding selvane::Empty) and the files it imports. Each
 * Session is one bidi call that reads a request, decodes it within the decoding limit, answers it,
 * and reads the next only after the write completes. A running total of answer sizes bounds the
 * call. The session deletes itself in OnDone.
 */
#include "rpc/detail/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>
#include <variant>
#include <string>

#include "proto/selvane.pb.h"
#include "rpc/detail/payload.h"

namespace selvane::rpc::detail {
namespace {

namespace v1 = grpc::reflection::v1;
using google::protobuf::FileDescriptor;

const FileDescriptor& schema_file() { return *selvane::Empty::descriptor()->file(); }

// The files that reflection describes: the schema and what it imports.
void collect(const FileDescriptor& file, std::set<const FileDescriptor*>& into) {
  // Stops at a file already collected, so an import shared by several files is visited once.
  if (!into.insert(&file).second) return;
  for (int i = 0; i < file.dependency_count(); ++i) collect(*file.dependency(i), into);
}

const std::set<const FileDescriptor*>& served_files() {
  // Built on first use; initialisation of a function-local static is thread-safe.
  static const auto files = [] {
    std::set<const FileDescriptor*> f;
    collect(schema_file(), f);
    return f;
  }();
  return files;
}

const FileDescriptor* served_file_named(const std::string& name) {
  for (const auto* file : served_files()) {
    if (file->name() == name) return file;
  }
  return nullptr;
}

const FileDescriptor* served_file_with_symbol(const std::string& symbol) {
  const auto* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileContainingSymbol(symbol);
  // The generated pool holds every linked proto, so a symbol outside the served files is answered
  // as not found.
  return file != nullptr && served_files().count(file) != 0 ? file : nullptr;
}

// The file first, then what it imports, each once.
void add_file(const FileDescriptor& file, std::set<const FileDescriptor*>& sent,
              v1::FileDescriptorResponse& response) {
  // The same `sent` set is shared across the recursion, so each file appears once in the response,
  // before its imports.
  if (!sent.insert(&file).second) return;
  google::protobuf::FileDescriptorProto proto;
  file.CopyTo(&proto);
  response.add_file_descriptor_proto(proto.SerializeAsString());
  for (int i = 0; i < file.dependency_count(); ++i) add_file(*file.dependency(i), sent, response);
}

void not_found(v1::ServerReflectionResponse& response, std::string text) {
  auto* error = response.mutable_error_response();
  error->set_error_code(static_cast<int>(grpc::StatusCode::NOT_FOUND));
  error->set_error_message(std::move(text));
}

v1::ServerReflectionResponse answer(const v1::ServerReflectionRequest& request) {
  v1::ServerReflectionResponse response;
  // The host and the request are echoed back in every answer, errors included.
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;
  std::set<const FileDescriptor*> sent;
  switch (request.message_request_case()) {
    case v1::ServerReflectionRequest::kListServices: {
      // Lists the services of the schema file only.
      auto* list = response.mutable_list_services_response();
      const auto& file = schema_file();
      for (int i = 0; i < file.service_count(); ++i) {
        list->add_service()->set_name(file.service(i)->full_name());
      }
      break;
    }
    case v1::ServerReflectionRequest::kFileByFilename:
      if (const auto* file = served_file_named(request.file_by_filename())) {
        add_file(*file, sent, *response.mutable_file_descriptor_response());
      } else {
        not_found(response, "file not found");
      }
      break;
    case v1::ServerReflectionRequest::kFileContainingSymbol:
      if (const auto* file = served_file_with_symbol(request.file_containing_symbol())) {
        add_file(*file, sent, *response.mutable_file_descriptor_response());
      } else {
        not_found(response, "symbol not found");
      }
      break;
    case v1::ServerReflectionRequest::kFileContainingExtension:
    case v1::ServerReflectionRequest::kAllExtensionNumbersOfType:
      // The schema defines no extensions.
      not_found(response, "extensions are not supported");
      break;
    default: {
      auto* error = response.mutable_error_response();
      error->set_error_code(static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT));
      error->set_error_message("invalid reflection request");
      break;
    }
  }
  return response;
}

grpc::ByteBuffer serialized(const google::protobuf::Message& message) {
  grpc::Slice slice(message.SerializeAsString());
  return grpc::ByteBuffer(&slice, 1);
}

class Session final : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  explicit Session(std::uint64_t limit) : limit_(limit) { StartRead(&request_); }

  void OnReadDone(bool ok) override {
    // A failed read means the client has finished sending, and the call ends normally.
    if (!ok) return Finish(grpc::Status::OK);
    auto payload = request_payload(request_, limit_);
    if (auto* refusal = std::get_if<Status>(&payload)) {
      return Finish(grpc::Status(refusal->code, refusal->message));
    }
    v1::ServerReflectionRequest request;
    if (!request.ParseFromString(std::get<std::string>(payload))) {
      return Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid reflection request"));
    }
    const auto answered = answer(request);
    // The total covers every answer of the call. Once it passes kMostReflectionAnswerBytes, the
    // call ends instead of writing.
    answered_ += answered.ByteSizeLong();
    if (answered_ > kMostReflectionAnswerBytes) {
      return Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "reflection answers beyond the bound of one call"));
    }
    response_ = serialized(answered);
    // No read is started here; OnWriteDone starts the next, so at most one read or write is
    // outstanding.
    StartWrite(&response_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(grpc::Status::CANCELLED);
    StartRead(&request_);
  }
  // The session owns itself from ServerReflectionInfo until gRPC calls OnDone.
  void OnDone() override { delete this; }

 private:
  std::uint64_t limit_;
  std::size_t answered_ = 0;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

}  // namespace

grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* ReflectionService::ServerReflectionInfo(
    grpc::CallbackServerContext*) {
  return new Session(decoding_limit_);
}

}  // namespace selvane::rpc::detail
