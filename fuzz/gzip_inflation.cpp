// The server's own gzip inflation of compressed request messages, bounded
// by the decoding limit, and the compression of its answers.
// The first input byte picks the limit (its high bits) and the form (its low
// bit): even, the rest is a gzip frame as a client sends it; odd, the rest
// is a plain message that is compressed here first, so that the inflation
// of well-formed members of every size is reached too.
// Properties: nothing fails hard; an inflated message is never longer than
// the limit, is inflated whole at exactly its own length and refused one
// byte below it; a message over the limit stays refused under any smaller
// limit; what is compressed here inflates back to itself, and a member with
// bytes after it or cut short is refused as corrupt.
#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "driver/fuzz_check.h"
#include "rpc/detail/inflate.h"

using namespace selvane;
using rpc::detail::gunzip_bounded;
using rpc::detail::InflateCorrupt;
using rpc::detail::InflatedTooLarge;

namespace {

constexpr std::array<std::uint64_t, 8> kLimits = {0, 1, 7, 64, 1000, 1 << 16, 4 << 20, UINT64_MAX};

bool too_large(const rpc::detail::Inflated& inflated) {
  return std::holds_alternative<InflatedTooLarge>(inflated);
}

void inflate_as_sent(std::string_view compressed, std::uint64_t limit) {
  const auto inflated = gunzip_bounded(compressed, limit);
  if (const auto* corrupt = std::get_if<InflateCorrupt>(&inflated)) {
    FUZZ_CHECK(!corrupt->reason.empty());
    // A smaller limit may stop it sooner, but never lets it through.
    if (limit > 0) FUZZ_CHECK(!std::holds_alternative<std::string>(gunzip_bounded(compressed, limit / 2)));
    return;
  }
  if (too_large(inflated)) {
    FUZZ_CHECK(limit < UINT64_MAX);
    FUZZ_CHECK(too_large(gunzip_bounded(compressed, limit / 2)));
    return;
  }
  const auto& plain = std::get<std::string>(inflated);
  FUZZ_CHECK(plain.size() <= limit);
  const auto exact = gunzip_bounded(compressed, plain.size());
  FUZZ_CHECK(std::holds_alternative<std::string>(exact) && std::get<std::string>(exact) == plain);
  if (!plain.empty()) FUZZ_CHECK(too_large(gunzip_bounded(compressed, plain.size() - 1)));
}

void compress_and_inflate(std::string_view plain, std::uint64_t limit) {
  auto compressed = rpc::detail::gzip_message(plain);
  FUZZ_CHECK(std::holds_alternative<std::string>(compressed));
  const auto& member = std::get<std::string>(compressed);
  const auto inflated = gunzip_bounded(member, limit);
  if (plain.size() > limit) {
    FUZZ_CHECK(too_large(inflated));
  } else {
    FUZZ_CHECK(std::holds_alternative<std::string>(inflated) && std::get<std::string>(inflated) == plain);
  }
  const auto trailed = gunzip_bounded(member + '\0', UINT64_MAX);
  FUZZ_CHECK(std::holds_alternative<InflateCorrupt>(trailed));
  const auto cut = gunzip_bounded(std::string_view(member).substr(0, member.size() - 1), UINT64_MAX);
  FUZZ_CHECK(std::holds_alternative<InflateCorrupt>(cut));
  inflate_as_sent(member, limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t limit = kLimits[(data[0] >> 1) % kLimits.size()];
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  if (data[0] & 1) {
    compress_and_inflate(rest, limit);
  } else {
    inflate_as_sent(rest, limit);
  }
  return 0;
}
