// Request authentication: the chain node's JSON Web Token in the binary
// metadata entry "trace-proto-bin", checked against the member's secret.
//
// gRPC itself decodes the base64 of "-bin" entries before a handler sees
// them (padded or not), so the value here is already the token's bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bin/service/errors.h"
#include "bin/service/service.h"

namespace selvane::service {

namespace {

constexpr std::string_view kTokenKey = "trace-proto-bin";
constexpr std::string_view kMissingToken =
    "Missing JWT in request metadata. Warning: Selvane cannot authenticate request!";

// The length of the UTF-8 sequence a lead byte opens; 0 when it opens none.
std::size_t sequence_width(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The range the second byte of a sequence must lie in: it excludes overlong
// forms, surrogates and code points above U+10FFFF.
bool valid_second(std::uint8_t lead, std::uint8_t second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return continuation(second);
  }
}

// Nothing for valid UTF-8; else the description of the first fault, with the
// length of the invalid sequence (the maximal prefix of a valid sequence plus
// the byte that breaks it) or, for a sequence cut short by the end, none.
std::optional<std::string> utf8_fault(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const std::size_t width = sequence_width(bytes[i]);
    auto invalid = [&](std::size_t n) {
      return "invalid utf-8 sequence of " + std::to_string(n) + " bytes from index " + std::to_string(i);
    };
    if (width == 0) return invalid(1);
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= size) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const bool ok = k == 1 ? valid_second(bytes[i], bytes[i + 1]) : continuation(bytes[i + k]);
      if (!ok) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace

std::optional<rpc::Status> SelvaneService::authenticate(const rpc::Metadata& metadata) const {
  const auto value = metadata.get(kTokenKey);
  const auto& log = service_log();
  if (!jwt_secret_) {
    if (value) log->warn("Warning: selvane has no authentication activated. Request will be executed");
    return std::nullopt;
  }
  // Anyone who reaches the port can cause these lines: their rate is bounded.
  auto refused = [&](grpc::StatusCode code, std::string answer, const std::string& line) {
    const auto turn = refusal_log_.take();
    if (turn.held_back > 0) log->error("Unauthenticated requests: {} more refused (not logged one by one)", turn.held_back);
    if (turn.write) log->error("{}", line);
    return status(code, std::move(answer));
  };
  if (!value) {
    return refused(grpc::StatusCode::UNAUTHENTICATED, std::string(kMissingToken), std::string(kMissingToken));
  }
  if (auto fault = utf8_fault(*value)) {
    std::string text = "Failed to utf8 decode jwt value: " + *fault;
    return refused(grpc::StatusCode::INVALID_ARGUMENT, text, text);
  }
  if (auto valid = jwt_secret_->validate(*value); !valid) {
    // The reason stays in the log: a caller learns nothing about the token check.
    return refused(grpc::StatusCode::UNAUTHENTICATED, "Request authentication failed",
                   "Request authentication failed " + valid.error().display());
  }
  return std::nullopt;
}

std::optional<rpc::Status> SelvaneService::admit(const rpc::Metadata& metadata) const {
  // Without a secret every call goes through; the warning about a token
  // nobody checks is the handler's.
  if (!jwt_secret_) return std::nullopt;
  return authenticate(metadata);
}

}  // namespace selvane::service
