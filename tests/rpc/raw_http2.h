#pragma once
// A bare HTTP/2 client on a plain socket, for requests no gRPC client would
// send: one call whose single message announces any length, its bytes sent
// as fast as the server's flow control lets them go. It never holds more
// than one data frame of the message, so a test process that sends a
// message of hundreds of mebibytes stays small itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace selvane::rpc::testing {

class RawHttp2Call {
 public:
  // How the call ended for the sender.
  struct Outcome {
    std::uint64_t sent = 0;       // message bytes the server let through
    bool ended_by_server = false;  // trailers, a stream reset or GOAWAY
    bool stalled = false;          // no window and no word for the whole wait
    std::string ending;            // "trailers", "reset N", "goaway N" or "closed"
  };

  explicit RawHttp2Call(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawHttp2Call() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawHttp2Call(const RawHttp2Call&) = delete;
  RawHttp2Call& operator=(const RawHttp2Call&) = delete;

  // Sends one plain message frame announcing `length` bytes on the path and
  // then as many zero bytes of it as the server takes, up to all of them.
  Outcome send_message(const std::string& path, std::uint32_t length,
                       std::chrono::seconds patience = std::chrono::seconds(30)) {
    Outcome outcome;
    if (!connected_) return outcome;
    write_all("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    write_frame(kSettings, 0, 0, "");
    std::string block;
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{":method", "POST"},
                                                          {":scheme", "http"},
                                                          {":path", path},
                                                          {":authority", "127.0.0.1"},
                                                          {"content-type", "application/grpc"},
                                                          {"te", "trailers"}}) {
      block += literal(name, value);
    }
    write_frame(kHeaders, kEndHeaders, kStream, block);

    std::string prefix(5, '\0');
    for (int i = 0; i < 4; ++i) prefix[1 + i] = static_cast<char>(length >> (24 - 8 * i));
    std::string pending = prefix;
    const std::uint64_t total = 5ull + length;
    std::uint64_t written = 0;
    const std::string zeros(kFrameSize, '\0');
    while (written < total && !ended_) {
      read_frames(std::chrono::milliseconds(0));
      if (ended_) break;
      const std::int64_t window = std::min(connection_window_, stream_window_);
      if (window <= 0) {
        if (!read_frames(patience)) {
          outcome.stalled = true;
          break;
        }
        continue;
      }
      std::uint64_t take = std::min<std::uint64_t>({static_cast<std::uint64_t>(window),
                                                    kFrameSize, total - written});
      std::string payload;
      if (!pending.empty()) {
        payload = pending.substr(0, take);
        pending.erase(0, payload.size());
        if (payload.size() < take) payload += zeros.substr(0, take - payload.size());
      } else {
        payload = zeros.substr(0, take);
      }
      const bool last = written + take == total;
      if (!write_frame(kData, last ? kEndStream : 0, kStream, payload)) break;
      written += take;
      connection_window_ -= static_cast<std::int64_t>(take);
      stream_window_ -= static_cast<std::int64_t>(take);
    }
    // Whatever was sent, wait for the server's last word on the call.
    while (!ended_ && !outcome.stalled && read_frames(patience)) {
    }
    outcome.sent = written > 5 ? written - 5 : 0;
    outcome.ended_by_server = ended_;
    outcome.ending = ending_;
    return outcome;
  }

  // Sends bytes as they are; false once the socket refuses them (the
  // connection was reset).
  bool send_bytes(std::string_view bytes) { return write_all(bytes); }
  // Reads until the server closes the connection or `wait` passes; true
  // when it sent a GOAWAY and then closed without a reset.
  bool goaway_then_closed(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool goaway = false;
    while (std::chrono::steady_clock::now() < deadline) {
      read_frames(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      goaway |= ending_.rfind("goaway", 0) == 0;
      if (ending_ == "closed") return goaway && !reset_;
    }
    return false;
  }

 private:
  static constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4,
                                kPing = 0x6, kGoaway = 0x7, kWindowUpdate = 0x8;
  static constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kAck = 0x1;
  static constexpr std::uint32_t kStream = 1;
  static constexpr std::size_t kFrameSize = 16384;

  // A literal header field without indexing, new name, no Huffman coding;
  // every name and value here is shorter than 127 bytes.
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
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool write_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                   std::string_view payload) {
    std::string header(9, '\0');
    const auto size = static_cast<std::uint32_t>(payload.size());
    header[0] = static_cast<char>(size >> 16);
    header[1] = static_cast<char>(size >> 8);
    header[2] = static_cast<char>(size);
    header[3] = static_cast<char>(type);
    header[4] = static_cast<char>(flags);
    for (int i = 0; i < 4; ++i) header[5 + i] = static_cast<char>(stream >> (24 - 8 * i));
    return write_all(header) && write_all(payload);
  }

  bool read_exact(std::string& out, std::size_t size) {
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
      auto n = ::recv(fd_, out.data() + got, size - got, 0);
      if (n <= 0) {
        reset_ |= n < 0 && errno == ECONNRESET;
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  static std::uint32_t be32(const std::string& s, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3]));
  }

  // Handles the frames that arrive within `wait`; false when none came.
  bool read_frames(std::chrono::milliseconds wait) {
    bool any = false;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int timeout = any ? 0 : static_cast<int>(wait.count());
      if (::poll(&p, 1, timeout) <= 0) return any;
      std::string header;
      if (!read_exact(header, 9)) {
        end("closed");  // the connection is gone
        return true;
      }
      any = true;
      const std::size_t size = (static_cast<std::uint8_t>(header[0]) << 16) |
                               (static_cast<std::uint8_t>(header[1]) << 8) |
                               static_cast<std::uint8_t>(header[2]);
      const auto type = static_cast<std::uint8_t>(header[3]);
      const auto flags = static_cast<std::uint8_t>(header[4]);
      const std::uint32_t stream = be32(header, 5) & 0x7fffffffu;
      std::string payload;
      if (!read_exact(payload, size)) {
        end("closed");
        return true;
      }
      switch (type) {
        case kSettings:
          if (flags & kAck) break;
          for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
            const unsigned id = (static_cast<std::uint8_t>(payload[at]) << 8) |
                                static_cast<std::uint8_t>(payload[at + 1]);
            if (id == 0x4) {  // SETTINGS_INITIAL_WINDOW_SIZE
              const auto value = static_cast<std::int64_t>(be32(payload, at + 2));
              stream_window_ += value - initial_window_;
              initial_window_ = value;
            }
          }
          write_frame(kSettings, kAck, 0, "");
          break;
        case kWindowUpdate:
          if (payload.size() == 4) {
            const auto increment = static_cast<std::int64_t>(be32(payload, 0) & 0x7fffffffu);
            (stream == 0 ? connection_window_ : stream_window_) += increment;
          }
          break;
        case kPing:
          if (!(flags & kAck)) write_frame(kPing, kAck, 0, payload);
          break;
        case kHeaders:
          if (stream == kStream && (flags & kEndStream)) end("trailers");
          break;
        case kRstStream:
          if (stream == kStream && payload.size() == 4) end("reset " + std::to_string(be32(payload, 0)));
          break;
        case kGoaway:
          end(payload.size() >= 8 ? "goaway " + std::to_string(be32(payload, 4)) : "goaway");
          break;
        default:
          break;
      }
      if (ended_) return true;
    }
  }

  void end(std::string how) {
    ended_ = true;
    ending_ = std::move(how);
  }

  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  bool reset_ = false;
  std::string ending_;
  std::int64_t connection_window_ = 65535;
  std::int64_t stream_window_ = 65535;
  std::int64_t initial_window_ = 65535;
};

}  // namespace selvane::rpc::testing
