#pragma once
// A bare HTTP/2 client that opens streams on one connection as fast as it
// can, each a HEADERS frame whose request never ends (no body, no end of
// stream), the way a peer that wants the server to keep state for each one
// would. It answers SETTINGS and PING and reads whatever the server sends,
// so the server is never held up by a full socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace selvane::rpc::testing {

class RawHttp2Flood {
 public:
  struct Outcome {
    std::uint64_t opened = 0;  // HEADERS frames written
    std::uint64_t resets = 0;  // streams the server reset or ended
    std::string ending;        // "count", "stopped", "goaway N" or "closed"
  };

  explicit RawHttp2Flood(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawHttp2Flood() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawHttp2Flood(const RawHttp2Flood&) = delete;
  RawHttp2Flood& operator=(const RawHttp2Flood&) = delete;

  // Opens `count` streams on `path`, or fewer when `stop` is set or the
  // server ends the connection.
  Outcome run(const std::string& path, std::uint64_t count, const std::atomic<bool>& stop) {
    Outcome outcome;
    if (!connected_ || !write_all("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") || !write_frame(kSettings, 0, 0, "")) {
      outcome.ending = "closed";
      return outcome;
    }
    std::string block;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {":method", "POST"}, {":scheme", "http"}, {":path", path}, {":authority", "127.0.0.1"},
             {"content-type", "application/grpc"}, {"te", "trailers"}}) {
      block += literal(name, value);
    }
    std::uint32_t stream = 1;
    while (outcome.opened < count) {
      if (stop) {
        outcome.ending = "stopped";
        return outcome;
      }
      if (!write_frame(kHeaders, kEndHeaders, stream, block) || !read_available(outcome)) {
        if (outcome.ending.empty()) outcome.ending = "closed";
        return outcome;
      }
      ++outcome.opened;
      stream += 2;
    }
    outcome.ending = "count";
    return outcome;
  }

 private:
  static constexpr std::uint8_t kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPing = 0x6,
                                kGoaway = 0x7;
  static constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kAck = 0x1;

  static std::string literal(const std::string& name, const std::string& value) {
    std::string out(1, '\0');
    out += static_cast<char>(name.size());
    out += name;
    out += static_cast<char>(value.size());
    out += value;
    return out;
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 1000) < 0) return false;
      if (!(p.revents & POLLOUT)) {
        // The server reads no more: keep reading what it sends meanwhile.
        if (p.revents & (POLLHUP | POLLERR)) return false;
        Outcome ignored;
        if (!read_available(ignored)) return false;
        continue;
      }
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool write_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string frame(9, '\0');
    const auto size = static_cast<std::uint32_t>(payload.size());
    frame[0] = static_cast<char>(size >> 16);
    frame[1] = static_cast<char>(size >> 8);
    frame[2] = static_cast<char>(size);
    frame[3] = static_cast<char>(type);
    frame[4] = static_cast<char>(flags);
    for (int i = 0; i < 4; ++i) frame[5 + i] = static_cast<char>(stream >> (24 - 8 * i));
    frame.append(payload);
    return write_all(frame);
  }

  // Takes in what has arrived and handles every whole frame; false once
  // the connection is gone or the server said GOAWAY.
  bool read_available(Outcome& outcome) {
    char chunk[65536];
    for (;;) {
      auto n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;
      }
      in_.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t at = 0;
    while (in_.size() - at >= 9) {
      const auto* h = reinterpret_cast<const std::uint8_t*>(in_.data() + at);
      const std::size_t size = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
      if (in_.size() - at < 9 + size) break;
      const std::uint8_t type = h[3], flags = h[4];
      const std::string payload = in_.substr(at + 9, size);
      at += 9 + size;
      if (type == kSettings && !(flags & kAck)) {
        if (!write_frame(kSettings, kAck, 0, "")) return false;
      } else if (type == kPing && !(flags & kAck)) {
        if (!write_frame(kPing, kAck, 0, payload)) return false;
      } else if (type == kRstStream || (type == kHeaders && (flags & kEndStream))) {
        ++outcome.resets;
      } else if (type == kGoaway) {
        std::uint32_t code = 0;
        for (std::size_t i = 4; i < 8 && i < payload.size(); ++i) code = (code << 8) | std::uint8_t(payload[i]);
        outcome.ending = "goaway " + std::to_string(code);
        in_.erase(0, at);
        return false;
      }
    }
    in_.erase(0, at);
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

}  // namespace selvane::rpc::testing
