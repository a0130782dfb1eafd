#pragma once
// One HTTP/1.1 POST over a connection of its own, bounded as a whole.
//
// Connecting, sending the request, the status line, the headers and the body
// all count against one deadline, and once connected no single wait for the
// peer lasts longer than the idle limit. A general HTTP client bounds each
// read only, so a peer that sends its answer a byte at a time could hold the
// caller for as long as it liked; a node call must end at its limit whatever
// the node does. Name resolution is the one step the deadline cannot cut.
//
// A caller that leaves ends the exchange too: its stop is seen before
// connecting, before each read and write, and within a short slice of every
// wait, so that a call in flight does not run on to its own limits.
//
// The body is bounded too: a peer that announces or streams more than the
// largest answer the caller expects is cut off as soon as that shows, so
// that neither its size nor its speed decides how much memory we hold.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace selvane::bitcoind::detail {

struct HttpLimits {
  std::chrono::milliseconds connect;  // for establishing the connection
  std::chrono::milliseconds idle;     // for each wait on the peer afterwards
  std::chrono::steady_clock::time_point deadline;  // for the whole exchange
  std::size_t max_body;                            // bytes of the answer's body
  std::stop_token stop = {};                       // the caller's: it left once requested
};

struct HttpPost {
  std::string host;  // a name or a literal address, IPv6 without brackets
  int port = 0;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

enum class HttpFailure {
  ConnectTimeout,  // the connection was not established within `connect`
  IdleTimeout,     // the peer sent nothing (or took nothing) for `idle`
  Deadline,        // the whole exchange outlasted `deadline`
  Transport,       // no usable answer: refused, reset, closed early, malformed
  TooLarge,        // the body is (or announces itself) larger than `max_body`
  Stopped,         // the caller left (`stop` was requested)
};

struct HttpError {
  HttpFailure kind;
  std::string detail;
};

// Sends `post` with "Connection: close" and reads the whole answer: a body
// framed by Content-Length, by chunks or by the end of the connection.
util::Result<HttpAnswer, HttpError> http_post(const HttpPost& post, const HttpLimits& limits);

}  // namespace selvane::bitcoind::detail
