#pragma once
// A peer of the gRPC port that speaks HTTP/2 by hand, for what no gRPC
// client sends: streams without a token, bodies nobody asked for, resets
// right after the headers, settings left unacknowledged. It never blocks
// for long: every write also takes in what the server sent meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace selvane::testing {

class RawPeer {
 public:
  enum Stage { kSilent, kPreface, kSettings };

  // Connects and sends what `stage` says.
  explicit RawPeer(int port, Stage stage = kSettings, bool ack_settings = true) : ack_settings_(ack_settings) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      closed_ = true;
      return;
    }
    if (stage >= kPreface) write_all("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    if (stage >= kSettings) frame(kSettingsType, 0, 0, "");
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int fd() const { return fd_; }
  // The server closed the connection or sent GOAWAY.
  bool ended() const { return closed_ || goaway_; }
  // Streams the server ended (trailers or a reset).
  std::size_t streams_ended() const { return streams_ended_; }
  // The error codes of the server's RST_STREAM frames and GOAWAY, and the
  // DATA frames it sent, by stream.
  const std::map<std::uint32_t, std::uint32_t>& resets() const { return resets_; }
  std::optional<std::uint32_t> goaway_code() const { return goaway_code_; }
  bool stream_ended(std::uint32_t stream) const { return ended_streams_.contains(stream); }
  std::size_t data_frames(std::uint32_t stream) const {
    auto it = data_frames_.find(stream);
    return it == data_frames_.end() ? 0 : it->second;
  }

  // A frame as it is; false once the connection ended.
  bool send(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    return frame(type, flags, stream, payload);
  }
  // Bytes written without waiting and without reading anything: false
  // when the socket takes no more now, or the connection is gone.
  bool send_without_reading(std::string_view bytes) {
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) closed_ = true;
    return n > 0;
  }
  // A header block of the caller's making.
  // In frames of the largest size a client may send.
  bool block(std::uint32_t stream, std::string_view block, bool end_stream = false) {
    windows_[stream] = initial_window_;
    std::uint8_t type = kHeadersType;
    std::uint8_t flags = end_stream ? kEndStream : 0;
    do {
      const auto part = block.substr(0, kLargestFrame);
      block.remove_prefix(part.size());
      if (!frame(type, flags | (block.empty() ? kEndHeaders : 0), stream, part)) return false;
      type = kContinuationType;
      flags = 0;
    } while (!block.empty());
    return true;
  }
  static std::string frame_bytes(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string out;
    const auto size = static_cast<std::uint32_t>(payload.size());
    for (int shift : {16, 8, 0}) out += static_cast<char>((size >> shift) & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((stream >> shift) & 0xff);
    out.append(payload);
    return out;
  }
  // The fields of a call (method, scheme, path...), as literals.
  static std::string request_fields(const std::string& path) {
    std::string block;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {":method", "POST"}, {":scheme", "http"}, {":path", path}, {":authority", "127.0.0.1"},
             {"content-type", "application/grpc"}, {"te", "trailers"}}) {
      block += literal(name, value);
    }
    return block;
  }
  static std::string token_field(std::string_view token) { return literal("trace-proto-bin", base64(token)); }
  // A field that enters the server's table (literal with incremental
  // indexing), and a one-byte reference to the newest entry.
  static std::string indexed_literal(const std::string& name, const std::string& value) {
    return std::string(1, '@') + integer7(name.size()) + name + integer7(value.size()) + value;
  }
  static std::string newest_entry() { return std::string(1, static_cast<char>(0x80 | 62)); }
  static std::string literal(const std::string& name, const std::string& value) {
    return std::string(1, '\0') + integer7(name.size()) + name + integer7(value.size()) + value;
  }

  // A call's headers; `token` goes in trace-proto-bin, as the chain node
  // sends it.
  bool headers(std::uint32_t stream, const std::string& path, const std::optional<std::string>& token = {},
               bool end_stream = false) {
    std::string block;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {":method", "POST"}, {":scheme", "http"}, {":path", path}, {":authority", "127.0.0.1"},
             {"content-type", "application/grpc"}, {"te", "trailers"}}) {
      block += literal(name, value);
    }
    if (token) block += literal("trace-proto-bin", base64(*token));
    windows_[stream] = initial_window_;
    return frame(kHeadersType, kEndHeaders | (end_stream ? kEndStream : 0), stream, block);
  }
  bool reset(std::uint32_t stream) { return frame(kRstStreamType, 0, stream, std::string("\0\0\0\x8", 4)); }

  // Sends up to `bytes` zero bytes of body on the stream as far as the
  // connection's and the stream's windows allow; the bytes sent.
  std::size_t body(std::uint32_t stream, std::size_t bytes) {
    std::size_t sent = 0;
    while (sent < bytes && !ended()) {
      const auto window = std::min(connection_window_, windows_[stream]);
      const auto size = std::min<std::int64_t>({window, 16384, static_cast<std::int64_t>(bytes - sent)});
      if (size <= 0) break;
      if (!frame(kDataType, 0, stream, std::string(static_cast<std::size_t>(size), '\0'))) break;
      connection_window_ -= size;
      windows_[stream] -= size;
      sent += static_cast<std::size_t>(size);
    }
    return sent;
  }

  // Takes in whatever has arrived; false once the connection ended.
  bool read_available() {
    if (closed_) return false;
    char chunk[65536];
    for (;;) {
      const auto n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed_ = true;
        break;
      }
      if (n < 0) break;
      in_.append(chunk, static_cast<std::size_t>(n));
    }
    handle_frames();
    return !ended();
  }

  // Waits up to `limit` for the server to end the connection.
  bool wait_ended(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_available() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return ended();
  }

 private:
  static constexpr std::uint8_t kDataType = 0x0, kHeadersType = 0x1, kRstStreamType = 0x3, kSettingsType = 0x4,
                                kPingType = 0x6, kGoawayType = 0x7, kWindowUpdateType = 0x8, kContinuationType = 0x9;
  static constexpr std::size_t kLargestFrame = 16384;
  static constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;

  static std::string integer7(std::size_t value) {
    std::string out;
    if (value < 127) return std::string(1, static_cast<char>(value));
    out += static_cast<char>(127);
    value -= 127;
    while (value >= 128) {
      out += static_cast<char>((value & 0x7f) | 0x80);
      value >>= 7;
    }
    out += static_cast<char>(value);
    return out;
  }
  static std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
      bits = (bits << 8) | c;
      count += 8;
      while (count >= 6) {
        count -= 6;
        out += kAlphabet[(bits >> count) & 63];
      }
    }
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
    return out;
  }
  static std::uint32_t u32(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint8_t(s[at + 3]);
  }

  bool write_all(std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!bytes.empty() && !closed_) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) closed_ = true;
      if (closed_ || std::chrono::steady_clock::now() > deadline || !read_available()) return false;
      pollfd p{fd_, POLLOUT | POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    return !closed_;
  }

  bool frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string out;
    const auto size = static_cast<std::uint32_t>(payload.size());
    for (int shift : {16, 8, 0}) out += static_cast<char>((size >> shift) & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((stream >> shift) & 0xff);
    out.append(payload);
    return write_all(out);
  }

  void handle_frames() {
    // Answering a frame may read more (a full socket), which lands here
    // again: the outer call goes on with it.
    if (handling_) return;
    handling_ = true;
    std::size_t at = 0;
    while (in_.size() - at >= 9) {
      const std::size_t size = (std::size_t(std::uint8_t(in_[at])) << 16) |
                               (std::size_t(std::uint8_t(in_[at + 1])) << 8) | std::uint8_t(in_[at + 2]);
      if (in_.size() - at < 9 + size) break;
      const std::uint8_t type = in_[at + 3], flags = in_[at + 4];
      const std::uint32_t stream = u32(in_, at + 5) & 0x7fffffffu;
      const std::string payload = in_.substr(at + 9, size);
      at += 9 + size;
      if (type == kSettingsType && !(flags & kAck)) {
        for (std::size_t i = 0; i + 6 <= payload.size(); i += 6) {
          const int id = (std::uint8_t(payload[i]) << 8) | std::uint8_t(payload[i + 1]);
          if (id == 0x4) initial_window_ = u32(payload, i + 2);
        }
        if (ack_settings_) frame(kSettingsType, kAck, 0, "");
      } else if (type == kPingType && !(flags & kAck)) {
        frame(kPingType, kAck, 0, payload);
      } else if (type == kWindowUpdateType && payload.size() == 4) {
        (stream == 0 ? connection_window_ : windows_[stream]) += u32(payload, 0) & 0x7fffffffu;
      } else if (type == kRstStreamType || ((type == kHeadersType || type == kDataType) && (flags & kEndStream))) {
        ++streams_ended_;
        ended_streams_.insert(stream);
        windows_.erase(stream);
        if (type == kRstStreamType && payload.size() == 4) resets_[stream] = u32(payload, 0);
        if (type == kDataType) ++data_frames_[stream];
      } else if (type == kGoawayType) {
        goaway_ = true;
        if (payload.size() >= 8) goaway_code_ = u32(payload, 4);
      } else if (type == kDataType) {
        ++data_frames_[stream];
      }
    }
    in_.erase(0, at);
    handling_ = false;
  }

  int fd_ = -1;
  bool ack_settings_;
  bool closed_ = false;
  bool goaway_ = false;
  bool handling_ = false;
  std::size_t streams_ended_ = 0;
  std::map<std::uint32_t, std::uint32_t> resets_;
  std::set<std::uint32_t> ended_streams_;
  std::map<std::uint32_t, std::size_t> data_frames_;
  std::optional<std::uint32_t> goaway_code_;
  std::string in_;
  std::int64_t connection_window_ = 65535;
  std::int64_t initial_window_ = 65535;
  std::map<std::uint32_t, std::int64_t> windows_;
};

}  // namespace selvane::testing
