/*
 * Constants and byte encoders for HTTP/2 frames: parse_header reads the fixed header of an
 * incoming frame, and the append helpers add big-endian fields to the end of an output string,
 * each frame as its header then its payload. Callers keep lengths and stream ids within the
 * protocol's ranges: nothing here checks them.
 */
#pragma once
// HTTP/2 frame layout (RFC 9113, section 4.1): the constants and the
// encoding of the few frames the relay writes itself.
#include <cstdint>
#include <string>
#include <string_view>

namespace selvane::rpc::port::h2 {

// Every client connection opens with these 24 bytes before any frame.
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Three bytes of length, one of type, one of flags, four of stream id.
inline constexpr std::size_t kFrameHeader = 9;
// The frame size every peer must accept, whatever its settings say.
inline constexpr std::size_t kDefaultFrameSize = 16384;

enum Type : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};

enum Flag : std::uint8_t {
  kEndStream = 0x1,
  // The same bit as kEndStream: END_STREAM on DATA and HEADERS, ACK on SETTINGS and PING, told
  // apart by the frame's type.
  kAck = 0x1,
  kEndHeaders = 0x4,
  kPadded = 0x8,
  kPriorityFlag = 0x20,
};

enum ErrorCode : std::uint32_t {
  kNoError = 0x0,
  kProtocolError = 0x1,
  kFlowControlError = 0x3,
  kFrameSizeError = 0x6,
  kCompressionError = 0x9,
  kEnhanceYourCalm = 0xb,
};

inline constexpr std::uint16_t kSettingsHeaderTableSize = 0x1;
inline constexpr std::uint16_t kSettingsEnablePush = 0x2;
inline constexpr std::uint16_t kSettingsMaxConcurrentStreams = 0x3;
inline constexpr std::uint16_t kSettingsInitialWindowSize = 0x4;
inline constexpr std::uint16_t kSettingsMaxFrameSize = 0x5;
inline constexpr std::uint16_t kSettingsMaxHeaderListSize = 0x6;
// The bounds of SETTINGS_MAX_FRAME_SIZE and SETTINGS_INITIAL_WINDOW_SIZE.
inline constexpr std::uint32_t kLargestFrameSize = 16777215;
inline constexpr std::uint32_t kLargestWindow = 0x7fffffff;
inline constexpr std::uint32_t kDefaultWindow = 65535;

struct FrameHeader {
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
};

inline std::uint32_t read_u32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline FrameHeader parse_header(const unsigned char* p) {
  FrameHeader h;
  // The length field holds 24 bits, so no frame's payload exceeds kLargestFrameSize.
  h.length = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  h.type = p[3];
  h.flags = p[4];
  // The reserved top bit is dropped, leaving stream ids up to 2^31 - 1.
  h.stream = read_u32(p + 5) & 0x7fffffffu;
  return h;
}

inline void append_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// A frame's header alone: its payload of `length` bytes follows.
inline void append_frame_header(std::string& out, std::uint32_t length, std::uint8_t type, std::uint8_t flags,
                                std::uint32_t stream) {
  // Only the low 24 bits of `length` are written, so a caller keeps it within kLargestFrameSize.
  out += static_cast<char>((length >> 16) & 0xff);
  out += static_cast<char>((length >> 8) & 0xff);
  out += static_cast<char>(length & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  append_u32(out, stream);
}

inline void append_frame(std::string& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         std::string_view payload) {
  append_frame_header(out, static_cast<std::uint32_t>(payload.size()), type, flags, stream);
  out.append(payload);
}

// Six bytes per setting, a 16-bit id and then a 32-bit value; a SETTINGS payload is a run of
// these.
inline void append_setting(std::string& out, std::uint16_t id, std::uint32_t value) {
  out += static_cast<char>(id >> 8);
  out += static_cast<char>(id & 0xff);
  append_u32(out, value);
}

inline void append_rst_stream(std::string& out, std::uint32_t stream, std::uint32_t code) {
  std::string payload;
  append_u32(payload, code);
  append_frame(out, kRstStream, 0, stream, payload);
}

// Stream 0 raises the connection's window, any other stream its own.
inline void append_window_update(std::string& out, std::uint32_t stream, std::uint32_t increment) {
  std::string payload;
  append_u32(payload, increment);
  append_frame(out, kWindowUpdate, 0, stream, payload);
}

// Always on stream 0, with an 8-byte payload (last stream id, then error code) and no debug data.
inline void append_goaway(std::string& out, std::uint32_t last_stream, std::uint32_t code) {
  std::string payload;
  append_u32(payload, last_stream);
  append_u32(payload, code);
  append_frame(out, kGoaway, 0, 0, payload);
}

}  // namespace selvane::rpc::port::h2
