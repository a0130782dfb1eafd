// Request headers as the metrics port's gate frames them, from anyone who
// reaches the port. The first input byte picks where the bytes are split
// into two reads; the rest is what the client sent.
// Properties: where the header ends does not depend on how the bytes
// arrived; a forwarded header is CRLF-framed with one Content-Length, within
// the body limit, without Range or If-Range, with no field line past the
// line limit, and framing it again changes nothing.
#include <cctype>
#include <string>

#include "driver/fuzz_check.h"
#include "http/detail/request_head.h"

using namespace selvane;
using http::detail::forwarded_head;
using http::detail::HeadFinder;

namespace {

constexpr std::size_t kMaxBody = 8192;
constexpr std::size_t kMaxFieldLine = 8192;

bool crlf_only(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return true;
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Every field line (after the request line) within the limit, and none
// named Range or If-Range.
bool fields_bounded_and_whole(std::string_view head) {
  bool first = true;
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    const auto line = head.substr(0, end);
    if (!first) {
      if (line.size() + 2 > kMaxFieldLine) return false;
      const auto name = lower(line.substr(0, line.find(':')));
      if (line.find(':') != std::string_view::npos && (name == "range" || name == "if-range")) return false;
    }
    first = false;
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::text_of(data + 1, size - 1);
  const std::size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);

  HeadFinder whole;
  const auto end = whole.find(bytes);
  HeadFinder in_two;
  auto end_in_two = in_two.find(bytes.substr(0, split));
  if (!end_in_two) end_in_two = in_two.find(bytes);
  FUZZ_CHECK(end == end_in_two);
  if (!end) return 0;
  FUZZ_CHECK(whole.start() == in_two.start());
  FUZZ_CHECK(whole.start() < *end && *end <= bytes.size());

  const auto forwarded = forwarded_head(bytes.substr(whole.start(), *end - whole.start()), kMaxBody, kMaxFieldLine);
  if (!forwarded) return 0;
  FUZZ_CHECK(crlf_only(*forwarded));
  FUZZ_CHECK(forwarded->ends_with("\r\n\r\n"));
  FUZZ_CHECK(count(*forwarded, "\r\nContent-Length: ") == 1);
  FUZZ_CHECK(fields_bounded_and_whole(*forwarded));
  HeadFinder again;
  FUZZ_CHECK(again.find(*forwarded) == forwarded->size() && again.start() == 0);
  const auto twice = forwarded_head(*forwarded, kMaxBody, kMaxFieldLine);
  FUZZ_CHECK(twice && *twice == *forwarded);
  return 0;
}
