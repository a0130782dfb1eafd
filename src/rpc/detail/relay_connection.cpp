/*
 * Stands between one client's HTTP/2 connection and gRPC, parsing both byte streams frame by frame
 * without doing any I/O. from_client checks the preface, forwards DATA of open streams as it
 * arrives, and collects every other known frame whole for control_frame. A header block goes
 * through the HPACK decoder to open_stream, which judges the call and re-encodes its fields for
 * gRPC, or answers it here. from_grpc copies gRPC's bytes straight to the client while tracking
 * frame boundaries, stream ends and the header table size. The relay's own frames wait in own_
 * until gRPC's output sits at a frame boundary, so they never split one of gRPC's frames.
 */
#include "rpc/detail/relay_connection.h"

#include <algorithm>
#include <utility>

namespace selvane::rpc::detail {
namespace {

// Frames other than DATA are taken in whole before they are judged; none
// of them has a reason to be larger (a header block is bounded anyway).
constexpr std::size_t kLargestControlFrame = 64 * 1024;
// A header block split over more frames than this is a flood, not a block.
constexpr std::size_t kMostBlockFrames = 64;
// What either outbox may hold before reading stops on the side that fills it.
constexpr std::size_t kOutboxHigh = 64 * 1024;

// Returns the first match only; an absent field and an empty one both give an empty view.
std::string_view field(const HeaderList& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return {};
}

// The call's metadata as a handler would see it; nothing when a "-bin"
// value is not base64 (gRPC ends such a connection itself).
std::optional<Metadata> metadata_of(const HeaderList& fields) {
  Metadata metadata;
  for (const auto& [key, value] : fields) {
    // Pseudo-headers and the relay's connection header are not call metadata, so they are skipped.
    if (key.empty() || key.front() == ':' || key == kConnectionHeader) continue;
    if (!key.ends_with("-bin")) {
      metadata.add(key, value);
      continue;
    }
    // gRPC peers that both allow it send "-bin" values as they are, after
    // a zero byte (gRPC's true-binary metadata); others send base64.
    auto bytes = !value.empty() && value.front() == '\0' ? std::optional(value.substr(1)) : decode_base64(value);
    if (!bytes) return std::nullopt;
    metadata.add(key, std::move(*bytes));
  }
  return metadata;
}

// Reserves one slot in the count shared by all connections, only while it is below
// untokened_overall. A failed exchange reloads open and tests again, so racing connections cannot
// push it past the bound. With a bound of 64 and 63 open, one racer gets the 64th slot and the
// other sees 64 and returns false.
bool take_untokened(RelayShared& shared) {
  auto open = shared.untokened_open.load();
  do {
    if (open >= shared.bounds.untokened_overall) return false;
  } while (!shared.untokened_open.compare_exchange_weak(open, open + 1));
  return true;
}

}  // namespace

// n is how many bytes of pending() the worker wrote. Once all are written the buffer is emptied
// outright; otherwise the written prefix is kept until it passes kOutboxHigh.
void Outbox::consume(std::size_t n) {
  sent_ += n;
  if (sent_ == bytes_.size()) {
    bytes_.clear();
    sent_ = 0;
    // A burst leaves no large buffer behind on a quiet connection.
    if (bytes_.capacity() > kOutboxHigh) bytes_.shrink_to_fit();
  } else if (sent_ > kOutboxHigh) {
    // Dropping the written prefix only past kOutboxHigh keeps erases rare. For example, 70000
    // written of 100000 leaves 30000 bytes, now at offset 0.
    bytes_.erase(0, sent_);
    sent_ = 0;
  }
}

// The reset budget starts full, and the decoder is bounded by the header-list size from the shared
// bounds.
RelayConnection::RelayConnection(RelayShared& shared, std::uint64_t id, std::string peer,
                                 RelayClock::time_point opened)
    : shared_(shared),
      id_(id),
      peer_(std::move(peer)),
      opened_(opened),
      idle_since_(opened),
      decoder_(shared.bounds.header_list),
      resets_left_(shared.bounds.resets_burst),
      resets_at_(opened) {}

// Gives back the overall slots held by untokened streams still open when the connection goes.
// close_stream already returned the slots of the ones it closed.
RelayConnection::~RelayConnection() { shared_.untokened_open -= untokened_here_; }

bool RelayConnection::wants_client_bytes() const {
  // Client bytes can fill both outboxes: forwarded frames go to gRPC, and refusals and window
  // updates go to the client. So reading stops when either is full.
  return !ending_ && to_client_.size() < kOutboxHigh && to_grpc_.size() < kOutboxHigh;
}

bool RelayConnection::wants_grpc_bytes() const { return !ending_ && to_client_.size() < kOutboxHigh; }

// Only the first reason is kept, and ending_ is set even when no GOAWAY can be queued. The client
// then just gets what is already in its outbox.
void RelayConnection::end(std::uint32_t code, const char* why) {
  if (ending_) return;
  ending_ = why;
  // Mid-frame of gRPC's output nothing more can go out whole; a GOAWAY
  // before gRPC's settings would not be read as one.
  if (!at_boundary() || !grpc_spoke_) return;
  // Pending frames of the relay's own go out before the GOAWAY, keeping their order.
  to_client_.append(std::exchange(own_, {}));
  std::string goaway;
  h2::append_goaway(goaway, last_stream_, code);
  to_client_.append(goaway);
}

void RelayConnection::grpc_closed() {
  if (!ending_) ending_ = "closed by the server";
}

// The handshake and first-call deadlines count from the opening; the idle one counts from when the
// last stream closed, and applies only while no stream is open.
void RelayConnection::tick(RelayClock::time_point now) {
  const auto& bounds = shared_.bounds;
  if (!settings_seen_ && now - opened_ >= bounds.handshake) {
    return end(h2::kNoError, "no HTTP/2 preface and settings in time");
  }
  if (!authenticated_ && now - opened_ >= bounds.first_call) {
    return end(h2::kNoError, "no authenticated call in time");
  }
  if (streams_.empty() && now - idle_since_ >= bounds.idle) return end(h2::kNoError, "idle");
}

void RelayConnection::own_frames(std::string frames) {
  // Held in own_ while gRPC's output is mid-frame or mid-block; grpc_frame_ends moves it out at
  // the next boundary.
  own_.append(frames);
  if (at_boundary()) to_client_.append(std::exchange(own_, {}));
}

// ---- The client's bytes ----

void RelayConnection::from_client(std::string_view bytes) {
  while (!bytes.empty() && !ending_) {
    // The preface may arrive split over several calls: with 10 bytes already matched, the next
    // bytes are compared from offset 10 onward.
    if (preface_seen_ < h2::kPreface.size()) {
      const auto take = std::min(bytes.size(), h2::kPreface.size() - preface_seen_);
      if (bytes.substr(0, take) != h2::kPreface.substr(preface_seen_, take)) {
        return end(h2::kProtocolError, "not HTTP/2");
      }
      // Matched preface bytes go on to gRPC at once; gRPC sees its own handshake.
      to_grpc_.append(bytes.substr(0, take));
      preface_seen_ += take;
      bytes.remove_prefix(take);
      continue;
    }
    if (client_mode_ == Mode::kHeader) {
      // A frame header may also be split across calls, so it is gathered in client_header_ until
      // it is whole.
      const auto take = std::min(bytes.size(), h2::kFrameHeader - client_header_.size());
      client_header_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (client_header_.size() < h2::kFrameHeader) return;
      client_frame_ = h2::parse_header(reinterpret_cast<const unsigned char*>(client_header_.data()));
      client_left_ = client_frame_.length;
      // client_frame_begins reads client_header_ when it forwards a DATA frame, so the header is
      // cleared only after it.
      client_frame_begins(client_frame_);
      client_header_.clear();
      // A zero-length frame has no payload bytes that would end it, so it is ended here, unless it
      // already ended the connection.
      if (client_left_ == 0 && !ending_) client_frame_ends();
      continue;
    }
    const auto take = std::min(bytes.size(), client_left_);
    const auto part = bytes.substr(0, take);
    if (client_mode_ == Mode::kForward) to_grpc_.append(part);
    if (client_mode_ == Mode::kCollect) client_payload_.append(part);
    // Only dropped DATA takes flow-control window. Unknown frame types are dropped without credit.
    if (client_mode_ == Mode::kDrop && dropping_data_) window_credit_ += take;
    client_left_ -= take;
    bytes.remove_prefix(take);
    if (client_left_ == 0) client_frame_ends();
  }
  // For example, 16384 bytes dropped from refused streams in this call become one WINDOW_UPDATE of
  // 16384 on stream 0. Stream windows need none, as those streams are gone.
  if (window_credit_ > 0 && !ending_) {
    // The connection's window is gRPC's; what gRPC never saw, the relay
    // gives back itself.
    std::string update;
    h2::append_window_update(update, 0, static_cast<std::uint32_t>(std::exchange(window_credit_, 0)));
    own_frames(std::move(update));
  }
}

void RelayConnection::client_frame_begins(const h2::FrameHeader& header) {
  // A non-zero block_stream_ means a header block has begun and only its CONTINUATION frames may
  // follow.
  if (block_stream_ != 0 && header.type != h2::kContinuation) {
    return end(h2::kProtocolError, "a frame inside a header block");
  }
  if (!settings_seen_ && header.type != h2::kSettings) {
    return end(h2::kProtocolError, "no settings after the preface");
  }
  if (header.type == h2::kData) {
    auto it = streams_.find(header.stream);
    if (it != streams_.end() && !it->second.client_done) {
      // The DATA header goes out now and its payload follows piece by piece as it arrives, never
      // held whole.
      client_mode_ = Mode::kForward;
      to_grpc_.append(client_header_);
      // END_STREAM is acted on at the frame's start: the client's half ends even before the
      // payload is through.
      if (header.flags & h2::kEndStream) client_ended(header.stream);
      return;
    }
    // A refused or finished stream: its bytes are never kept, and the
    // window they took is given back as they arrive.
    client_mode_ = Mode::kDrop;
    dropping_data_ = true;
    return;
  }
  // Types up to CONTINUATION are the ones HTTP/2 defines. Frames of any other type are skipped
  // unread and unforwarded.
  const bool known = header.type <= h2::kContinuation;
  if (!known) {
    client_mode_ = Mode::kDrop;
    dropping_data_ = false;
    return;
  }
  // Control frames are held whole before they are judged, so their size is bounded before any byte
  // is kept.
  if (header.length > kLargestControlFrame) return end(h2::kFrameSizeError, "a frame too large");
  client_mode_ = Mode::kCollect;
  client_payload_.clear();
}

void RelayConnection::client_frame_ends() {
  // The mode goes back to reading a header for the next frame; only collected frames are judged.
  const auto mode = std::exchange(client_mode_, Mode::kHeader);
  if (mode != Mode::kCollect) return;
  const auto payload = std::exchange(client_payload_, {});
  control_frame(client_frame_, payload);
}

void RelayConnection::forward_frame(const h2::FrameHeader& header, std::string_view payload) {
  // Writes the frame anew from its parsed header and the whole collected payload.
  h2::append_frame(to_grpc_.raw(), header.type, header.flags, header.stream, payload);
}

void RelayConnection::control_frame(const h2::FrameHeader& header, std::string_view payload) {
  switch (header.type) {
    case h2::kHeaders: return headers_frame(header, payload);
    case h2::kContinuation: return continuation_frame(header, payload);
    case h2::kSettings:
      // A SETTINGS acknowledgement is not the client's own settings and does not meet the
      // handshake deadline.
      if (!(header.flags & h2::kAck)) settings_seen_ = true;
      return forward_frame(header, payload);
    case h2::kPing:
    case h2::kGoaway: return forward_frame(header, payload);
    case h2::kWindowUpdate:
      // gRPC never heard of refused streams, so window updates for them are not passed on.
      if (header.stream == 0 || streams_.contains(header.stream)) forward_frame(header, payload);
      return;
    case h2::kRstStream:
      // Every RST_STREAM spends from the reset budget, even one for a stream gRPC does not have.
      if (!spend_reset()) return;
      if (streams_.contains(header.stream)) {
        forward_frame(header, payload);
        close_stream(header.stream);
      }
      return;
    case h2::kPushPromise: return end(h2::kProtocolError, "a push promise from a client");
    default: return;  // PRIORITY: gRPC ignores it as well
  }
}

void RelayConnection::headers_frame(const h2::FrameHeader& header, std::string_view payload) {
  // Client-opened streams have odd numbers; 0 is the connection itself.
  if (header.stream == 0 || header.stream % 2 == 0) return end(h2::kProtocolError, "a header block on a wrong stream");
  std::size_t at = 0, pad = 0;
  if (header.flags & h2::kPadded) {
    if (payload.empty()) return end(h2::kProtocolError, "a malformed header frame");
    // With PADDED the first byte is the pad length; with PRIORITY five more bytes precede the
    // fragment. For a 20-byte payload with both flags and pad 3, at is 6 and the fragment is 11
    // bytes.
    pad = static_cast<unsigned char>(payload[0]);
    at = 1;
  }
  if (header.flags & h2::kPriorityFlag) at += 5;
  if (at + pad > payload.size()) return end(h2::kProtocolError, "a malformed header frame");
  block_stream_ = header.stream;
  block_end_stream_ = (header.flags & h2::kEndStream) != 0;
  block_frames_ = 1;
  // A block ending in this frame is decoded at once; otherwise the decoder waits for CONTINUATION.
  block_fragment(payload.substr(at, payload.size() - at - pad), (header.flags & h2::kEndHeaders) != 0);
}

void RelayConnection::continuation_frame(const h2::FrameHeader& header, std::string_view payload) {
  if (block_stream_ == 0 || header.stream != block_stream_) {
    return end(h2::kProtocolError, "a continuation outside a header block");
  }
  // The 65th frame of one block ends the connection.
  if (++block_frames_ > kMostBlockFrames) return end(h2::kEnhanceYourCalm, "a header block in too many frames");
  block_fragment(payload, (header.flags & h2::kEndHeaders) != 0);
}

void RelayConnection::block_fragment(std::string_view fragment, bool last) {
  // The decoder gathers fragments across frames and answers kMore until the last one.
  switch (decoder_.feed(fragment, last)) {
    case HeaderDecoder::Outcome::kMore: return;
    case HeaderDecoder::Outcome::kCompressionError: return end(h2::kCompressionError, "a corrupt header block");
    case HeaderDecoder::Outcome::kTooLarge: return end(h2::kEnhanceYourCalm, "a header block too large");
    case HeaderDecoder::Outcome::kDone: break;
  }
  // block_stream_ is cleared before header_block runs, so the next frame is no longer taken as
  // part of this block.
  const auto stream = std::exchange(block_stream_, 0);
  header_block(stream, block_end_stream_, decoder_.take());
}

void RelayConnection::header_block(std::uint32_t stream, bool end_stream, HeaderList fields) {
  // Fields that only the relay may set.
  std::erase_if(fields, [](const auto& f) { return f.first == kConnectionHeader; });
  auto it = streams_.find(stream);
  if (it != streams_.end()) {
    // Trailers of a call gRPC has.
    pass_block(stream, end_stream, fields);
    if (end_stream) client_ended(stream);
    return;
  }
  // A stream refused or finished earlier: dropped.
  if (stream <= last_stream_) return;
  // last_stream_ is the highest stream opened or refused, so any lower number is known old. It is
  // also the last stream named in the GOAWAY.
  last_stream_ = stream;
  open_stream(stream, end_stream, std::move(fields));
}

void RelayConnection::open_stream(std::uint32_t stream, bool end_stream, HeaderList fields) {
  // The limit counts every stream in streams_, tokened or not.
  if (streams_.size() >= shared_.bounds.max_streams) {
    return end(h2::kEnhanceYourCalm, "more streams than the limit");
  }
  const auto path = field(fields, ":path");
  // Without a tokened_path nothing counts as tokened, and every call takes the untokened budget.
  const bool tokened = shared_.tokened_path && shared_.tokened_path(path);
  if (tokened) {
    bool admitted = true;
    if (shared_.admit) {
      // A "-bin" value that is not base64 goes on unjudged: gRPC ends the
      // whole connection for it before any handler runs.
      auto metadata = metadata_of(fields);
      admitted = metadata.has_value();
      if (metadata) {
        if (auto refusal = shared_.admit(*metadata)) return refuse(stream, end_stream, *refusal);
      }
    }
    // authenticated_ stays set once any tokened call is let through with metadata that decoded.
    // Without an admit function, every tokened call counts.
    authenticated_ = authenticated_ || admitted;
    // Added after the client's own copies were removed in header_block. The value is the
    // connection's number, a space, then the peer string.
    fields.emplace_back(std::string(kConnectionHeader), std::to_string(id_) + " " + peer_);
  } else {
    // The per-connection cap is checked first, so no overall slot is taken when this connection is
    // already full.
    if (untokened_here_ >= shared_.bounds.untokened_per_connection || !take_untokened(shared_)) {
      return refuse(stream, end_stream,
                    Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many calls without a token in progress"));
    }
    ++untokened_here_;
  }
  // A stream opened with END_STREAM starts with the client's half already done.
  streams_.emplace(stream, Stream{tokened ? Kind::kTokened : Kind::kUntokened, end_stream, false});
  pass_block(stream, end_stream, fields);
}

void RelayConnection::pass_block(std::uint32_t stream, bool end_stream, const HeaderList& fields) {
  // Fields are encoded with the relay's own HPACK table toward gRPC. The client's encoding cannot
  // be passed on, since the relay's decoder and gRPC's would keep different tables.
  auto block = encoder_.encode(fields);
  if (!block) return end(h2::kCompressionError, "a header block that cannot be passed on");
  std::string_view rest = *block;
  std::uint8_t type = h2::kHeaders;
  std::uint8_t flags = end_stream ? h2::kEndStream : 0;
  do {
    // The first piece goes as HEADERS and the rest as CONTINUATION, with END_HEADERS only on the
    // last. If the size were 16384, a 40000-byte block would go as 16384, 16384 and 7232 bytes.
    const auto part = rest.substr(0, h2::kDefaultFrameSize);
    rest.remove_prefix(part.size());
    h2::append_frame(to_grpc_.raw(), type, flags | (rest.empty() ? h2::kEndHeaders : 0), stream, part);
    type = h2::kContinuation;
    flags = 0;
  } while (!rest.empty());
}

// A refused stream never reaches gRPC or streams_, so its later DATA is dropped with window
// credit, and later blocks on it fall under last_stream_.
void RelayConnection::refuse(std::uint32_t stream, bool client_ended, const Status& status) {
  if (!spend_reset()) return;
  std::string frames;
  h2::append_frame(frames, h2::kHeaders, h2::kEndStream | h2::kEndHeaders, stream, trailers_only_block(status));
  // A request still coming is not wanted: the client may stop sending it.
  if (!client_ended) h2::append_rst_stream(frames, stream, h2::kNoError);
  own_frames(std::move(frames));
}

// A token bucket refilled by time since the last spend and capped at the burst. With a rate of 100
// per second, 0.5 left and 0.02 seconds elapsed, it becomes 2.5, then 1.5 after this spend. Below
// zero, the connection ends.
bool RelayConnection::spend_reset() {
  const auto now = RelayClock::now();
  const std::chrono::duration<double> elapsed = now - resets_at_;
  resets_at_ = now;
  const auto& bounds = shared_.bounds;
  resets_left_ = std::min(bounds.resets_burst, resets_left_ + elapsed.count() * bounds.resets_per_second) - 1;
  if (resets_left_ >= 0) return true;
  end(h2::kEnhanceYourCalm, "streams reset or refused too fast");
  return false;
}

// ---- Stream state ----

void RelayConnection::client_ended(std::uint32_t stream) {
  // A stream closes only when both halves are done, whichever ends last.
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  it->second.client_done = true;
  if (it->second.server_done) close_stream(stream);
}

void RelayConnection::server_ended(std::uint32_t stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  it->second.server_done = true;
  if (it->second.client_done) close_stream(stream);
}

// Untokened streams give back both their local and their overall slot. The idle clock restarts
// when the last stream closes.
void RelayConnection::close_stream(std::uint32_t stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  if (it->second.kind == Kind::kUntokened) {
    --untokened_here_;
    --shared_.untokened_open;
  }
  streams_.erase(it);
  if (streams_.empty()) idle_since_ = RelayClock::now();
}

// ---- gRPC's bytes ----

void RelayConnection::from_grpc(std::string_view bytes) {
  // Any byte from gRPC means its settings have started, which end() needs before it sends a
  // GOAWAY.
  grpc_spoke_ = grpc_spoke_ || !bytes.empty();
  while (!bytes.empty() && !ending_) {
    // A grpc_left_ of 0 means the next bytes belong to a frame header. Every byte is copied to the
    // client; the relay only watches.
    if (grpc_left_ == 0) {
      const auto take = std::min(bytes.size(), h2::kFrameHeader - grpc_header_.size());
      grpc_header_.append(bytes.substr(0, take));
      to_client_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (grpc_header_.size() < h2::kFrameHeader) return;
      grpc_frame_ = h2::parse_header(reinterpret_cast<const unsigned char*>(grpc_header_.data()));
      grpc_header_.clear();
      grpc_left_ = grpc_frame_.length;
      // Inside a header block nothing else may come between its frames.
      if (grpc_frame_.type == h2::kHeaders || grpc_frame_.type == h2::kContinuation) {
        // While gRPC's header block is open, at_boundary is false and the relay's own frames wait.
        grpc_in_block_ = !(grpc_frame_.flags & h2::kEndHeaders);
      }
      if (grpc_left_ == 0) grpc_frame_ends();
      continue;
    }
    const auto take = std::min(bytes.size(), grpc_left_);
    const auto part = bytes.substr(0, take);
    to_client_.append(part);
    // Only the first 1024 bytes of a SETTINGS payload are kept for reading the table size.
    if (grpc_frame_.type == h2::kSettings && grpc_settings_.size() < 1024) grpc_settings_.append(part);
    grpc_left_ -= take;
    bytes.remove_prefix(take);
    if (grpc_left_ == 0) grpc_frame_ends();
  }
}

void RelayConnection::grpc_frame_ends() {
  const auto& frame = grpc_frame_;
  const bool end_stream = (frame.flags & h2::kEndStream) != 0;
  if ((frame.type == h2::kHeaders || frame.type == h2::kData) && end_stream) server_ended(frame.stream);
  if (frame.type == h2::kRstStream) close_stream(frame.stream);
  if (frame.type == h2::kSettings && !(frame.flags & h2::kAck)) {
    const auto settings = std::exchange(grpc_settings_, {});
    const auto* p = reinterpret_cast<const unsigned char*>(settings.data());
    // Each setting is six bytes: a 16-bit identifier and a 32-bit value, both big-endian.
    for (std::size_t at = 0; at + 6 <= settings.size(); at += 6) {
      const std::uint16_t id = static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
      if (id != h2::kSettingsHeaderTableSize) continue;
      const auto size = h2::read_u32(p + at + 2);
      // A larger table the client may use at once; a smaller one only for
      // what the relay itself encodes.
      if (size > 4096) decoder_.set_table_limit(size);
      encoder_.set_table_limit(size);
    }
  }
  // The first moment gRPC's output sits on a frame boundary, held frames of the relay's own go
  // out.
  if (at_boundary() && !own_.empty()) to_client_.append(std::exchange(own_, {}));
}

}  // namespace selvane::rpc::detail
