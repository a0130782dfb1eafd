#pragma once
// Reading request headers without tying up a worker. httplib gives each
// connection a worker thread from the moment it is accepted, and its read
// timeout applies to each read alone: a client that sends one header byte
// every few seconds holds a worker for as long as it likes, and a couple of
// them stop /health and /metrics. Here one thread waits on every connection
// until its whole header is in, within a deadline, and only then hands it to
// a worker, which answers it from the buffered bytes.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace selvane::http::detail {

// A connection whose header has arrived: the socket, what was read from it
// (the whole header and maybe more), and how many requests it has served.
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
};

class ConnectionGate {
 public:
  using Serve = std::function<void(ReadyConnection&&)>;

  // Starts the reading thread and `workers` threads that run `serve` for
  // each connection whose header is complete. `serve` owns the socket it is
  // given (it closes it, or admits it again).
  ConnectionGate(GateLimits limits, int workers, Serve serve);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // Takes the socket: it is closed when its header is not complete by the
  // deadline, is too large, or the peer goes away. `buffered` holds bytes
  // already read from it.
  void admit(int fd, std::string buffered = {}, std::size_t served = 0);

  // Closes the connections still waiting for their header, lets the workers
  // finish the requests they are answering, and joins the threads. Without
  // effect once stopped.
  void stop();

 private:
  struct Waiting {
    int fd;
    std::string buffered;
    std::size_t served;
    std::chrono::steady_clock::time_point deadline;
  };

  void read_loop();
  void work_loop();
  // Reads what the socket has; whether the connection stays open.
  bool read_some(Waiting& waiting);
  void wake();

  const GateLimits limits_;
  const Serve serve_;
  int wake_fd_ = -1;  // an eventfd that interrupts the reading thread's poll

  std::mutex mutex_;
  std::condition_variable ready_cv_;
  std::vector<Waiting> admitted_;  // handed over to the reading thread
  std::deque<ReadyConnection> ready_;
  bool stopping_ = false;

  std::thread reader_;
  std::vector<std::thread> workers_;
};

// Whether `bytes` hold a whole request header (up to the empty line).
bool header_complete(const std::string& bytes);

}  // namespace selvane::http::detail
