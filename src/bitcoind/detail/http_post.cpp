#include "bitcoind/detail/http_post.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace selvane::bitcoind::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Bitcoin Core answers with a handful of short header lines; a peer that
// keeps sending header bytes is not a node worth waiting for, and must not
// grow the buffer until the deadline.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxChunkLine = 4096;

const char* const kClosedEarly = "the connection closed before the answer was complete";
const char* const kDeadlinePassed = "the call's time limit passed";

HttpError failure(HttpFailure kind, std::string detail) { return {kind, std::move(detail)}; }

HttpError too_large(std::size_t limit) {
  return failure(HttpFailure::TooLarge, "the answer is larger than " + std::to_string(limit) + " bytes");
}

std::string os_error(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The longest single wait before the caller's stop is looked at again: a
// caller that leaves is let go about this soon, whatever the peer does.
constexpr auto kStopSlice = std::chrono::milliseconds(50);

HttpError stopped() { return failure(HttpFailure::Stopped, "the caller left"); }

// Waits until `fd` is ready for `events`, or until the earlier of `wait_end`
// and the deadline, which then names the failure (the deadline when both
// fall together), or until the caller's stop. Readiness includes errors and
// hang-ups: the next socket call reports them.
std::optional<HttpError> wait_ready(int fd, short events, Clock::time_point wait_end, const HttpLimits& limits,
                                    HttpFailure wait_failure) {
  const auto end = std::min(wait_end, limits.deadline);
  const bool stoppable = limits.stop.stop_possible();
  for (;;) {
    if (limits.stop.stop_requested()) return stopped();
    const auto now = Clock::now();
    if (now >= end) {
      return limits.deadline <= wait_end ? failure(HttpFailure::Deadline, kDeadlinePassed)
                                         : failure(wait_failure, "the peer did not answer in time");
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
    if (stoppable) left = std::min<std::chrono::milliseconds>(left, kStopSlice);
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready > 0) return std::nullopt;
    if (ready < 0 && errno != EINTR) return failure(HttpFailure::Transport, os_error("poll", errno));
  }
}

util::Result<Socket, HttpError> connect_to(const HttpPost& post, const HttpLimits& limits) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(post.port);
  if (int rc = ::getaddrinfo(post.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return failure(HttpFailure::Transport, "cannot resolve " + post.host + ": " + ::gai_strerror(rc));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  const auto connect_end = Clock::now() + limits.connect;
  std::string last_error = "no address for " + post.host;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    Socket socket(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           address->ai_protocol));
    if (socket.fd() < 0) {
      last_error = os_error("socket", errno);
      continue;
    }
    if (::connect(socket.fd(), address->ai_addr, address->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_error = os_error("connect", errno);
        continue;
      }
      if (auto timeout = wait_ready(socket.fd(), POLLOUT, connect_end, limits, HttpFailure::ConnectTimeout)) {
        return *timeout;
      }
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) {
        last_error = os_error("connect", error);
        continue;
      }
    }
    return socket;
  }
  return failure(HttpFailure::Transport, last_error);
}

std::optional<HttpError> send_all(int fd, std::string_view data, const HttpLimits& limits) {
  while (!data.empty()) {
    if (limits.stop.stop_requested()) return stopped();
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto timeout = wait_ready(fd, POLLOUT, Clock::now() + limits.idle, limits, HttpFailure::IdleTimeout)) {
        return timeout;
      }
    } else if (errno != EINTR) {
      return failure(HttpFailure::Transport, os_error("send", errno));
    }
  }
  return std::nullopt;
}

// The answer's bytes as they arrive, each wait bounded by the limits.
class Reader {
 public:
  Reader(int fd, const HttpLimits& limits) : fd_(fd), limits_(limits) {}

  // One line without its CRLF (or LF); at most `budget` bytes, which it
  // uses up.
  util::Result<std::string, HttpError> line(std::size_t& budget, std::string_view what) {
    // Counted from pos_: reading more may move the unread bytes.
    for (std::size_t scanned = 0;;) {
      const auto end = buffer_.find('\n', pos_ + scanned);
      if (end != std::string::npos) {
        const std::size_t length = end + 1 - pos_;
        if (length > budget) break;
        budget -= length;
        std::string text = buffer_.substr(pos_, end - pos_);
        pos_ = end + 1;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        return text;
      }
      if (buffer_.size() - pos_ > budget) break;
      scanned = available();
      auto more = fill();
      if (!more) return std::move(more).error();
      if (!*more) return failure(HttpFailure::Transport, kClosedEarly);
    }
    return failure(HttpFailure::Transport, std::string(what) + " is too long");
  }

  // Appends exactly `count` bytes to the body `out`, refusing them all
  // unless the body stays within the limit.
  std::optional<HttpError> append(std::uint64_t count, std::string& out) {
    if (count > limits_.max_body - out.size()) return too_large(limits_.max_body);
    for (;;) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, available()));
      out.append(buffer_, pos_, take);
      pos_ += take;
      count -= take;
      if (count == 0) return std::nullopt;
      auto more = fill();
      if (!more) return std::move(more).error();
      if (!*more) return failure(HttpFailure::Transport, kClosedEarly);
    }
  }

  // Appends everything to the body `out` until the peer closes the
  // connection.
  std::optional<HttpError> append_to_end(std::string& out) {
    for (;;) {
      if (available() > limits_.max_body - out.size()) return too_large(limits_.max_body);
      out.append(buffer_, pos_, available());
      pos_ = buffer_.size();
      auto more = fill();
      if (!more) return std::move(more).error();
      if (!*more) return std::nullopt;
    }
  }

 private:
  std::size_t available() const { return buffer_.size() - pos_; }

  // Reads what the peer sent next; false at the end of the stream. The
  // deadline and the stop are checked before every read, not only when a
  // wait is due: a peer that sends faster than we read would otherwise
  // never meet them.
  util::Result<bool, HttpError> fill() {
    if (limits_.stop.stop_requested()) return stopped();
    if (Clock::now() >= limits_.deadline) return failure(HttpFailure::Deadline, kDeadlinePassed);
    // What was read already goes: a peer that sends line after line
    // without a pause would otherwise grow the buffer until the deadline.
    buffer_.erase(0, pos_);
    pos_ = 0;
    char chunk[16384];
    for (;;) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
      }
      if (got == 0) return false;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto timeout = wait_ready(fd_, POLLIN, Clock::now() + limits_.idle, limits_, HttpFailure::IdleTimeout)) {
          return *timeout;
        }
      } else if (errno != EINTR) {
        return failure(HttpFailure::Transport, os_error("recv", errno));
      }
    }
  }

  int fd_;
  const HttpLimits& limits_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> parse_number(std::string_view text, int base) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct Head {
  int status = 0;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
};

util::Result<Head, HttpError> read_head(Reader& reader, std::size_t& budget) {
  Head head;
  auto status_line = SELVANE_TRY(reader.line(budget, "the header section"));
  // "HTTP/1.1 200 OK"
  std::string_view text = status_line;
  if (text.size() < 12 || text.substr(0, 7) != "HTTP/1." || text[8] != ' ' ||
      (text.size() > 12 && text[12] != ' ')) {
    return failure(HttpFailure::Transport, "malformed status line");
  }
  auto status = parse_number(text.substr(9, 3), 10);
  if (!status || *status < 100) return failure(HttpFailure::Transport, "malformed status line");
  head.status = static_cast<int>(*status);
  for (;;) {
    auto line = SELVANE_TRY(reader.line(budget, "the header section"));
    if (line.empty()) return head;
    std::string_view field = line;
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return failure(HttpFailure::Transport, "malformed header line");
    const auto name = field.substr(0, colon);
    const auto value = trimmed(field.substr(colon + 1));
    if (equal_ignoring_case(name, "Content-Length")) {
      head.content_length = parse_number(value, 10);
      if (!head.content_length) return failure(HttpFailure::Transport, "malformed Content-Length");
    } else if (equal_ignoring_case(name, "Transfer-Encoding")) {
      std::string lower(value);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      head.chunked = lower.find("chunked") != std::string::npos;
    }
  }
}

std::optional<HttpError> read_chunked(Reader& reader, std::string& body) {
  for (;;) {
    std::size_t line_budget = kMaxChunkLine;
    auto size_line = reader.line(line_budget, "a chunk size line");
    if (!size_line) return std::move(size_line).error();
    std::string_view size_text = *size_line;
    size_text = trimmed(size_text.substr(0, size_text.find(';')));
    auto size = parse_number(size_text, 16);
    if (!size) return failure(HttpFailure::Transport, "malformed chunk size");
    if (*size == 0) break;
    if (auto error = reader.append(*size, body)) return error;
    line_budget = kMaxChunkLine;
    auto end = reader.line(line_budget, "a chunk's end");
    if (!end) return std::move(end).error();
    if (!end->empty()) return failure(HttpFailure::Transport, "malformed chunk");
  }
  // Trailer fields, up to the empty line.
  std::size_t budget = kMaxHeaderBytes;
  for (;;) {
    auto line = reader.line(budget, "the trailer section");
    if (!line) return std::move(line).error();
    if (line->empty()) return std::nullopt;
  }
}

std::string host_field(const HttpPost& post) {
  const bool ipv6 = post.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + post.host + "]" : post.host) + ":" + std::to_string(post.port);
}

std::string request_text(const HttpPost& post) {
  std::string text = "POST " + post.path + " HTTP/1.1\r\nHost: " + host_field(post) + "\r\n";
  for (const auto& [name, value] : post.headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(post.body.size()) + "\r\nConnection: close\r\n\r\n";
  text += post.body;
  return text;
}

}  // namespace

util::Result<HttpAnswer, HttpError> http_post(const HttpPost& post, const HttpLimits& limits) {
  if (limits.stop.stop_requested()) return stopped();
  auto socket = SELVANE_TRY(connect_to(post, limits));
  if (auto error = send_all(socket.fd(), request_text(post), limits)) return *error;
  Reader reader(socket.fd(), limits);
  std::size_t budget = kMaxHeaderBytes;
  Head head = SELVANE_TRY(read_head(reader, budget));
  // Interim answers (100 Continue) come before the real one.
  while (head.status < 200) head = SELVANE_TRY(read_head(reader, budget));

  HttpAnswer answer{head.status, {}};
  std::optional<HttpError> error;
  if (head.chunked) {
    error = read_chunked(reader, answer.body);
  } else if (head.content_length) {
    // Taken at once when it fits: growing by doubling would hold the old
    // and the new copy together. Pages the peer never fills stay untouched.
    if (*head.content_length <= limits.max_body) answer.body.reserve(*head.content_length);
    error = reader.append(*head.content_length, answer.body);
  } else {
    error = reader.append_to_end(answer.body);
  }
  if (error) return *error;
  return answer;
}

}  // namespace selvane::bitcoind::detail
