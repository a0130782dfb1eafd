#pragma once
// The framing of a request as the gate sees it before a worker answers it:
// where its header section ends, and how long a body follows. Nothing served
// here takes a body, so one is read only when its length is stated and
// small; anything else is refused before a byte of it is read. Field lines
// are bounded as httplib bounds them, so that what httplib reads is all one
// request.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace selvane::http::detail {

// Finds the end of a header section in a buffer that grows as bytes arrive,
// looking at each byte once. Lines may end in CRLF or a bare LF (RFC 9112
// section 2.2); empty lines before the request line are skipped.
class HeadFinder {
 public:
  // Just past the empty line that ends the section, once `bytes` holds it.
  // Each call's `bytes` begins with the previous call's.
  std::optional<std::size_t> find(std::string_view bytes);
  // Where the request line begins.
  std::size_t start() const { return start_; }

 private:
  std::size_t scanned_ = 0;
  std::size_t line_start_ = 0;
  std::size_t start_ = 0;
  bool request_line_seen_ = false;
};

// A status the gate answers with, closing the connection, instead of
// handing the request on.
enum class Refusal {
  BadRequest = 400,
  LengthRequired = 411,
  ContentTooLarge = 413,
  HeaderFieldsTooLarge = 431,
};

// The header section (request line to empty line) as httplib is to read it:
// CRLF line ends, no Range or If-Range field (every answer is whole, RFC 9110
// section 14.2 lets a server ignore them), and exactly one Content-Length, 0
// when the request states none (RFC 9112 section 6.3; httplib would read such
// a body to the end of the connection). A field line longer than
// `max_field_line_bytes` with its CRLF gives HeaderFieldsTooLarge, a
// Transfer-Encoding LengthRequired, a length that is not one decimal number
// BadRequest, one above `max_body_bytes` ContentTooLarge.
util::Result<std::string, Refusal> forwarded_head(std::string_view head, std::size_t max_body_bytes,
                                                  std::size_t max_field_line_bytes);

// The whole answer to a refused request.
std::string_view refusal_response(Refusal refusal);

}  // namespace selvane::http::detail
