#pragma once
// Peers in processes of their own that connect to a port, send the HTTP/2
// preface and settings, and connect again as soon as the server ends them,
// as fast as they can: reconnect churn from outside the process under test,
// each process with its own share of the machine's connects.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "raw_peer.h"

namespace selvane::testing {

class ChurningPeers {
 public:
  // `processes` processes of `peers` peers each; they churn until this is
  // destroyed.
  ChurningPeers(int port, int processes, int peers) {
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) churn(port, peers);
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~ChurningPeers() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  ChurningPeers(const ChurningPeers&) = delete;
  ChurningPeers& operator=(const ChurningPeers&) = delete;

  std::size_t started() const { return pids_.size(); }

 private:
  // In the child: sockets and memory only, never a lock another thread of
  // the parent may have held at the fork.
  [[noreturn]] static void churn(int port, int peers) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<std::unique_ptr<RawPeer>> held(static_cast<std::size_t>(peers));
    for (;;) {
      for (auto& peer : held) {
        if (!peer || !peer->read_available()) peer = std::make_unique<RawPeer>(port);
      }
    }
  }

  std::vector<pid_t> pids_;
};

}  // namespace selvane::testing
