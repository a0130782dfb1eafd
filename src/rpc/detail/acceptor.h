#pragma once
// The gRPC port's listening socket, accepted by a thread of ours and handed
// to gRPC's external connection acceptor. gRPC's own acceptor gives up for
// good after one failed accept (a process out of descriptors); this one
// waits a little and accepts again, and keeps the connections it handed
// over under a cap, well below the descriptor limit, so that the node
// client, the store and the metrics port still find descriptors.
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rpc/server.h"
#include "util/result.h"

namespace selvane::rpc::detail {

// The cap on gRPC connections for a soft descriptor limit: half of what is
// left after a reserve for everything else the member holds (the metrics
// port's 256 connections among it), at least 16 and at most 1024.
std::size_t connection_cap(rlim_t soft_limit);

class Acceptor {
 public:
  // Takes an accepted connection (a non-blocking socket); owns it from then.
  using HandOver = std::function<void(int fd)>;
  // How long accepting pauses after the process ran out of descriptors.
  static constexpr std::chrono::milliseconds kBackOff{100};

  // Binds and listens: Bind when the address is taken (no port sharing) or
  // cannot be bound.
  static util::Result<std::unique_ptr<Acceptor>, GrpcServerError> listen(const SocketAddress& address);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  int port() const { return port_; }
  int listening_fd() const { return listen_fd_; }
  // Accepts on a thread of its own until stop(); a connection beyond `cap`
  // open ones is closed as soon as it is accepted.
  void start(std::size_t cap, HandOver hand_over);
  // Ends accepting and closes the listening socket; the connections handed
  // over stay gRPC's. Later calls do nothing.
  void stop();
  // The connections handed over that are still open.
  std::size_t open_connections();
  // Shuts down both directions of the connection handed over whose peer is
  // `peer` (gRPC's form, "ipv4:127.0.0.1:5000"), when it is still open: the
  // descriptor stays gRPC's, which then ends the transport and every
  // stream on it. False when there is no such connection, or when it was
  // shut down already.
  bool shut_down(const std::string& peer);

 private:
  Acceptor(int listen_fd, int wake_fd, int port) : listen_fd_(listen_fd), wake_fd_(wake_fd), port_(port) {}
  void run(std::size_t cap, const HandOver& hand_over);
  // Forgets the connections gRPC has closed; gives how many remain.
  std::size_t sweep();
  // Waits for the listening socket (or `pause`, or stop); false on stop.
  bool wait(int timeout_ms);

  int listen_fd_;
  int wake_fd_;  // an eventfd that stop() signals
  int port_;
  std::mutex mutex_;
  // Descriptor -> inode of the socket handed over there: gRPC closes the
  // descriptor when the connection ends, and the number may come back for
  // any other file, so the inode tells whether it is still ours.
  struct HandedOver {
    ino_t inode;
    std::string peer;
    bool shut_down = false;
  };
  std::map<int, HandedOver> handed_over_;
  std::thread thread_;
  bool stopped_ = false;
  std::atomic<bool> stopping_ = false;
};

}  // namespace selvane::rpc::detail
