/*
 * Serves httplib's reads first from the bytes already buffered and then from the socket, and sends
 * writes straight to the socket. Each socket call is gated by poll against a deadline. All reads
 * share the one deadline fixed at construction. All writes share a deadline that starts at the
 * first check for writability and then stays fixed. Both calls are non-blocking, so when poll
 * reports ready, the call returns whatever recv or send yields without waiting further.
 */
#include "http/detail/buffered_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace selvane::http::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Whether `fd` is ready for `events` before `deadline`. A deadline already
// passed is not waited on at all: poll with no time left still reports a
// socket ready while its peer keeps it full.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    pollfd p{fd, events, 0};
    // Rounding up keeps 0.4 ms left from becoming a zero-timeout poll. Poll takes its timeout as
    // an int of milliseconds.
    const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    if (ready > 0) return true;
    // On EINTR the loop retries with the time left recomputed, so signals never stretch the
    // deadline. A timeout or any other poll error counts as not ready.
    if (ready == 0 || errno != EINTR) return false;
  }
}

void address_of(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    port = ntohs(v6.sin6_port);
  }
  // For any other address family, text stays empty and port is left as it was.
  ip = text;
}

}  // namespace

BufferedStream::BufferedStream(int fd, std::string buffered, Clock::time_point read_deadline,
                               std::chrono::milliseconds answer_timeout)
    : fd_(fd), buffered_(std::move(buffered)), read_deadline_(read_deadline), answer_timeout_(answer_timeout) {}

bool BufferedStream::socket_readable() const { return wait_for(fd_, POLLIN, read_deadline_); }

bool BufferedStream::is_readable() const { return pos_ < buffered_.size() || socket_readable(); }

Clock::time_point BufferedStream::answer_deadline() const {
  // Set on the first call and kept, so the answer budget runs from when writing starts, not from
  // when the request arrived; mutable because is_writable is const.
  if (!answer_deadline_) answer_deadline_ = Clock::now() + answer_timeout_;
  return *answer_deadline_;
}

bool BufferedStream::is_writable() const { return wait_for(fd_, POLLOUT, answer_deadline()); }

ssize_t BufferedStream::read(char* ptr, size_t size) {
  if (pos_ < buffered_.size()) {
    // Buffered bytes are handed out before any socket read, and one call never mixes the two
    // sources, so a count shorter than size is normal here.
    const std::size_t n = std::min(size, buffered_.size() - pos_);
    std::memcpy(ptr, buffered_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  if (!socket_readable()) return -1;
  return ::recv(fd_, ptr, size, MSG_DONTWAIT);
}

ssize_t BufferedStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  return ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void BufferedStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) address_of(address, ip, port);
}

void BufferedStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) address_of(address, ip, port);
}

}  // namespace selvane::http::detail
