#include "rpc/port/request_head.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

namespace selvane::rpc::port {

std::string_view field(const HeaderList& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return {};
}

// A request's header list as RFC 9113 (section 8.3) allows it: the
// pseudo-header fields of a request first, each at most once. gRPC would
// route a block with two paths by the last, the relay must not judge it
// by another.
bool well_formed_request(const HeaderList& fields) {
  static const std::set<std::string_view> kPseudo = {":method", ":scheme", ":path", ":authority"};
  std::set<std::string_view> seen;
  bool regular = false;
  for (const auto& [key, value] : fields) {
    if (key.empty() || key.front() != ':') {
      regular = true;
      continue;
    }
    if (regular || !kPseudo.contains(key) || !seen.insert(key).second) return false;
  }
  return seen.contains(":path");
}

bool has_pseudo_field(const HeaderList& fields) {
  return std::any_of(fields.begin(), fields.end(), [](const auto& f) { return !f.first.empty() && f.first.front() == ':'; });
}

// The call's metadata as a handler would see it; nothing when a "-bin"
// value is not base64 (gRPC ends such a connection itself).
std::optional<Metadata> metadata_of(const HeaderList& fields) {
  Metadata metadata;
  for (const auto& [key, value] : fields) {
    if (key.empty() || key.front() == ':' || key == kConnectionHeader) continue;
    if (!key.ends_with("-bin")) {
      metadata.add(key, value);
      continue;
    }
    // gRPC peers that both allow it send "-bin" values as they are, after
    // a zero byte (gRPC's true-binary metadata); others send base64.
    auto bytes = !value.empty() && value.front() == '\0' ? std::optional(value.substr(1)) : decode_base64(value);
    if (!bytes) return std::nullopt;
    metadata.add(key, std::move(*bytes));
  }
  return metadata;
}

}  // namespace selvane::rpc::port
