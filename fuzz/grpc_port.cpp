// The bytes of a connection to the gRPC port, as the relay in front of
// gRPC takes them from a client that holds no token. A stand-in for gRPC
// acknowledges settings and answers each call that ends its request. The
// first input byte picks the size of the reads, the second whether gRPC
// speaks first or only halfway through; the rest follows the preface and
// the client's first SETTINGS.
// Properties: every header block that reaches gRPC decodes, holds a
// well-formed request list within gRPC's advertised size (or trailers
// without pseudo-header fields), and refers to no table; what reaches gRPC
// is never more than the client sent beyond the header budget; neither
// outbox holds more than its bound and a frame after a read; the client's
// first frame is the server's SETTINGS; frames to both sides are whole;
// the client never receives more DATA than its connection window, and
// gRPC is told of no more of that window than the client gave, and never
// of more than 1 KiB the relay's own answers (health Checks it answers
// when every place is held) took of it. A
// connection the relay lets go on has sent no frame over the maximum
// frame size, no DATA or WINDOW_UPDATE on an idle stream, no RST_STREAM on
// the connection or an even stream, no invalid setting, and no more frames
// and bytes than its budget (the client holds no token, so every frame is
// paid for).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/fuzz_check.h"
#include "rpc/port/frames.h"
#include "rpc/port/hpack.h"
#include "rpc/port/relay_connection.h"

using namespace selvane;
using namespace selvane::rpc::port;

namespace {

constexpr std::size_t kGrpcHeaderList = 8192;
// The outbox bound, a control frame, and a header block passed on.
constexpr std::size_t kMostQueued = 64 * 1024 + 64 * 1024 + 80 * 1024;

struct Frame {
  h2::FrameHeader header;
  std::string payload;
};

std::vector<Frame> whole_frames(std::string& bytes) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= h2::kFrameHeader) {
    const auto header = h2::parse_header(reinterpret_cast<const unsigned char*>(bytes.data() + at));
    if (bytes.size() - at - h2::kFrameHeader < header.length) break;
    frames.push_back(Frame{header, bytes.substr(at + h2::kFrameHeader, header.length)});
    at += h2::kFrameHeader + header.length;
  }
  bytes.erase(0, at);
  return frames;
}

bool well_formed(const HeaderList& fields, bool trailers) {
  std::set<std::string> pseudo;
  bool regular = false;
  for (const auto& [name, value] : fields) {
    if (name.empty() || name[0] != ':') {
      regular = true;
      continue;
    }
    if (trailers || regular || !pseudo.insert(name).second) return false;
  }
  return trailers || pseudo.contains(":path");
}

std::string grpc_settings() {
  std::string payload;
  payload += static_cast<char>(0);
  payload += static_cast<char>(0x6);
  h2::append_u32(payload, kGrpcHeaderList);
  std::string frame;
  h2::append_frame(frame, h2::kSettings, 0, 0, payload);
  return frame;
}

// gRPC as the relay sees it: it decodes what it gets and answers, with a
// message as large as its view of the client's connection window takes.
class StandIn {
 public:
  explicit StandIn(RelayConnection& relay) : relay_(relay), decoder_(1 << 20) {}

  // gRPC's first frame is its SETTINGS; it reads nothing before.
  void speak() {
    relay_.from_grpc(grpc_settings());
    spoke_ = true;
    take({});
  }
  bool spoke() const { return spoke_; }
  // The connection window the client gave, as gRPC was told of it.
  std::uint64_t window_given() const { return window_given_; }
  bool opened(std::uint32_t stream) const { return opened_.contains(stream); }
  std::uint64_t data_sent() const { return static_cast<std::uint64_t>(data_sent_); }

  void take(std::string_view bytes) {
    in_.append(bytes);
    if (!spoke_) return;
    if (!preface_done_) {
      if (in_.size() < h2::kPreface.size()) return;
      FUZZ_CHECK(std::string_view(in_).substr(0, h2::kPreface.size()) == h2::kPreface);
      in_.erase(0, h2::kPreface.size());
      preface_done_ = true;
    }
    for (auto& frame : whole_frames(in_)) handle(frame);
  }

 private:
  void handle(const Frame& frame) {
    const auto& h = frame.header;
    FUZZ_CHECK(block_.empty() || h.type == h2::kContinuation);
    if (h.type == h2::kWindowUpdate && h.stream == 0 && frame.payload.size() == 4) {
      window_given_ += h2::read_u32(reinterpret_cast<const unsigned char*>(frame.payload.data())) & 0x7fffffffu;
    }
    if (h.type == h2::kSettings && !(h.flags & h2::kAck)) {
      std::string ack;
      h2::append_frame(ack, h2::kSettings, h2::kAck, 0, {});
      relay_.from_grpc(ack);
    }
    FUZZ_CHECK(h.type != h2::kPing);
    if (h.type != h2::kHeaders && h.type != h2::kContinuation) return;
    if (h.type == h2::kHeaders) {
      block_stream_ = h.stream;
      end_stream_ = (h.flags & h2::kEndStream) != 0;
    }
    FUZZ_CHECK(h.stream == block_stream_);
    block_ += frame.payload;
    if (!(h.flags & h2::kEndHeaders)) return;
    // No table: a block opens with a size update to zero, then literals.
    FUZZ_CHECK(!block_.empty() && block_[0] == '\x20');
    FUZZ_CHECK(decoder_.feed(block_, true) == HeaderDecoder::Outcome::kDone);
    const auto fields = decoder_.take();
    FUZZ_CHECK(block_.size() <= header_list_size(fields) + 1);
    FUZZ_CHECK(header_list_size(fields) <= kGrpcHeaderList);
    const bool trailers = !opened_.insert(block_stream_).second;
    FUZZ_CHECK(well_formed(fields, trailers));
    block_.clear();
    if (end_stream_) answer(block_stream_);
  }

  void answer(std::uint32_t stream) {
    std::string frames;
    h2::append_frame(frames, h2::kHeaders, h2::kEndHeaders, stream,
                     literal_block({{":status", "200"}, {"content-type", "application/grpc"}}));
    // gRPC pads nothing; a padded frame now and then holds the relay to
    // keeping one whole.
    const auto window = static_cast<std::int64_t>(h2::kDefaultWindow + window_given_) - data_sent_;
    const auto length = std::min<std::int64_t>(window, h2::kDefaultFrameSize);
    if (length > 0) {
      const bool padded = stream % 4 == 1 && length > 8;
      std::string payload = padded ? std::string(1, '\x07') : std::string();
      payload.resize(static_cast<std::size_t>(length), 'm');
      h2::append_frame(frames, h2::kData, padded ? h2::kPadded : 0, stream, payload);
      data_sent_ += length;
    }
    h2::append_frame(frames, h2::kHeaders, h2::kEndHeaders | h2::kEndStream, stream, literal_block({{"grpc-status", "0"}}));
    relay_.from_grpc(frames);
  }

  RelayConnection& relay_;
  HeaderDecoder decoder_;
  bool spoke_ = false;
  std::string in_;
  bool preface_done_ = false;
  std::string block_;
  std::uint32_t block_stream_ = 0;
  bool end_stream_ = false;
  std::set<std::uint32_t> opened_;
  std::uint64_t window_given_ = 0;
  std::int64_t data_sent_ = 0;
};

// The connection window the client gives by the end of each frame of
// `input`, after its preface.
std::vector<std::pair<std::size_t, std::uint64_t>> windows_given(std::string_view input) {
  std::vector<std::pair<std::size_t, std::uint64_t>> given;
  std::uint64_t sum = 0;
  for (std::size_t at = h2::kPreface.size(); input.size() - at >= h2::kFrameHeader;) {
    const auto h = h2::parse_header(reinterpret_cast<const unsigned char*>(input.data() + at));
    if (input.size() - at - h2::kFrameHeader < h.length) break;
    if (h.type == h2::kWindowUpdate && h.stream == 0 && h.length == 4) {
      sum += h2::read_u32(reinterpret_cast<const unsigned char*>(input.data() + at + h2::kFrameHeader)) & 0x7fffffffu;
    }
    at += h2::kFrameHeader + h.length;
    given.emplace_back(at, sum);
  }
  return given;
}


// What the relay must have ended the connection for, had it read `input`
// whole: a connection error, or frames past the budget (with what it
// refilled during `elapsed`); nothing when the input holds neither.
std::optional<const char*> must_end(std::string_view input, const RelayBounds& bounds, double elapsed) {
  input.remove_prefix(h2::kPreface.size());
  std::size_t frames = 0, bytes = 0;
  std::uint32_t opened = 0;
  while (input.size() >= h2::kFrameHeader) {
    const auto h = h2::parse_header(reinterpret_cast<const unsigned char*>(input.data()));
    ++frames;
    bytes += h2::kFrameHeader + h.length;
    if (h.length > h2::kDefaultFrameSize) return "a frame over the maximum frame size";
    const bool idle = h.stream == 0 || h.stream % 2 == 0 || h.stream > opened;
    // DATA is judged by its header, other frames once they are whole.
    const auto payload = input.substr(h2::kFrameHeader, h.length);
    const bool whole = payload.size() == h.length;
    if (h.type == h2::kData && idle) return "DATA on an idle stream";
    // A reset of a client's stream not yet opened is dropped, as gRPC does.
    if (h.type == h2::kRstStream && (h.stream == 0 || h.stream % 2 == 0) && whole) {
      return "RST_STREAM on the connection or a server's stream";
    }
    if (h.type == h2::kWindowUpdate && h.stream != 0 && idle && whole) return "WINDOW_UPDATE on an idle stream";
    if (h.type == h2::kHeaders && h.stream % 2 == 1) opened = std::max(opened, h.stream);
    if (h.type == h2::kSettings && !(h.flags & h2::kAck) && whole) {
      const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
      for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
        const auto id = (p[at] << 8) | p[at + 1];
        const auto value = h2::read_u32(p + at + 2);
        if (id == h2::kSettingsEnablePush && value > 1) return "an invalid push setting";
        if (id == h2::kSettingsInitialWindowSize && value > h2::kLargestWindow) return "an invalid window";
        if (id == h2::kSettingsMaxFrameSize && (value < h2::kDefaultFrameSize || value > h2::kLargestFrameSize)) {
          return "an invalid frame size";
        }
      }
    }
    if (input.size() - h2::kFrameHeader < h.length) break;
    input.remove_prefix(h2::kFrameHeader + h.length);
  }
  if (frames > bounds.unpaid_frames_burst + bounds.unpaid_frames_per_second * elapsed + 1) return "frames past the budget";
  if (bytes > bounds.unpaid_frame_bytes_burst + bounds.unpaid_frame_bytes_per_second * elapsed + h2::kFrameHeader) {
    return "bytes past the budget";
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t read_size = 1 + data[0] * 67u;
  const bool grpc_first = (data[1] & 1) != 0;
  std::string input(h2::kPreface);
  h2::append_frame(input, h2::kSettings, 0, 0, {});
  input.append(reinterpret_cast<const char*>(data + 2), size - 2);

  RelayShared shared;
  shared.admit = [](const rpc::Metadata&) -> std::optional<rpc::Status> {
    return rpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no token");
  };
  shared.tokened_path = [](std::string_view path) { return path.starts_with("/selvane.Selvane/"); };
  // Few places, so that one connection holds them all and the relay
  // answers its health Checks itself.
  shared.bounds.untokened_overall = 2;
  shared.health_status = [](std::string_view service) -> std::optional<int> {
    if (service.empty()) return 1;
    return std::nullopt;
  };
  const auto began = RelayClock::now();
  RelayConnection relay(shared, 1, "ipv4:127.0.0.1:1", began);
  StandIn grpc(relay);
  if (grpc_first) grpc.speak();

  std::size_t to_grpc_total = 0, to_client_total = 0;
  std::string at_client;
  bool client_saw_frame = false;
  // DATA written to the client, and of it the relay's own answers'; the
  // window the client gave in what it sent so far.
  std::uint64_t data_to_client = 0, relay_data = 0;
  const auto given = windows_given(input);
  const auto given_by = [&](std::size_t fed) {
    std::uint64_t sum = 0;
    for (const auto& [end, total] : given) {
      if (end > fed) break;
      sum = total;
    }
    return sum;
  };
  std::size_t fed = 0;
  const auto drain = [&] {
    for (int round = 0; round < 64; ++round) {
      FUZZ_CHECK(relay.to_grpc().size() <= kMostQueued && relay.to_client().size() <= kMostQueued);
      const std::string to_grpc(relay.to_grpc().pending());
      relay.to_grpc().consume(to_grpc.size());
      to_grpc_total += to_grpc.size();
      if (!relay.ending()) grpc.take(to_grpc);
      to_client_total += relay.to_client().size();
      at_client.append(relay.to_client().pending());
      relay.to_client().consume(relay.to_client().size());
      for (const auto& frame : whole_frames(at_client)) {
        if (!client_saw_frame) FUZZ_CHECK(frame.header.type == h2::kSettings && !(frame.header.flags & h2::kAck));
        client_saw_frame = true;
        if (frame.header.type == h2::kData) {
          data_to_client += frame.header.length;
          if (!grpc.opened(frame.header.stream)) relay_data += frame.header.length;
        }
      }
      // The client never receives more than its window.
      FUZZ_CHECK(data_to_client <= h2::kDefaultWindow + given_by(fed));
      if (!relay.resume_client()) break;
    }
  };

  std::string_view rest = input;
  while (!rest.empty() && !relay.ending()) {
    if (!relay.wants_client_bytes()) break;
    const auto piece = rest.substr(0, read_size);
    rest.remove_prefix(piece.size());
    fed += piece.size();
    relay.from_client(piece);
    if (!grpc.spoke() && rest.size() <= input.size() / 2) grpc.speak();
    drain();
  }
  if (!grpc.spoke()) grpc.speak();
  drain();
  // Read whole and still going: nothing in it was the end of it.
  if (!relay.ending() && rest.empty() && relay.wants_client_bytes()) {
    const std::chrono::duration<double> elapsed = RelayClock::now() - began;
    const auto reason = must_end(input, shared.bounds, elapsed.count());
    if (reason) std::fprintf(stderr, "not ended: %s\n", *reason);
    FUZZ_CHECK(!reason);
  }
  // Header blocks of calls nobody admitted are paid from the budget; the
  // rest passes byte for byte (the relay adds a few bytes a frame).
  const auto& bounds = shared.bounds;
  // What the relay answers itself (a refusal, a PING's answer, window
  // given back) and gRPC's answers come to a few hundred bytes a frame,
  // besides the messages of gRPC's answers.
  std::size_t frames = 0;
  for (std::string_view left = std::string_view(input).substr(h2::kPreface.size()); left.size() >= h2::kFrameHeader;) {
    const auto h = h2::parse_header(reinterpret_cast<const unsigned char*>(left.data()));
    ++frames;
    if (left.size() - h2::kFrameHeader < h.length) break;
    left.remove_prefix(h2::kFrameHeader + h.length);
  }
  FUZZ_CHECK(to_client_total <= 512 * frames + 1024 + grpc.data_sent());
  // gRPC is told of no more window than the client gave, and its view is
  // never more than 1 KiB ahead of the client's.
  const auto window_given = given.empty() ? 0 : given.back().second;
  FUZZ_CHECK(grpc.window_given() <= window_given);
  FUZZ_CHECK(grpc.window_given() + relay_data <= window_given + 1024);
  FUZZ_CHECK(to_grpc_total <= 2 * input.size() + 2 * static_cast<std::size_t>(bounds.unpaid_header_bytes_burst) +
                                  bounds.header_list);
  return 0;
}
