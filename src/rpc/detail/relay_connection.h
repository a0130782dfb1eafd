#pragma once
// One client connection of the gRPC port as the relay sees it: the bytes
// of both directions pass through here, frame by frame, and the relay
// decides what gRPC ever gets. A call of selvane.Selvane reaches gRPC only
// once its token, read from its first header block, is accepted; any other
// call only within a small budget of its own; a refused call is answered
// here and its body is dropped unread. The connection ends when it opens
// more streams than the limit, resets or has refused streams faster than
// a budget refills, or outstays a deadline.
//
// No I/O here: the relay's worker feeds the bytes in and writes out what
// the two outboxes hold.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rpc/detail/frames.h"
#include "rpc/detail/hpack.h"
#include "rpc/selvane.h"

namespace selvane::rpc::detail {

using RelayClock = std::chrono::steady_clock;

// The bounds every connection is held to; see the README.
struct RelayBounds {
  // From the connection's opening to the client's SETTINGS.
  std::chrono::milliseconds handshake{5000};
  // From the opening to the first call that carried an accepted token.
  std::chrono::milliseconds first_call{10000};
  // Without any open stream.
  std::chrono::milliseconds idle{300000};
  // Streams open at once on one connection (the server's advertised limit).
  std::size_t max_streams = 100;
  // Calls outside selvane.Selvane (health, reflection) open at once.
  std::size_t untokened_per_connection = 4;
  std::size_t untokened_overall = 64;
  // Streams a client may reset, or have refused, in a burst; refilled at
  // the rate per second.
  double resets_burst = 1000;
  double resets_per_second = 100;
  // Decoded bytes of one header block.
  std::size_t header_list = 64 * 1024;
};

// Judges a selvane.Selvane call from its headers: nothing to let it
// through, else its answer. Empty: every call goes through.
using Admit = std::function<std::optional<Status>(const Metadata&)>;
// Whether a path is one of selvane.Selvane's methods.
using TokenedPath = std::function<bool(std::string_view path)>;

// What the connections of one relay share.
struct RelayShared {
  RelayBounds bounds;
  Admit admit;
  TokenedPath tokened_path;
  std::atomic<std::size_t> untokened_open{0};
};

// The header the relay adds to the calls it passes on: the connection's
// number and the client's address, for the router's accounting and for
// the handlers. A client's own copy is dropped.
inline constexpr std::string_view kConnectionHeader = "selvane-relay-connection";

class Outbox {
 public:
  void append(std::string_view bytes) { bytes_.append(bytes); }
  std::string& raw() { return bytes_; }
  std::string_view pending() const { return std::string_view(bytes_).substr(sent_); }
  std::size_t size() const { return bytes_.size() - sent_; }
  void consume(std::size_t n);

 private:
  std::string bytes_;
  std::size_t sent_ = 0;
};

class RelayConnection {
 public:
  RelayConnection(RelayShared& shared, std::uint64_t id, std::string peer, RelayClock::time_point opened);
  ~RelayConnection();
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  void from_client(std::string_view bytes);
  void from_grpc(std::string_view bytes);
  // gRPC closed its end (after a drain, or on a fault it found).
  void grpc_closed();
  // Ends the connection when a deadline has passed.
  void tick(RelayClock::time_point now);
  // Ends the connection from outside (an eviction, a shutdown).
  void end(std::uint32_t code, const char* why);

  Outbox& to_client() { return to_client_; }
  Outbox& to_grpc() { return to_grpc_; }
  // Whether more bytes may be taken in from either side now.
  bool wants_client_bytes() const;
  bool wants_grpc_bytes() const;
  // Why the connection ends, once it does; its outbox to the client is
  // still to be written, nothing more is read.
  const char* ending() const { return ending_; }
  bool authenticated() const { return authenticated_; }
  const std::string& peer() const { return peer_; }

 private:
  enum class Kind { kTokened, kUntokened };
  struct Stream {
    Kind kind;
    bool client_done;
    bool server_done;
  };
  enum class Mode { kHeader, kForward, kDrop, kCollect };

  // Client side.
  void client_frame_begins(const h2::FrameHeader& header);
  void client_frame_ends();
  void control_frame(const h2::FrameHeader& header, std::string_view payload);
  void headers_frame(const h2::FrameHeader& header, std::string_view payload);
  void continuation_frame(const h2::FrameHeader& header, std::string_view payload);
  void block_fragment(std::string_view fragment, bool last);
  void header_block(std::uint32_t stream, bool end_stream, HeaderList fields);
  void open_stream(std::uint32_t stream, bool end_stream, HeaderList fields);
  void pass_block(std::uint32_t stream, bool end_stream, const HeaderList& fields);
  void refuse(std::uint32_t stream, bool client_ended, const Status& status);
  bool spend_reset();
  void forward_frame(const h2::FrameHeader& header, std::string_view payload);

  // Server side.
  void grpc_frame_ends();

  // Both.
  void client_ended(std::uint32_t stream);
  void server_ended(std::uint32_t stream);
  void close_stream(std::uint32_t stream);
  bool at_boundary() const { return grpc_header_.empty() && grpc_left_ == 0 && !grpc_in_block_; }
  void own_frames(std::string frames);

  RelayShared& shared_;
  std::uint64_t id_;
  std::string peer_;
  RelayClock::time_point opened_;
  RelayClock::time_point idle_since_;
  const char* ending_ = nullptr;

  Outbox to_client_;
  Outbox to_grpc_;
  // Frames of our own waiting for a frame boundary of gRPC's output.
  std::string own_;

  // The client's bytes.
  std::size_t preface_seen_ = 0;
  bool settings_seen_ = false;
  std::string client_header_;
  h2::FrameHeader client_frame_;
  Mode client_mode_ = Mode::kHeader;
  std::size_t client_left_ = 0;
  std::string client_payload_;
  bool dropping_data_ = false;
  std::uint64_t window_credit_ = 0;

  // The header block being received.
  std::uint32_t block_stream_ = 0;
  bool block_end_stream_ = false;
  std::size_t block_frames_ = 0;
  HeaderDecoder decoder_;
  HeaderEncoder encoder_;

  std::unordered_map<std::uint32_t, Stream> streams_;
  std::uint32_t last_stream_ = 0;
  std::size_t untokened_here_ = 0;
  bool authenticated_ = false;
  double resets_left_;
  RelayClock::time_point resets_at_;

  // gRPC's bytes.
  bool grpc_spoke_ = false;
  std::string grpc_header_;
  h2::FrameHeader grpc_frame_;
  std::size_t grpc_left_ = 0;
  bool grpc_in_block_ = false;
  std::string grpc_settings_;
};

}  // namespace selvane::rpc::detail
