#pragma once
// Inflating a gzip-compressed request message within the decoding limit:
// a frame of a few hundred kilobytes can hold gigabytes of zeros, so the
// output is capped while it is produced, not checked afterwards.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace selvane::rpc::detail {

// The inflated form would be longer than the limit.
struct InflatedTooLarge {};
// Not one well-formed gzip member: the decompressor's reason.
struct InflateCorrupt {
  std::string reason;
};

using Inflated = std::variant<std::string, InflatedTooLarge, InflateCorrupt>;

// The compressor failed: zlib's reason.
struct DeflateFailed {
  std::string reason;
};

// One gzip member holding `plain`: an answer is compressed here rather than
// by gRPC, so that its size limit sees the frame as it is sent.
std::variant<std::string, DeflateFailed> gzip_message(std::string_view plain);

// Inflates exactly one gzip member that must fill `compressed` whole,
// producing at most `limit` bytes.
Inflated gunzip_bounded(std::string_view compressed, std::uint64_t limit);

}  // namespace selvane::rpc::detail
