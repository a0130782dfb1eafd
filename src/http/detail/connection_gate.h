#pragma once
// Reading request headers without tying up a worker. httplib gives each
// connection a worker thread from the moment it is accepted, and its read
// timeout applies to each read alone: a client that sends one header byte
// every few seconds holds a worker for as long as it likes, and a couple of
// them stop /health and /metrics. Here one thread waits on every connection
// until its whole header is in, within a deadline, and only then hands it to
// a worker, which answers it from the buffered bytes.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace selvane::http::detail {

// A connection whose header has arrived: the socket, what was read from it
// (the header section in CRLF form with its one Content-Length, then
// whatever followed it), and how many requests it has served.
struct ReadyConnection {
  int fd = -1;
  std::string buffered;
  std::size_t served = 0;
};

struct GateLimits {
  // From acceptance (or the end of the last answer on the connection) to the
  // end of the header.
  std::chrono::milliseconds header_deadline{5000};
  std::size_t max_header_bytes = 64 * 1024;
  // One field line with its CRLF: httplib's own bound, past which it reads
  // the rest of the header as further requests.
  std::size_t max_field_line_bytes = CPPHTTPLIB_HEADER_MAX_LENGTH;
  // The longest body a request may announce; nothing served here reads one.
  std::size_t max_body_bytes = 8 * 1024;
  // Connections held at once, whatever their state: far below the
  // process's descriptor limit, which the node client and gRPC share.
  std::size_t max_connections = 256;
};

class ConnectionGate {
 public:
  // Answers the request of `connection`; true keeps the connection for its
  // next request, whose first bytes `connection.buffered` then holds.
  using Serve = std::function<bool(ReadyConnection& connection)>;

  // Starts the reading thread and `workers` threads that run `serve`.
  ConnectionGate(GateLimits limits, int workers, Serve serve);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // Takes a newly accepted socket. It is closed when its header is not
  // complete by the deadline or the peer goes away; answered and closed when
  // its header, one of its field lines or its announced body is too large or
  // its body's length is not stated. When the gate holds `max_connections`,
  // the connection that has waited longest for a header is closed to make
  // room.
  void admit(int fd);

  // Closes the connections still waiting for their header, lets the workers
  // finish the requests they are answering, and joins the threads. Without
  // effect once stopped.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace selvane::http::detail
