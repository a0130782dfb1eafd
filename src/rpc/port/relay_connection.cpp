#include "rpc/port/relay_connection.h"

#include <algorithm>
#include <set>
#include <utility>

#include "rpc/port/settings.h"

namespace selvane::rpc::port {
namespace {

// Frames other than DATA are taken in whole before they are judged; none
// of them has a reason to be larger (a header block is bounded anyway).
constexpr std::size_t kLargestControlFrame = 64 * 1024;
// A header block split over more frames than this is a flood, not a block.
constexpr std::size_t kMostBlockFrames = 64;
constexpr std::uint32_t kCancel = 0x8;
// Streams reset while their client was still sending that are kept in
// mind: a header block the client sent before it learnt of the reset is
// dropped, any other on a stream gone by ends the connection.
constexpr std::size_t kRecentResets = 64;
// Window taken by dropped DATA given back in one WINDOW_UPDATE.
constexpr std::uint64_t kWindowGiveBack = 4096;
// What a short call without a token waiting for a place may have sent of
// its request, frame headers included, so that empty frames count too (a
// health Check's is a few dozen bytes).
constexpr std::size_t kWaitingBytes = 1024;
// How much larger than the client's connection window gRPC's view of it
// may grow through the relay's own answers to health Checks: what the
// relay may have to hold back of gRPC's DATA until the client gives more.
constexpr std::uint32_t kMostOwed = 1024;
constexpr std::string_view kCheckPath = "/grpc.health.v1.Health/Check";
// A HealthCheckResponse as a gRPC message: not compressed, two bytes, its
// status as field 1.
constexpr std::size_t kCheckAnswerBytes = 7;

std::string check_answer(int status) {
  std::string message("\0\0\0\0\x02\x08", 6);
  message += static_cast<char>(status);
  return message;
}

// The service a HealthCheckRequest sent as one uncompressed gRPC message
// names, when it is in the form a client writes (nothing, or field 1 once
// and nothing else); nothing for any other.
std::optional<std::string> checked_service(std::string_view message) {
  if (message.size() < 5 || message[0] != 0) return std::nullopt;
  if (h2::read_u32(reinterpret_cast<const unsigned char*>(message.data() + 1)) != message.size() - 5) {
    return std::nullopt;
  }
  message.remove_prefix(5);
  if (message.empty()) return std::string();
  if (message[0] != 0x0a) return std::nullopt;
  message.remove_prefix(1);
  std::uint64_t length = 0;
  for (int shift = 0;; shift += 7) {
    if (message.empty() || shift > 28) return std::nullopt;
    const auto byte = static_cast<unsigned char>(message[0]);
    message.remove_prefix(1);
    length |= std::uint64_t{byte & 0x7fu} << shift;
    if (!(byte & 0x80)) break;
  }
  if (length != message.size()) return std::nullopt;
  return std::string(message);
}

// The body DATA frames carry, without their padding; nothing when the
// padding of one is malformed.
std::optional<std::string> unpadded_body(std::string_view frames) {
  std::string body;
  while (frames.size() >= h2::kFrameHeader) {
    const auto header = h2::parse_header(reinterpret_cast<const unsigned char*>(frames.data()));
    auto payload = frames.substr(h2::kFrameHeader, header.length);
    frames.remove_prefix(std::min(frames.size(), h2::kFrameHeader + header.length));
    std::size_t pad = 0;
    if (header.flags & h2::kPadded) {
      if (payload.empty()) return std::nullopt;
      pad = static_cast<unsigned char>(payload[0]);
      payload.remove_prefix(1);
    }
    if (pad > payload.size()) return std::nullopt;
    body.append(payload.substr(0, payload.size() - pad));
  }
  return body;
}

bool take_place(std::atomic<std::size_t>& open_now, std::size_t most) {
  auto open = open_now.load();
  do {
    if (open >= most) return false;
  } while (!open_now.compare_exchange_weak(open, open + 1));
  return true;
}

// An integer with a 5-bit prefix after 001: a table size update (RFC 7541,
// section 6.3).
std::string size_update(std::uint32_t size) {
  std::string out;
  if (size < 31) return std::string(1, static_cast<char>(0x20 | size));
  out += static_cast<char>(0x3f);
  size -= 31;
  while (size >= 0x80) {
    out += static_cast<char>((size & 0x7f) | 0x80);
    size >>= 7;
  }
  out += static_cast<char>(size);
  return out;
}

// The last table size update at the start of a header block; nothing when
// it has none (or it is cut short).
std::optional<std::uint32_t> leading_size_update(std::string_view head) {
  std::optional<std::uint32_t> last;
  std::size_t at = 0;
  while (at < head.size() && (static_cast<unsigned char>(head[at]) & 0xe0) == 0x20) {
    std::uint64_t value = static_cast<unsigned char>(head[at++]) & 0x1f;
    if (value == 0x1f) {
      int shift = 0;
      for (;;) {
        if (at >= head.size() || shift > 28) return last;
        const auto byte = static_cast<unsigned char>(head[at++]);
        value += std::uint64_t{byte & 0x7fu} << shift;
        shift += 7;
        if (!(byte & 0x80)) break;
      }
    }
    last = static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
  }
  return last;
}

constexpr const char* kNoPlace = "too many calls without a token in progress";
constexpr const char* kTooFast = "calls without a token too fast";

}  // namespace

RelayConnection::RelayConnection(RelayShared& shared, std::uint64_t id, std::string peer,
                                 RelayClock::time_point opened)
    : shared_(shared),
      id_(id),
      peer_(std::move(peer)),
      opened_(opened),
      idle_since_(opened),
      decoder_(shared.bounds.header_list),
      untokened_since_(opened),
      untokened_quiet_since_(opened),
      resets_(shared.bounds.resets_burst, opened),
      unpaid_bytes_(shared.bounds.unpaid_header_bytes_burst, opened),
      unpaid_blocks_(shared.bounds.unpaid_header_blocks_burst, opened),
      unpaid_frames_(shared.bounds.unpaid_frames_burst, opened),
      unpaid_frame_bytes_(shared.bounds.unpaid_frame_bytes_burst, opened),
      pings_(shared.bounds.pings_burst, opened),
      grpc_header_list_(shared.bounds.grpc_header_list) {
  // The client learns at once that the connection is live, whenever gRPC
  // gets it; gRPC's own SETTINGS follow.
  to_client_.append(own_settings(shared.bounds));
}

RelayConnection::~RelayConnection() {
  for (auto& [number, stream] : streams_) release_place(stream);
  if (spent_admitted_resets_) shared_.admitted_resets.forget(id_);
}

bool RelayConnection::room_for_more() const {
  return to_client_.size() + own_bytes_ < kOutboxHigh && to_grpc_.size() < kOutboxHigh;
}

bool RelayConnection::wants_client_bytes() const { return !ending_ && client_in_.empty() && room_for_more(); }

bool RelayConnection::wants_grpc_bytes() const {
  return !ending_ && to_client_.size() < kOutboxHigh && grpc_held_.empty();
}

void RelayConnection::end(std::uint32_t code, const char* why) {
  if (ending_) return;
  ending_ = why;
  client_in_.clear();
  // Mid-frame of gRPC's output nothing more can go out whole.
  if (!at_boundary()) return;
  flush_own();
  std::string goaway;
  h2::append_goaway(goaway, last_stream_, code);
  to_client_.append(goaway);
}

void RelayConnection::grpc_closed() {
  if (!ending_) ending_ = "closed by the server";
}

void RelayConnection::tick(RelayClock::time_point now) {
  const auto& bounds = shared_.bounds;
  if (!settings_seen_ && now - opened_ >= bounds.handshake) {
    return end(h2::kNoError, "no HTTP/2 preface and settings in time");
  }
  if (!authenticated_ && now - opened_ >= bounds.first_call) {
    return end(h2::kNoError, "no authenticated call in time");
  }
  if (streams_.empty() && now - idle_since_ >= bounds.idle) return end(h2::kNoError, "idle");
  if (untokened_here_ > long_lived_here_) reset_late_requests(now);
}

void RelayConnection::reset_late_requests(RelayClock::time_point now) {
  std::vector<std::uint32_t> late;
  for (const auto& [number, stream] : streams_) {
    if (!stream.arriving) continue;
    if (stream.arriving->taken->load() || now - stream.opened >= shared_.bounds.untokened_request) {
      late.push_back(number);
    }
  }
  for (auto number : late) {
    if (ending_) return;
    reset_both_ways(number);
  }
  late.clear();
  admit_waiting(now);
  for (const auto& [number, waiting] : waiting_) {
    if (now - waiting.opened >= shared_.bounds.untokened_request) late.push_back(number);
  }
  for (auto number : late) {
    if (ending_) return;
    // A whole request that found no place in time is answered; one that
    // never ended is reset, as a call whose request is late.
    if (auto w = waiting_.find(number); w != waiting_.end() && w->second.whole) {
      drop_waiting(number);
      refuse(number, true, Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kNoPlace));
    } else {
      reset_waiting(number);
    }
  }
  // The first in line may have been late.
  if (!ending_) admit_waiting(now);
}

void RelayConnection::own_frames(std::string frames) { own_frame(OwnFrame{0, {}, std::move(frames), {}, {}}); }

void RelayConnection::own_frame(OwnFrame frame) {
  own_bytes_ += frame.block.size() + frame.raw.size() + frame.head.size() + frame.message.size() + 3 * h2::kFrameHeader + 8;
  own_.push_back(std::move(frame));
  if (at_boundary()) flush_own();
}

void RelayConnection::flush_own() {
  for (auto& frame : own_) {
    if (!frame.head.empty()) {
      h2::append_frame(to_client_.raw(), h2::kHeaders, h2::kEndHeaders, frame.stream,
                       table_update_prefix() + frame.head);
      h2::append_frame(to_client_.raw(), h2::kData, 0, frame.stream, frame.message);
    }
    if (!frame.block.empty()) {
      h2::append_frame(to_client_.raw(), h2::kHeaders, h2::kEndStream | h2::kEndHeaders, frame.stream,
                       table_update_prefix() + frame.block);
    }
    to_client_.append(frame.raw);
  }
  own_.clear();
  own_bytes_ = 0;
}

std::string RelayConnection::table_update_prefix() {
  if (!lowered_table_) return {};
  client_table_ = *std::exchange(lowered_table_, std::nullopt);
  return size_update(client_table_);
}

// ---- The client's bytes ----

void RelayConnection::from_client(std::string_view bytes) {
  client_in_.append(bytes);
  take_client_bytes();
}

bool RelayConnection::resume_client() {
  if (client_in_.empty() || ending_ || !room_for_more()) return false;
  const auto before = client_in_.size();
  take_client_bytes();
  return client_in_.size() != before;
}

void RelayConnection::take_client_bytes() {
  std::string_view bytes = client_in_;
  // The outboxes are looked at between any two pieces, so one read never
  // queues more than a frame beyond them.
  while (!bytes.empty() && !ending_ && room_for_more() && !shared_.stopping.load(std::memory_order_relaxed)) {
    if (preface_seen_ < h2::kPreface.size()) {
      const auto take = std::min(bytes.size(), h2::kPreface.size() - preface_seen_);
      if (bytes.substr(0, take) != h2::kPreface.substr(preface_seen_, take)) {
        return end(h2::kProtocolError, "not HTTP/2");
      }
      to_grpc_.append(bytes.substr(0, take));
      preface_seen_ += take;
      bytes.remove_prefix(take);
      continue;
    }
    if (client_mode_ == Mode::kHeader) {
      const auto take = std::min(bytes.size(), h2::kFrameHeader - client_header_.size());
      client_header_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (client_header_.size() < h2::kFrameHeader) break;
      client_frame_ = h2::parse_header(reinterpret_cast<const unsigned char*>(client_header_.data()));
      client_left_ = client_frame_.length;
      client_frame_begins(client_frame_);
      client_header_.clear();
      if (client_left_ == 0 && !ending_) client_frame_ends();
      continue;
    }
    const auto take = std::min(bytes.size(), client_left_);
    const auto part = bytes.substr(0, take);
    if (client_mode_ == Mode::kForward) to_grpc_.append(part);
    if (client_mode_ == Mode::kCollect) client_payload_.append(part);
    if (client_mode_ == Mode::kDrop && dropping_data_) window_credit_ += take;
    client_left_ -= take;
    bytes.remove_prefix(take);
    if (client_left_ == 0) client_frame_ends();
  }
  if (ending_) return;
  client_in_.erase(0, client_in_.size() - bytes.size());
  // The connection's window is gRPC's; what gRPC never saw, the relay gives
  // back itself, a few KiB at a time: what it writes for dropped bytes
  // stays a small part of them, however they are cut, and the client's
  // window (64 KiB at least) is never short of more than that.
  if (window_credit_ >= kWindowGiveBack) {
    std::string update;
    h2::append_window_update(update, 0, static_cast<std::uint32_t>(std::exchange(window_credit_, 0)));
    own_frames(std::move(update));
  }
}

void RelayConnection::client_frame_begins(const h2::FrameHeader& header) {
  if (block_stream_ != 0 && header.type != h2::kContinuation) {
    return end(h2::kProtocolError, "a frame inside a header block");
  }
  if (!settings_seen_ && header.type != h2::kSettings) {
    return end(h2::kProtocolError, "no settings after the preface");
  }
  // Whatever its type, and whether or not its bytes are kept: a frame the
  // relay skipped unchecked could hide the next ones (a second preface
  // reads as a frame of 5 MB).
  if (header.length > max_frame_) return end(h2::kFrameSizeError, "a frame larger than the maximum frame size");
  if (!authenticated_ && !spend_unpaid_frame(header.length)) return;
  if (header.type == h2::kData) {
    if (header.stream == 0 || idle(header.stream)) return end(h2::kProtocolError, "data on an idle stream");
    if (auto w = waiting_.find(header.stream); w != waiting_.end()) {
      auto& waiting = w->second;
      if (!waiting.whole && waiting.data.size() + h2::kFrameHeader + header.length <= kWaitingBytes) {
        client_mode_ = Mode::kCollect;
        client_payload_.clear();
        return;
      }
      drop_waiting(header.stream);
      refuse(header.stream, false, Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kNoPlace));
      client_mode_ = Mode::kDrop;
      dropping_data_ = true;
      return;
    }
    auto it = streams_.find(header.stream);
    if (it != streams_.end() && !it->second.client_done) {
      if (it->second.kind == Kind::kUntokened) {
        it->second.body += header.length;
        if (it->second.body > shared_.bounds.untokened_body) {
          return end(h2::kEnhanceYourCalm, "a request body too large for a call without a token");
        }
      }
      client_mode_ = Mode::kForward;
      to_grpc_.append(client_header_);
      if (header.flags & h2::kEndStream) client_ended(header.stream);
      return;
    }
    // A refused or finished stream: its bytes are never kept, and the
    // window they took is given back as they arrive.
    client_mode_ = Mode::kDrop;
    dropping_data_ = true;
    return;
  }
  const bool known = header.type <= h2::kContinuation;
  if (!known) {
    client_mode_ = Mode::kDrop;
    dropping_data_ = false;
    return;
  }
  if (header.length > kLargestControlFrame) return end(h2::kFrameSizeError, "a frame too large");
  client_mode_ = Mode::kCollect;
  client_payload_.clear();
}

void RelayConnection::client_frame_ends() {
  const auto mode = std::exchange(client_mode_, Mode::kHeader);
  if (mode != Mode::kCollect) return;
  const auto payload = std::exchange(client_payload_, {});
  control_frame(client_frame_, payload);
}

void RelayConnection::forward_frame(const h2::FrameHeader& header, std::string_view payload) {
  h2::append_frame(to_grpc_.raw(), header.type, header.flags, header.stream, payload);
}

void RelayConnection::control_frame(const h2::FrameHeader& header, std::string_view payload) {
  switch (header.type) {
    case h2::kHeaders: return headers_frame(header, payload);
    case h2::kContinuation: return continuation_frame(header, payload);
    case h2::kSettings: return settings_frame(header, payload);
    case h2::kPing: return ping_frame(header, payload);
    case h2::kGoaway:
      // One tells gRPC all there is to know.
      if (!std::exchange(goaway_passed_, true)) forward_frame(header, payload);
      return;
    case h2::kWindowUpdate:
      if (header.stream != 0 && idle(header.stream)) return end(h2::kProtocolError, "a window update on an idle stream");
      if (header.stream == 0) return connection_window(header, payload);
      if (streams_.contains(header.stream)) forward_frame(header, payload);
      return;
    case h2::kRstStream: {
      if (header.stream == 0 || header.stream % 2 == 0) return end(h2::kProtocolError, "a reset of an idle stream");
      // A gRPC client resets a call cancelled after its stream number was
      // given and before its HEADERS went out; gRPC's server skips such a
      // reset, and so does the relay, paying for it like any other.
      if (!spend_reset() || idle(header.stream) || drop_waiting(header.stream)) return;
      auto it = streams_.find(header.stream);
      if (it == streams_.end()) return;
      // An admitted call in progress has a handler at work, whichever
      // connection the next one comes on. The reset itself goes on: the
      // client has given up the call, and a connection past its share of
      // resets pays with its next calls, not the ones it has in progress.
      if (it->second.kind == Kind::kTokened && !it->second.server_done) spend_admitted_reset();
      forward_frame(header, payload);
      close_stream(header.stream);
      return;
    }
    case h2::kPushPromise: return end(h2::kProtocolError, "a push promise from a client");
    case h2::kData: return waiting_data(header, payload);
    default: return;  // PRIORITY: gRPC ignores it as well
  }
}

void RelayConnection::settings_frame(const h2::FrameHeader& header, std::string_view payload) {
  if (header.stream != 0) return end(h2::kProtocolError, "settings on a stream");
  if (header.flags & h2::kAck) {
    // The first answers the relay's own SETTINGS, sent before any of
    // gRPC's; only an acknowledgement gRPC waits for reaches it.
    if (std::exchange(own_settings_unacked_, false)) return;
    if (grpc_settings_unacked_ == 0) return;
    --grpc_settings_unacked_;
    return forward_frame(header, payload);
  }
  if (payload.size() % 6 != 0) return end(h2::kFrameSizeError, "malformed settings");
  // Each SETTINGS has gRPC queue an acknowledgement: a client that sends
  // them without reading the answers would have gRPC queue without end.
  if (settings_unacked_.size() >= shared_.bounds.settings_in_flight) {
    return end(h2::kEnhanceYourCalm, "settings faster than they are acknowledged");
  }
  std::optional<std::uint32_t> table;
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
    const auto id = static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
    const auto value = h2::read_u32(p + at + 2);
    // gRPC would close without a word; the client is told why.
    if (auto error = invalid_setting(id, value)) return end(error->first, error->second);
    if (id == h2::kSettingsHeaderTableSize) table = value;
    if (id == h2::kSettingsInitialWindowSize) client_stream_window_ = value;
  }
  settings_seen_ = true;
  settings_unacked_.push_back(table);
  forward_frame(header, payload);
}

void RelayConnection::connection_window(const h2::FrameHeader& header, std::string_view payload) {
  // A malformed one, or one of nothing, is gRPC's to judge.
  if (payload.size() != 4) return forward_frame(header, payload);
  const auto increment = h2::read_u32(reinterpret_cast<const unsigned char*>(payload.data())) & 0x7fffffffu;
  client_window_ += increment;
  const auto kept = std::min(increment, owed_);
  owed_ -= kept;
  if (increment == 0 || kept < increment) {
    std::string update;
    h2::append_window_update(update, 0, increment - kept);
    forward_frame(header, std::string_view(update).substr(h2::kFrameHeader));
  }
  release_grpc();
}

void RelayConnection::ping_frame(const h2::FrameHeader& header, std::string_view payload) {
  if (header.stream != 0) return end(h2::kProtocolError, "a ping on a stream");
  if (payload.size() != 8) return end(h2::kFrameSizeError, "a malformed ping");
  if (header.flags & h2::kAck) {
    // An answer to gRPC's keepalive; any other is nobody's.
    if (grpc_pings_unacked_ == 0) return;
    --grpc_pings_unacked_;
    return forward_frame(header, payload);
  }
  const auto& bounds = shared_.bounds;
  if (!authenticated_ && !pings_.spend(1, bounds.pings_burst, bounds.pings_per_second)) {
    return end(h2::kEnhanceYourCalm, "pings too fast");
  }
  std::string ack;
  h2::append_frame(ack, h2::kPing, h2::kAck, 0, payload);
  own_frames(std::move(ack));
}

void RelayConnection::headers_frame(const h2::FrameHeader& header, std::string_view payload) {
  if (header.stream == 0 || header.stream % 2 == 0) return end(h2::kProtocolError, "a header block on a wrong stream");
  std::size_t at = 0, pad = 0;
  if (header.flags & h2::kPadded) {
    if (payload.empty()) return end(h2::kProtocolError, "a malformed header frame");
    pad = static_cast<unsigned char>(payload[0]);
    at = 1;
  }
  if (header.flags & h2::kPriorityFlag) at += 5;
  if (at + pad > payload.size()) return end(h2::kProtocolError, "a malformed header frame");
  block_stream_ = header.stream;
  block_end_stream_ = (header.flags & h2::kEndStream) != 0;
  block_frames_ = 1;
  block_fragment(payload.substr(at, payload.size() - at - pad), (header.flags & h2::kEndHeaders) != 0);
}

void RelayConnection::continuation_frame(const h2::FrameHeader& header, std::string_view payload) {
  if (block_stream_ == 0 || header.stream != block_stream_) {
    return end(h2::kProtocolError, "a continuation outside a header block");
  }
  if (++block_frames_ > kMostBlockFrames) return end(h2::kEnhanceYourCalm, "a header block in too many frames");
  block_fragment(payload, (header.flags & h2::kEndHeaders) != 0);
}

void RelayConnection::block_fragment(std::string_view fragment, bool last) {
  switch (decoder_.feed(fragment, last)) {
    case HeaderDecoder::Outcome::kMore: return;
    case HeaderDecoder::Outcome::kCompressionError: return end(h2::kCompressionError, "a corrupt header block");
    case HeaderDecoder::Outcome::kTooLarge: return end(h2::kEnhanceYourCalm, "a header block too large");
    case HeaderDecoder::Outcome::kDone: break;
  }
  const auto stream = std::exchange(block_stream_, 0);
  header_block(stream, block_end_stream_, decoder_.take(), decoder_.decoded_size());
}

bool RelayConnection::spend_unpaid_frame(std::size_t length) {
  const auto& bounds = shared_.bounds;
  if (unpaid_frames_.spend(1, bounds.unpaid_frames_burst, bounds.unpaid_frames_per_second) &&
      unpaid_frame_bytes_.spend(static_cast<double>(h2::kFrameHeader + length), bounds.unpaid_frame_bytes_burst,
                                bounds.unpaid_frame_bytes_per_second)) {
    return true;
  }
  end(h2::kEnhanceYourCalm, "frames beyond the budget");
  return false;
}

bool RelayConnection::spend_unpaid(std::size_t decoded) {
  const auto& bounds = shared_.bounds;
  if (unpaid_blocks_.spend(1, bounds.unpaid_header_blocks_burst, bounds.unpaid_header_blocks_per_second) &&
      unpaid_bytes_.spend(static_cast<double>(decoded), bounds.unpaid_header_bytes_burst,
                          bounds.unpaid_header_bytes_per_second)) {
    return true;
  }
  // A connection that carried an admitted call has the block's call
  // refused or reset instead, and its calls in progress go on: what it
  // may send is bounded by its budget of resets, as its admitted calls
  // are.
  if (!authenticated_) end(h2::kEnhanceYourCalm, "header blocks beyond the budget");
  return false;
}

void RelayConnection::header_block(std::uint32_t stream, bool end_stream, HeaderList fields, std::size_t decoded) {
  // Fields that only the relay may set.
  std::erase_if(fields, [](const auto& f) { return f.first == kConnectionHeader; });
  if (waiting_.contains(stream)) {
    // Trailers, which a call without a token has no use for.
    spend_unpaid(decoded);
    if (!ending_) reset_waiting(stream);
    return;
  }
  auto it = streams_.find(stream);
  if (it != streams_.end()) {
    // A second block of a call gRPC has: trailers, which a call without a
    // token has no use for, and which carry no pseudo-header fields.
    if (it->second.kind == Kind::kUntokened) {
      spend_unpaid(decoded);
      if (!ending_) reset_both_ways(stream);
      return;
    }
    if (it->second.client_done || has_pseudo_field(fields) || header_list_size(fields) > grpc_header_list_) {
      return reset_both_ways(stream);
    }
    pass_block(stream, end_stream, fields);
    if (end_stream) client_ended(stream);
    return;
  }
  if (stream <= last_stream_) {
    // A stream numbered below one already opened (RFC 9113, section
    // 5.1.1) or closed: unless the client may not know yet that it was
    // reset, it errs, and would wait for an answer that never comes.
    if (!reset_recently(stream)) return end(h2::kProtocolError, "a header block on a stream closed or skipped");
    spend_unpaid(decoded);
    return;
  }
  last_stream_ = stream;
  open_stream(stream, end_stream, std::move(fields), decoded);
}

void RelayConnection::open_stream(std::uint32_t stream, bool end_stream, HeaderList fields, std::size_t decoded) {
  if (streams_.size() >= shared_.bounds.max_streams) {
    return end(h2::kEnhanceYourCalm, "more streams than the limit");
  }
  if (!well_formed_request(fields)) {
    spend_unpaid(decoded);
    if (ending_ || !spend_reset()) return;
    if (!end_stream) reset_while_open(stream);
    std::string reset;
    h2::append_rst_stream(reset, stream, h2::kProtocolError);
    return own_frames(std::move(reset));
  }
  const auto path = field(fields, ":path");
  const bool tokened = shared_.tokened_path && shared_.tokened_path(path);
  // gRPC would end the whole connection for a "-bin" value that is not
  // base64, every call on it with it: such a call is answered here, and
  // never counts as admitted.
  const auto metadata = metadata_of(fields);
  if (!metadata) {
    spend_unpaid(decoded);
    if (!ending_) {
      refuse(stream, end_stream, Status(grpc::StatusCode::INVALID_ARGUMENT, "request metadata that is not base64"));
    }
    return;
  }
  // Only a call the member admits pays for its own header block.
  if (tokened && shared_.admit) {
    if (auto refusal = shared_.admit(*metadata)) {
      spend_unpaid(decoded);
      if (!ending_) refuse(stream, end_stream, *refusal);
      return;
    }
  }
  if (tokened && !may_admit()) {
    spend_unpaid(decoded);
    if (!ending_) {
      refuse(stream, end_stream, Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "calls reset too fast over all connections"));
    }
    return;
  }
  if (!tokened && !spend_unpaid(decoded)) {
    if (!ending_) refuse(stream, end_stream, Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kTooFast));
    return;
  }
  if (tokened) fields.emplace_back(std::string(kConnectionHeader), std::to_string(id_) + " " + peer_);
  if (header_list_size(fields) > grpc_header_list_) {
    return refuse(stream, end_stream,
                  Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                         "header list larger than the server accepts (" + std::to_string(grpc_header_list_) +
                             " bytes)"));
  }
  const bool long_lived = !tokened && shared_.long_lived_path && shared_.long_lived_path(path);
  if (tokened) {
    authenticated_ = true;
    ++admitted_calls_;
    streams_.emplace(stream, Stream{Kind::kTokened, end_stream, false, 0, false, {}, std::nullopt});
  } else {
    const auto& bounds = shared_.bounds;
    const auto now = RelayClock::now();
    const auto active_since = untokened_activity(now);
    if (untokened_here_ >= bounds.untokened_per_connection) {
      return refuse(stream, end_stream, Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kNoPlace));
    }
    const auto grace = end_stream ? std::optional(bounds.untokened_grace) : std::nullopt;
    if (long_lived ? !take_place(shared_.long_lived_open, bounds.long_lived_overall)
                   : !shared_.short_calls.take(bounds.untokened_overall, now, grace)) {
      if (long_lived || end_stream) {
        return refuse(stream, end_stream, Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kNoPlace));
      }
      ++untokened_here_;
      waiting_.emplace(stream, Waiting{std::move(fields), {}, 0, now, false});
      return;
    }
    ++untokened_here_;
    if (long_lived) ++long_lived_here_;
    Stream opened{Kind::kUntokened, end_stream, false, 0, long_lived, now, std::nullopt};
    if (!long_lived && !end_stream) opened.arriving = shared_.short_calls.arriving(active_since);
    streams_.emplace(stream, std::move(opened));
  }
  // Calls of this connection waiting for a place are older: gRPC would never
  // take one of them after this one.
  if (!refuse_waiting()) return;
  pass_block(stream, end_stream, fields);
}

void RelayConnection::pass_block(std::uint32_t stream, bool end_stream, const HeaderList& fields) {
  call_passed_ = true;
  const auto block = literal_block(fields);
  std::string_view rest = block;
  std::uint8_t type = h2::kHeaders;
  std::uint8_t flags = end_stream ? h2::kEndStream : 0;
  do {
    const auto part = rest.substr(0, h2::kDefaultFrameSize);
    rest.remove_prefix(part.size());
    h2::append_frame(to_grpc_.raw(), type, flags | (rest.empty() ? h2::kEndHeaders : 0), stream, part);
    type = h2::kContinuation;
    flags = 0;
  } while (!rest.empty());
}

void RelayConnection::refuse(std::uint32_t stream, bool client_ended, const Status& status) {
  if (!spend_reset()) return;
  OwnFrame frame{stream, trailers_only_block(status), {}, {}, {}};
  // A request still coming is not wanted: the client may stop sending it.
  if (!client_ended) {
    h2::append_rst_stream(frame.raw, stream, h2::kNoError);
    reset_while_open(stream);
  }
  own_frame(std::move(frame));
}

void RelayConnection::reset_both_ways(std::uint32_t stream) {
  if (!spend_reset()) return;
  reset_while_open(stream);
  h2::append_rst_stream(to_grpc_.raw(), stream, kCancel);
  close_stream(stream);
  std::string reset;
  h2::append_rst_stream(reset, stream, h2::kEnhanceYourCalm);
  own_frames(std::move(reset));
}

bool RelayConnection::spend_reset() {
  const auto& bounds = shared_.bounds;
  if (resets_.spend(1, bounds.resets_burst, bounds.resets_per_second)) return true;
  end(h2::kEnhanceYourCalm, "streams reset or refused too fast");
  return false;
}

SharedBudget::Terms RelayConnection::admitted_reset_terms() const {
  const auto& bounds = shared_.bounds;
  return {bounds.admitted_resets_burst, bounds.admitted_resets_per_second, bounds.admitted_resets_own,
          bounds.admitted_resets_own_at_open};
}

void RelayConnection::spend_admitted_reset() {
  spent_admitted_resets_ = true;
  shared_.admitted_resets.spend(id_, opened_, admitted_reset_terms());
}

bool RelayConnection::may_admit() {
  return !spent_admitted_resets_ || shared_.admitted_resets.allows(id_, opened_, admitted_reset_terms());
}

void RelayConnection::reset_while_open(std::uint32_t stream) {
  if (reset_recently_.size() == kRecentResets) reset_recently_.pop_front();
  reset_recently_.push_back(stream);
}

bool RelayConnection::reset_recently(std::uint32_t stream) const {
  return std::find(reset_recently_.begin(), reset_recently_.end(), stream) != reset_recently_.end();
}

// ---- Stream state ----

void RelayConnection::client_ended(std::uint32_t stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  it->second.client_done = true;
  // Its request is whole: the place is the call's until it ends (a call
  // whose place was taken meanwhile is reset at the next tick).
  if (auto& arriving = it->second.arriving; arriving && shared_.short_calls.arrived(*arriving)) arriving.reset();
  if (it->second.server_done) close_stream(stream);
}

void RelayConnection::server_ended(std::uint32_t stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  it->second.server_done = true;
  if (it->second.client_done) close_stream(stream);
}

void RelayConnection::close_stream(std::uint32_t stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  if (it->second.kind == Kind::kUntokened) {
    one_untokened_less();
    if (it->second.long_lived) --long_lived_here_;
    release_place(it->second);
  }
  streams_.erase(it);
  if (streams_.empty()) idle_since_ = RelayClock::now();
}

void RelayConnection::waiting_data(const h2::FrameHeader& header, std::string_view payload) {
  auto it = waiting_.find(header.stream);
  if (it == waiting_.end()) return;
  auto& waiting = it->second;
  h2::append_frame(waiting.data, h2::kData, header.flags, header.stream, payload);
  waiting.body += payload.size();
  if (!(header.flags & h2::kEndStream)) return;
  waiting.whole = true;
  answer_check(header.stream);
  admit_waiting(RelayClock::now());
}

void RelayConnection::admit_waiting(RelayClock::time_point now) {
  // gRPC ignores a stream numbered below one it has: the first in line goes
  // first, and the others wait behind it.
  while (!waiting_.empty()) {
    auto it = waiting_.begin();
    if (!it->second.whole) return;
    // The request is whole: it may take the place of one still arriving.
    // When every such call is still young, it waits for the next tick: the
    // places of calls whose requests never come free up within the grace.
    const auto& bounds = shared_.bounds;
    if (!shared_.short_calls.take(bounds.untokened_overall, now, bounds.untokened_grace)) return;
    const auto stream = it->first;
    auto call = std::move(it->second);
    waiting_.erase(it);
    streams_.emplace(stream, Stream{Kind::kUntokened, true, false, call.body, false, now, std::nullopt});
    pass_block(stream, false, call.fields);
    to_grpc_.append(call.data);
  }
}

bool RelayConnection::refuse_waiting() {
  while (!waiting_.empty() && !ending_) {
    const auto stream = waiting_.begin()->first;
    const bool whole = waiting_.begin()->second.whole;
    drop_waiting(stream);
    refuse(stream, whole, Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kNoPlace));
  }
  return !ending_;
}

bool RelayConnection::drop_waiting(std::uint32_t stream) {
  auto it = waiting_.find(stream);
  if (it == waiting_.end()) return false;
  window_credit_ += it->second.body;
  waiting_.erase(it);
  one_untokened_less();
  return true;
}

bool RelayConnection::answer_check(std::uint32_t stream) {
  auto it = waiting_.find(stream);
  if (it == waiting_.end() || !shared_.health_status) return false;
  // Its body takes window of the connection and of its stream, and gRPC
  // is kept from the connection's part later.
  if (client_window_ < static_cast<std::int64_t>(kCheckAnswerBytes) || owed_ + kCheckAnswerBytes > kMostOwed ||
      client_stream_window_ < kCheckAnswerBytes) {
    return false;
  }
  const auto& call = it->second;
  if (!call.whole || field(call.fields, ":path") != kCheckPath || field(call.fields, ":method") != "POST" ||
      !field(call.fields, "content-type").starts_with("application/grpc")) {
    return false;
  }
  const auto body = unpadded_body(call.data);
  if (!body) return false;
  const auto service = checked_service(*body);
  if (!service) return false;
  const auto status = shared_.health_status(*service);
  if (!status) return false;
  drop_waiting(stream);
  // Written before any frame of gRPC's that comes after this one.
  client_window_ -= kCheckAnswerBytes;
  owed_ += kCheckAnswerBytes;
  own_frame(OwnFrame{stream, trailers_block(Status(grpc::StatusCode::OK, "")), {}, response_head_block(),
                     check_answer(*status)});
  return true;
}

RelayClock::time_point RelayConnection::untokened_activity(RelayClock::time_point now) {
  if (untokened_here_ == 0 && now - untokened_quiet_since_ >= shared_.bounds.untokened_grace) {
    untokened_since_ = now;
  }
  return untokened_since_;
}

void RelayConnection::one_untokened_less() {
  if (--untokened_here_ == 0) untokened_quiet_since_ = RelayClock::now();
}

void RelayConnection::reset_waiting(std::uint32_t stream) {
  if (!spend_reset()) return;
  drop_waiting(stream);
  reset_while_open(stream);
  std::string reset;
  h2::append_rst_stream(reset, stream, h2::kEnhanceYourCalm);
  own_frames(std::move(reset));
}

void RelayConnection::release_place(Stream& stream) {
  if (stream.kind != Kind::kUntokened) return;
  if (stream.long_lived) {
    --shared_.long_lived_open;
    return;
  }
  // A call whose place a newer call took has none to give back.
  if (stream.arriving && !shared_.short_calls.arrived(*std::exchange(stream.arriving, std::nullopt))) return;
  shared_.short_calls.give_back();
}

// ---- gRPC's bytes ----

void RelayConnection::from_grpc(std::string_view bytes) {
  // Bytes after a DATA frame that waits for the client's window wait too,
  // in their order.
  if (grpc_held_.empty()) return pass_grpc(bytes);
  grpc_held_.append(bytes);
}

void RelayConnection::release_grpc() {
  if (!data_rest_ || ending_) return;
  const auto held = std::exchange(grpc_held_, {});
  pass_grpc(held);
}

void RelayConnection::pass_grpc(std::string_view bytes) {
  while (!ending_) {
    if (data_rest_ && grpc_left_ == 0 && !begin_data_part()) {
      grpc_held_.assign(bytes);
      return;
    }
    if (bytes.empty()) return;
    if (grpc_left_ == 0) {
      const auto take = std::min(bytes.size(), h2::kFrameHeader - grpc_header_.size());
      grpc_header_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (grpc_header_.size() < h2::kFrameHeader) return;
      grpc_frame_ = h2::parse_header(reinterpret_cast<const unsigned char*>(grpc_header_.data()));
      // A DATA frame goes out as far as the client's window takes it.
      if (grpc_frame_.type == h2::kData && grpc_frame_.length > 0) {
        grpc_header_.clear();
        data_rest_ = grpc_frame_.length;
        data_flags_ = grpc_frame_.flags;
        continue;
      }
      to_client_.append(std::exchange(grpc_header_, {}));
      grpc_left_ = grpc_frame_.length;
      // Inside a header block nothing else may come between its frames.
      if (grpc_frame_.type == h2::kHeaders || grpc_frame_.type == h2::kContinuation) {
        grpc_in_block_ = !(grpc_frame_.flags & h2::kEndHeaders);
      }
      if (grpc_frame_.type == h2::kHeaders) {
        // gRPC's encoder opens its first block after a lowered table with
        // the update itself.
        lowered_table_.reset();
        grpc_block_head_.clear();
      }
      if (grpc_left_ == 0) grpc_frame_ends();
      continue;
    }
    const auto take = std::min(bytes.size(), grpc_left_);
    const auto part = bytes.substr(0, take);
    to_client_.append(part);
    if (grpc_frame_.type == h2::kSettings && grpc_settings_.size() < 1024) grpc_settings_.append(part);
    if (grpc_frame_.type == h2::kHeaders && grpc_block_head_.size() < 16) {
      grpc_block_head_.append(part.substr(0, 16 - grpc_block_head_.size()));
    }
    grpc_left_ -= take;
    bytes.remove_prefix(take);
    if (grpc_left_ == 0) grpc_frame_ends();
  }
}

bool RelayConnection::begin_data_part() {
  const auto rest = *data_rest_;
  auto part = rest;
  if (rest > client_window_) {
    // Padding is counted for the frame as a whole: a padded frame waits
    // whole (gRPC writes none).
    if ((data_flags_ & h2::kPadded) || client_window_ <= 0) return false;
    part = static_cast<std::uint32_t>(client_window_);
  }
  const bool last = part == rest;
  grpc_frame_.length = part;
  grpc_frame_.flags = last ? data_flags_ : static_cast<std::uint8_t>(data_flags_ & ~h2::kEndStream);
  h2::append_frame_header(to_client_.raw(), part, h2::kData, grpc_frame_.flags, grpc_frame_.stream);
  client_window_ -= part;
  grpc_left_ = part;
  data_rest_ = last ? std::nullopt : std::optional(rest - part);
  return true;
}

void RelayConnection::grpc_frame_ends() {
  const auto& frame = grpc_frame_;
  const bool end_stream = (frame.flags & h2::kEndStream) != 0;
  if ((frame.type == h2::kHeaders || frame.type == h2::kData) && end_stream) server_ended(frame.stream);
  if (frame.type == h2::kRstStream) {
    if (auto it = streams_.find(frame.stream); it != streams_.end() && !it->second.client_done) {
      reset_while_open(frame.stream);
    }
    close_stream(frame.stream);
  }
  if (frame.type == h2::kHeaders) {
    // gRPC writes no padding or priority: its block starts at once.
    if (auto size = leading_size_update(grpc_block_head_)) client_table_ = *size;
  }
  if (frame.type == h2::kPing && !(frame.flags & h2::kAck)) ++grpc_pings_unacked_;
  if (frame.type == h2::kSettings) grpc_settings_ends();
  if (at_boundary() && !own_.empty()) flush_own();
}

void RelayConnection::grpc_settings_ends() {
  const auto settings = std::exchange(grpc_settings_, {});
  if (grpc_frame_.flags & h2::kAck) {
    if (settings_unacked_.empty()) return;
    const auto table = settings_unacked_.front();
    settings_unacked_.erase(settings_unacked_.begin());
    // The client's decoder now wants the next header block to open with a
    // size update (RFC 7541, section 4.2).
    if (table && *table < client_table_) lowered_table_ = *table;
    return;
  }
  ++grpc_settings_unacked_;
  const auto* p = reinterpret_cast<const unsigned char*>(settings.data());
  for (std::size_t at = 0; at + 6 <= settings.size(); at += 6) {
    const std::uint16_t id = static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
    const auto value = h2::read_u32(p + at + 2);
    // A larger table the client may use at once.
    if (id == h2::kSettingsHeaderTableSize && value > 4096) decoder_.set_table_limit(value);
    if (id == h2::kSettingsMaxHeaderListSize) grpc_header_list_ = std::min<std::size_t>(value, shared_.bounds.header_list);
    if (id == h2::kSettingsMaxFrameSize && value >= h2::kDefaultFrameSize && value <= h2::kLargestFrameSize) {
      max_frame_ = value;
    }
  }
}

}  // namespace selvane::rpc::port
