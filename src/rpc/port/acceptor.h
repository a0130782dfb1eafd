#pragma once
// The gRPC port's listening socket, accepted by a thread of ours and handed
// to the relay (relay.h), which joins it to gRPC. gRPC's own acceptor gives
// up for good after one failed accept (a process out of descriptors); this
// one waits a little and accepts again. The relay keeps the connections
// under a cap, well below the descriptor limit, so that the node client,
// the store and the metrics port still find descriptors: at the cap no
// connection is accepted, the peers wait in the listen backlog until one
// has made room.
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "rpc/port/listen_address.h"
#include "util/result.h"

namespace selvane::rpc::port {

// The cap on gRPC connections for a soft descriptor limit: a third (each
// connection holds its socket and the two ends of the pair that joins it
// to gRPC) of what is left after a reserve for everything else the member
// holds (the metrics port's 256 connections among it), at least 16 and at
// most 1024.
std::size_t connection_cap(rlim_t soft_limit);

class Acceptor {
 public:
  // Takes an accepted connection (a non-blocking socket); owns it from then.
  using HandOver = std::function<void(int fd)>;
  // Waits up to the time given until one more connection may be taken,
  // told how many peers wait in the backlog; false when none may be yet.
  using Room = std::function<bool(std::chrono::milliseconds wait, std::size_t waiting)>;
  // How long accepting pauses after the process ran out of descriptors.
  static constexpr std::chrono::milliseconds kBackOff{100};
  // How long one wait for room lasts before the stop is looked at again.
  static constexpr std::chrono::milliseconds kRoomWait{100};
  // How many peers may wait in the listen backlog. Peers wait there in
  // order, so a new one waits behind all of them: at the ~2,000 accepts a
  // second the port makes at its cap, 256 are gone within an eighth of a
  // second. Past it the kernel drops their SYNs and they retry on their own
  // timers, where peers that keep reconnecting wait too instead of standing
  // ahead of a newcomer for seconds (a backlog of 4,096 full of them did).
  static constexpr int kBacklog = 256;

  // Binds and listens: Bind when the address is taken (no port sharing) or
  // cannot be bound.
  static util::Result<std::unique_ptr<Acceptor>, GrpcServerError> listen(const SocketAddress& address);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  int port() const { return port_; }
  int listening_fd() const { return listen_fd_; }
  // Accepts on a thread of its own until stop(), each connection once
  // `room` allows it.
  void start(HandOver hand_over, Room room);
  // Ends accepting and closes the listening socket. Later calls do nothing.
  void stop();

 private:
  Acceptor(int listen_fd, int wake_fd, int port) : listen_fd_(listen_fd), wake_fd_(wake_fd), port_(port) {}
  void run(const HandOver& hand_over, const Room& room);
  // Waits for the listening socket (or `pause`, or stop); false on stop.
  bool wait(int timeout_ms);
  // How many peers wait in the backlog (at least one when any does).
  std::size_t waiting() const;

  int listen_fd_;
  int wake_fd_;  // an eventfd that stop() signals
  int port_;
  std::thread thread_;
  bool stopped_ = false;
  std::atomic<bool> stopping_ = false;
};

}  // namespace selvane::rpc::port
