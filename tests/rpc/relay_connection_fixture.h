/*
 * A fixture that drives one relay connection with raw HTTP/2 bytes from both the client side and
 * the gRPC side, and reads back what the relay writes to each. open() must run before any other
 * helper, since it builds the RelayConnection that client(), grpc() and headers() feed. at_grpc()
 * and at_client() drain the relay's outboxes into buffers and parse them into frames. shared_ is
 * kept across calls to open(), so its admission rule, bounds and any state it holds carry from one
 * connection to the next.
 */
#pragma once
// One connection of the relay, played byte by byte from both sides: the
// client's bytes in, gRPC's bytes in, and what the relay writes to each.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "h2_frames.h"
#include "rpc/port/hpack.h"
#include "rpc/port/relay_connection.h"
#include "rpc/detail/router.h"

namespace selvane::rpc::testing {

using port::HeaderDecoder;
using port::HeaderList;

inline const std::string kWatch = "/grpc.health.v1.Health/Watch";
inline const std::string kSelvane = "/selvane.Selvane/GetPendingPegouts";
inline constexpr std::uint32_t kProtocolError = 0x1, kCancel = 0x8, kEnhanceYourCalm = 0xb;
inline constexpr std::size_t kOutboxHigh = 64 * 1024;
inline constexpr std::size_t kHeaderTableSize = 0x1;

// Returns the code of the first GOAWAY whose payload is at least 8 bytes; the code follows the
// 4-byte last-stream id, so it is read at offset 4.
inline std::optional<std::uint32_t> goaway_code(const std::vector<h2::Frame>& frames) {
  for (const auto& f : frames) {
    if (f.type == h2::kGoaway && f.payload.size() >= 8) return h2::u32(f.payload, 4);
  }
  return std::nullopt;
}

inline std::size_t count(const std::vector<h2::Frame>& frames, std::uint8_t type) {
  return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [&](const auto& f) { return f.type == type; }));
}

// Returns the first match; a missing field and an empty value both give an empty string.
inline std::string field(const HeaderList& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return {};
}

class RelayConnectionTest : public ::testing::Test {
 protected:
  RelayConnectionTest() {
    // Returning nullopt admits the call; any Status returned is the refusal. Only a token of
    // exactly "ok" is admitted.
    shared_.admit = [](const Metadata& metadata) -> std::optional<Status> {
      if (metadata.get("token") == std::optional<std::string>("ok")) return std::nullopt;
      return Status(grpc::StatusCode::UNAUTHENTICATED, "no token");
    };
    shared_.tokened_path = detail::is_selvane_method;
  }

  void open(bool grpc_speaks = true) {
    grpc_in_.clear();
    client_in_.clear();
    // Replacing relay_ and clearing both buffers keeps a previous connection's leftover bytes out
    // of the new one.
    relay_ = std::make_unique<port::RelayConnection>(shared_, 1, "ipv4:127.0.0.1:1", port::RelayClock::now());
    client(std::string(h2::kPreface) + h2::frame(h2::kSettings, 0, 0, ""));
    if (grpc_speaks) grpc(h2::frame(h2::kSettings, 0, 0, h2::setting(0x6, 8192)));
  }
  void client(std::string_view bytes) { relay_->from_client(bytes); }
  void grpc(std::string_view bytes) { relay_->from_grpc(bytes); }
  // A header block, in frames of the largest size a client may send.
  void headers(std::uint32_t stream, std::string_view block, bool end_stream = false) {
    std::uint8_t type = h2::kHeaders;
    std::uint8_t flags = end_stream ? h2::kEndStream : 0;
    // Because this is a do-while, an empty block still sends one HEADERS frame. For a 40000-byte
    // block with 16384-byte frames, the client gets HEADERS (16384), CONTINUATION (16384), then
    // CONTINUATION (7232) carrying END_HEADERS. END_STREAM goes only on the HEADERS frame.
    do {
      const auto part = block.substr(0, h2::kDefaultFrameSize);
      block.remove_prefix(part.size());
      client(h2::frame(type, flags | (block.empty() ? h2::kEndHeaders : 0), stream, part));
      type = h2::kContinuation;
      flags = 0;
    } while (!block.empty());
  }

  // What the relay wrote to gRPC since the last look (the preface left out).
  std::vector<h2::Frame> at_grpc() {
    grpc_in_ += take(relay_->to_grpc());
    // The preface is stripped only while it is still at the front of the buffer, so only on the
    // first look.
    if (grpc_in_.starts_with(h2::kPreface)) grpc_in_.erase(0, h2::kPreface.size());
    return h2::take_frames(grpc_in_);
  }
  std::vector<h2::Frame> at_client() {
    client_in_ += take(relay_->to_client());
    return h2::take_frames(client_in_);
  }
  // Consuming exactly the bytes copied means the next take returns only bytes written after this
  // one.
  static std::string take(port::Outbox& outbox) {
    std::string bytes(outbox.pending());
    outbox.consume(bytes.size());
    return bytes;
  }
  // A header block the way gRPC's decoder reads it.
  static HeaderList decoded(const std::string& block) {
    // A fresh decoder for each call, so every block is read against an empty dynamic table.
    HeaderDecoder decoder(1 << 20);
    EXPECT_EQ(decoder.feed(block, true), HeaderDecoder::Outcome::kDone);
    return decoder.take();
  }

  port::RelayShared shared_;
  std::unique_ptr<port::RelayConnection> relay_;
  std::string grpc_in_;
  std::string client_in_;
};

}  // namespace selvane::rpc::testing
