#pragma once
// The relay in front of gRPC: each connection the acceptor takes is joined
// to gRPC through a socket pair once its client has sent the HTTP/2
// preface and settings, and a few threads of ours carry the bytes
// between the two, frame by frame (relay_connection.h judges them). The
// relay owns the connection slots: at the cap, a connection that never
// carried an authenticated call makes room for the new one, silent ones
// and ones past a short grace first (make_room_locked).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/port/relay_connection.h"

namespace selvane::rpc::detail {

class RelayWorker;

class Relay {
 public:
  // Gives gRPC its end of a socket pair; gRPC owns it from then.
  using HandOver = std::function<void(int fd)>;
  static constexpr std::size_t kWorkers = 2;
  // A connection that has not sent its preface and settings for this long
  // is taken first at the cap; one open this long without an
  // authenticated call next.
  static constexpr std::chrono::milliseconds kSilentGrace{100};
  static constexpr std::chrono::milliseconds kFirstCallGrace{1000};
  struct Slot {
    std::size_t worker;
    bool authenticated = false;
    bool spoke = false;
    std::chrono::steady_clock::time_point opened;
    // Chosen for eviction once while it was about to carry its first call.
    bool bounced = false;
  };

  Relay(RelayBounds bounds, Admit admit, TokenedPath tokened_path, std::size_t cap, HandOver hand_over);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Takes an accepted client connection (a non-blocking socket).
  void take(int fd);
  // Connections not yet joined to gRPC are ended from now on (gRPC is
  // shutting down).
  void stop_handing_over() { handing_over_ = false; }
  // Closes every connection. Later calls do nothing.
  void stop();
  // The client connections open now.
  std::size_t open_connections();

  // For the workers.
  bool handing_over() const { return handing_over_; }
  void hand_over(int fd) { hand_over_(fd); }
  void authenticated(std::uint64_t id);
  // The client of the connection sent its preface and settings.
  void spoke(std::uint64_t id);
  void forget(std::uint64_t id);
  // An evicted connection that turned out to carry a caller takes a slot
  // again.
  void restore(std::uint64_t id, std::size_t worker);
  // An evicted connection that had just sent its preface and settings
  // takes its slot again; another connection makes room.
  void bounce(std::uint64_t id, Slot slot);
  RelayShared& shared() { return *shared_; }

 private:
  // Makes room for one more connection; false when every slot is held by
  // a connection that carried an authenticated call.
  bool make_room_locked();

  std::unique_ptr<RelayShared> shared_;
  std::size_t cap_;
  HandOver hand_over_;
  std::atomic<bool> handing_over_{true};
  std::vector<std::unique_ptr<RelayWorker>> workers_;
  std::mutex mutex_;
  // By number, which is the order of opening.
  std::map<std::uint64_t, Slot> slots_;
  std::uint64_t next_id_ = 1;
  std::size_t next_worker_ = 0;
  std::size_t refused_ = 0;
  std::chrono::steady_clock::time_point refusals_told_{};
  bool stopped_ = false;
};

}  // namespace selvane::rpc::detail
