#include "http/detail/connection_gate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace selvane::http::detail {
namespace {

void close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

int poll_timeout_ms(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point deadline) {
  if (deadline <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

}  // namespace

bool header_complete(const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; }

ConnectionGate::ConnectionGate(GateLimits limits, int workers, Serve serve)
    : limits_(limits), serve_(std::move(serve)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  reader_ = std::thread([this] { read_loop(); });
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { work_loop(); });
}

ConnectionGate::~ConnectionGate() {
  stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ConnectionGate::admit(int fd, std::string buffered, std::size_t served) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      admitted_.push_back(
          Waiting{fd, std::move(buffered), served, std::chrono::steady_clock::now() + limits_.header_deadline});
      fd = -1;
    }
  }
  if (fd >= 0) close_connection(fd);
  else wake();
}

void ConnectionGate::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !reader_.joinable()) return;
    stopping_ = true;
  }
  wake();
  ready_cv_.notify_all();
  if (reader_.joinable()) reader_.join();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void ConnectionGate::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof(one));
}

bool ConnectionGate::read_some(Waiting& waiting) {
  std::array<char, 4096> chunk;
  const ssize_t n = ::recv(waiting.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
  if (n > 0) {
    waiting.buffered.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  return false;
}

void ConnectionGate::read_loop() {
  std::vector<Waiting> waiting;
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      for (auto& admitted : admitted_) waiting.push_back(std::move(admitted));
      admitted_.clear();
    }
    // Hands over the complete headers and drops the connections that are out
    // of time or send more header than any request of ours needs.
    const auto now = std::chrono::steady_clock::now();
    std::vector<ReadyConnection> complete;
    std::erase_if(waiting, [&](Waiting& w) {
      if (header_complete(w.buffered)) {
        complete.push_back(ReadyConnection{w.fd, std::move(w.buffered), w.served});
        return true;
      }
      if (w.buffered.size() > limits_.max_header_bytes || now >= w.deadline) {
        close_connection(w.fd);
        return true;
      }
      return false;
    });
    if (!complete.empty()) {
      std::lock_guard lock(mutex_);
      for (auto& c : complete) ready_.push_back(std::move(c));
      ready_cv_.notify_all();
    }

    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    auto next_deadline = now + std::chrono::minutes(1);
    for (const auto& w : waiting) {
      fds.push_back(pollfd{w.fd, POLLIN, 0});
      next_deadline = std::min(next_deadline, w.deadline);
    }
    const int ready = ::poll(fds.data(), fds.size(), poll_timeout_ms(now, next_deadline));
    if (ready < 0) continue;  // EINTR; the deadlines are checked again
    if (fds[0].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] auto drained = ::read(wake_fd_, &count, sizeof(count));
    }
    // `waiting` is unchanged since the pollfds were built from it.
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (fds[i + 1].revents == 0) continue;
      if (!read_some(waiting[i])) waiting[i].deadline = {};  // gone: closed on the next pass
    }
  }
  for (auto& w : waiting) close_connection(w.fd);
  std::lock_guard lock(mutex_);
  for (auto& w : admitted_) close_connection(w.fd);
  admitted_.clear();
}

void ConnectionGate::work_loop() {
  for (;;) {
    ReadyConnection connection;
    {
      std::unique_lock lock(mutex_);
      ready_cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
      // Requests whose header is in are answered even while stopping.
      if (ready_.empty()) return;
      connection = std::move(ready_.front());
      ready_.pop_front();
    }
    serve_(std::move(connection));
  }
}

}  // namespace selvane::http::detail
