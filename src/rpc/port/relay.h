#pragma once
// The relay in front of gRPC: each connection the acceptor takes is joined
// to gRPC through a socket pair once its client makes its first call, and
// a few threads of ours carry the bytes between the two, frame by frame
// (relay_connection.h judges them).
//
// The relay owns the connection slots. A slot is held from the accept
// until the client's socket and both ends of the pair to gRPC are closed
// (gRPC's end is known closed when ours reads its end of file), so the
// cap bounds descriptors, not just connections. At the cap the acceptor
// takes no new connection: it asks connections to make room, as many at
// once as peers wait (up to a bound), and waits; the peers wait in the
// listen backlog meanwhile. Connections that never made a call hold no
// pair to gRPC and make room at once, so churning peers are accepted and
// let go faster than they refill the backlog. Connections that never
// carried an authenticated call give way first (silent ones and ones past
// a short grace first); when every slot carried one, the caller idle
// longest gives way, never one with a call in progress.
//
// A connection belongs to the worker that reads it: only that worker
// touches it and frees it, and eviction and stop are requests to it.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/port/relay_connection.h"

namespace selvane::rpc::port {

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
  // A connection that carried an authenticated call gives way only once
  // it has had no call in progress for this long.
  static constexpr std::chrono::milliseconds kCallerGrace{1000};
  // Each connection holds its socket and both ends of the pair to gRPC.
  static constexpr std::size_t kDescriptorsPerConnection = 3;
  // Connections asked at once to make room for peers in the backlog: at
  // most an eighth of the cap, so that a fresh connection is never among
  // a batch with all the others.
  static constexpr std::size_t kMostMakingRoom = 64;
  static constexpr std::chrono::milliseconds kBouncedGrace{50};

  // What the worker of a connection tells the relay about it.
  struct News {
    bool authenticated = false;
    bool spoke = false;
    bool busy = false;  // a stream is open
    std::uint64_t calls = 0;
  };

  Relay(RelayBounds bounds, Admit admit, TokenedPath tokened_path, std::size_t cap, HandOver hand_over);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Waits up to `wait` until one more connection may be taken, asking
  // connections to make room when all slots are held, one for each of the
  // `waiting` peers (up to a bound); false when there is still none (or the
  // relay stopped).
  bool wait_for_room(std::chrono::milliseconds wait, std::size_t waiting = 1);
  // Takes an accepted client connection (a non-blocking socket).
  void take(int fd);
  // Connections not yet joined to gRPC are ended from now on (gRPC is
  // shutting down).
  void stop_handing_over() { handing_over_ = false; }
  // Closes every connection. Later calls do nothing.
  void stop();
  // The client connections open now, counted until their descriptors are
  // closed.
  std::size_t open_connections();

  // For the workers.
  bool handing_over() const { return handing_over_; }
  void hand_over(int fd) { hand_over_(fd); }
  void news(std::uint64_t id, const News& news);
  // A connection asked to make room keeps its slot: it carries a call now,
  // or (`bounced`) it had just sent its preface and settings.
  void kept(std::uint64_t id, bool bounced);
  // The connection's descriptors are closed.
  void released(std::uint64_t id);
  RelayShared& shared() { return *shared_; }

 private:
  struct Slot {
    std::size_t worker;
    std::chrono::steady_clock::time_point opened;
    // When a call last began or ended.
    std::chrono::steady_clock::time_point active;
    News news;
    // Chosen to make room once while it was about to carry its first call,
    // and when: it has a moment for that call before it is chosen again,
    // however fast others come.
    bool bounced = false;
    std::chrono::steady_clock::time_point bounced_at{};
    bool evicting = false;
  };
  // Asks one connection to make room; false when none may be asked now.
  bool make_room_locked();

  std::unique_ptr<RelayShared> shared_;
  std::size_t cap_;
  HandOver hand_over_;
  std::atomic<bool> handing_over_{true};
  std::vector<std::unique_ptr<RelayWorker>> workers_;
  std::mutex mutex_;
  std::condition_variable room_;
  // By number, which is the order of opening.
  std::map<std::uint64_t, Slot> slots_;
  std::size_t evicting_ = 0;
  std::uint64_t next_id_ = 1;
  std::size_t next_worker_ = 0;
  std::chrono::steady_clock::time_point full_told_{};
  bool stopped_ = false;
};

}  // namespace selvane::rpc::port
