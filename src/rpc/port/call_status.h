#pragma once
// What a gRPC call carries besides its messages: its metadata, and the
// status it ends with. The port answers the calls it refuses with a status
// of its own; the service's handlers read the metadata and answer with a
// status in place of a response.
#include <grpcpp/support/status.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace selvane::rpc {

// Request or response metadata: header keys (lower case) to values, a key may
// repeat. Values of keys ending "-bin" are the raw bytes: gRPC decodes their
// base64 on the way in and encodes it on the way out.
class Metadata {
 public:
  void add(std::string key, std::string value) {
    entries_.emplace(std::move(key), std::move(value));
  }
  // The first value stored under the key, or nothing.
  std::optional<std::string> get(std::string_view key) const;
  const std::multimap<std::string, std::string>& entries() const { return entries_; }

 private:
  std::multimap<std::string, std::string> entries_;
};

// A gRPC status an operation answers with instead of a response.
struct Status {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
  Metadata metadata;

  Status() = default;
  Status(grpc::StatusCode c, std::string m) : code(c), message(std::move(m)) {}
};

}  // namespace selvane::rpc
