#pragma once
// One client connection of the gRPC port as the relay sees it: the bytes
// of both directions pass through here, frame by frame, and the relay
// decides what gRPC ever gets. A call of selvane.Selvane reaches gRPC only
// once its token, read from its first header block, is accepted; any other
// call only within a small budget of its own (calls at once, body bytes,
// one header block); a refused call is answered here and its body is
// dropped unread. Whatever a peer sends that opens no admitted call (header
// blocks of other calls, of refused or finished streams, PINGs, SETTINGS)
// is paid from budgets that refill over time, and so is every frame of a
// connection before its first admitted call, whatever its type; a peer
// over one has its connection ended with ENHANCE_YOUR_CALM, unless the
// connection has carried an admitted call: then the call is refused
// instead, and the calls in progress go on. The relay
// speaks first: its own SETTINGS go out as the connection opens, before
// gRPC has it. The connection errors of RFC 9113 the relay can see (a
// frame over the maximum size, DATA or WINDOW_UPDATE on an idle stream, a
// stream number going back, invalid settings) end the connection with the
// relay's GOAWAY. Header blocks reach gRPC re-encoded without a table, so never
// larger than they decode, and never larger than gRPC's advertised header
// list size. The relay answers PINGs itself. The connection also ends when
// it opens more streams than the limit, resets or has refused streams
// faster than a budget refills, or outstays a deadline. Resets of admitted
// calls are also paid from one budget of the whole relay; once it is empty,
// a connection past its own share of it has its next admitted calls
// refused, while its calls in progress go on. A reset of a stream the
// client never opened, as a gRPC client sends for a call cancelled before
// its headers went out, is paid for and dropped, as gRPC's server does.
// The calls of a connection reach gRPC in the order of their streams: a
// short call without a token that waits for a place holds back the later
// ones that would wait too, and is answered before one that goes on.
// A health Check that finds every place held is answered by the relay
// itself, from the server's serving status, and never reaches gRPC. Its
// answer's body takes a few bytes of the client's connection window that
// gRPC does not know of: the relay takes them back from the client's next
// WINDOW_UPDATEs before it passes them on, and until then holds back any
// DATA of gRPC's beyond what the client's window takes (cut at the edge,
// the rest sent once the client gives more). The client never receives
// more than its window, and gRPC's view of it is never more than 1 KiB
// larger.
//
// No I/O here: the relay's worker feeds the bytes in and writes out what
// the two outboxes hold; bytes taken in while an outbox is full wait here
// until it drains.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rpc/port/bounds.h"
#include "rpc/port/budget.h"
#include "rpc/port/call_status.h"
#include "rpc/port/frames.h"
#include "rpc/port/hpack.h"
#include "rpc/port/outbox.h"
#include "rpc/port/request_head.h"

namespace selvane::rpc::port {

class RelayConnection {
 public:
  RelayConnection(RelayShared& shared, std::uint64_t id, std::string peer, RelayClock::time_point opened);
  ~RelayConnection();
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  void from_client(std::string_view bytes);
  // Goes on with client bytes that waited for an outbox to drain; true
  // when any were taken.
  bool resume_client();
  void from_grpc(std::string_view bytes);
  // gRPC closed its end (after a drain, or on a fault it found).
  void grpc_closed();
  // Ends the connection when a deadline has passed, and the calls without
  // a token whose request is late.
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
  // Admitted calls of selvane.Selvane so far, and whether any stream is
  // open: what the relay weighs when a connection must make room.
  std::uint64_t admitted_calls() const { return admitted_calls_; }
  bool busy() const { return !streams_.empty(); }
  // Whether the client has sent its preface and settings, as a client
  // that is about to make a call does at once.
  bool client_spoke() const { return settings_seen_; }
  // Whether a call was passed on: gRPC gets the connection from then on,
  // so that peers that connect and never call cost gRPC nothing, and make
  // room at once.
  bool wants_grpc() const { return call_passed_; }
  const std::string& peer() const { return peer_; }

 private:
  enum class Kind { kTokened, kUntokened };
  struct Stream {
    Kind kind;
    bool client_done;
    bool server_done;
    std::size_t body = 0;
    bool long_lived = false;
    // A short call without a token: when it opened, and its place while
    // its request is still arriving.
    RelayClock::time_point opened{};
    std::optional<ShortCallPlaces::Arriving> arriving;
  };
  // A frame of the relay's own, written at a frame boundary of gRPC's
  // output; a header block is encoded then, when it knows whether the
  // client's table awaits a size update.
  struct OwnFrame {
    std::uint32_t stream = 0;
    std::string block;  // a trailers-only answer, when not empty
    std::string raw;    // frames as they are, after the block
    // An answer with a body, when `head` is not empty: its headers, then
    // one DATA frame with `message`, then `block` as its trailers.
    std::string head;
    std::string message;
  };
  enum class Mode { kHeader, kForward, kDrop, kCollect };

  // Client side.
  void take_client_bytes();
  bool room_for_more() const;
  void client_frame_begins(const h2::FrameHeader& header);
  void client_frame_ends();
  void control_frame(const h2::FrameHeader& header, std::string_view payload);
  void headers_frame(const h2::FrameHeader& header, std::string_view payload);
  void continuation_frame(const h2::FrameHeader& header, std::string_view payload);
  void block_fragment(std::string_view fragment, bool last);
  void settings_frame(const h2::FrameHeader& header, std::string_view payload);
  void ping_frame(const h2::FrameHeader& header, std::string_view payload);
  // A WINDOW_UPDATE of the connection: what the relay's own answers took
  // of the client's window is kept back from gRPC, and gRPC's DATA held
  // back for want of window goes on.
  void connection_window(const h2::FrameHeader& header, std::string_view payload);
  void header_block(std::uint32_t stream, bool end_stream, HeaderList fields, std::size_t decoded);
  void open_stream(std::uint32_t stream, bool end_stream, HeaderList fields, std::size_t decoded);
  void pass_block(std::uint32_t stream, bool end_stream, const HeaderList& fields);
  void refuse(std::uint32_t stream, bool client_ended, const Status& status);
  void reset_both_ways(std::uint32_t stream);
  bool spend_reset();
  SharedBudget::Terms admitted_reset_terms() const;
  void spend_admitted_reset();
  // Whether the next admitted call may reach gRPC: not when the connection
  // is past its share of an empty budget of admitted calls' resets.
  bool may_admit();
  bool spend_unpaid(std::size_t decoded);
  bool spend_unpaid_frame(std::size_t length);
  // Never opened: a stream the client may not name yet.
  bool idle(std::uint32_t stream) const { return stream % 2 == 0 || stream > last_stream_; }
  // A stream the relay or gRPC reset while its client was still sending:
  // the client may not have learnt of it yet.
  void reset_while_open(std::uint32_t stream);
  bool reset_recently(std::uint32_t stream) const;
  void forward_frame(const h2::FrameHeader& header, std::string_view payload);

  // Server side.
  void pass_grpc(std::string_view bytes);
  // Writes the header of the next part of a DATA frame of gRPC's, as much
  // as the client's window takes; false when it takes none of it.
  bool begin_data_part();
  // Goes on with gRPC's bytes held back for want of the client's window.
  void release_grpc();
  void grpc_frame_ends();
  void grpc_settings_ends();

  // Both.
  void client_ended(std::uint32_t stream);
  void server_ended(std::uint32_t stream);
  void close_stream(std::uint32_t stream);
  // Gives back the place of a call without a token, unless a newer call
  // took it.
  void release_place(Stream& stream);
  void waiting_data(const h2::FrameHeader& header, std::string_view payload);
  // Lets the waiting calls whose requests have ended take places, in the
  // order of their streams, as long as places are free.
  void admit_waiting(RelayClock::time_point now);
  // Answers every waiting call (no place for it) before a later stream
  // goes on; false when the connection ended meanwhile.
  bool refuse_waiting();
  // Forgets a call waiting for a place, its window given back; false when
  // there is none on the stream.
  bool drop_waiting(std::uint32_t stream);
  void reset_waiting(std::uint32_t stream);
  // Answers a waiting health Check whose request is whole from the serving
  // status; false when it is gRPC's to answer (another call, a request the
  // relay does not read, a service it does not know, no room in the
  // client's window or in how far gRPC's view of it may run ahead).
  bool answer_check(std::uint32_t stream);
  // When the connection's calls without a token began to follow one
  // another without a pause of the grace: what a place's grace is measured
  // from, so that a peer that resets and reopens its calls keeps the age of
  // its first, and only a fresh caller is spared.
  RelayClock::time_point untokened_activity(RelayClock::time_point now);
  void one_untokened_less();
  // Resets the short calls whose request is late, or whose place a newer
  // call took.
  void reset_late_requests(RelayClock::time_point now);
  bool at_boundary() const { return grpc_header_.empty() && grpc_left_ == 0 && !grpc_in_block_; }
  void own_frames(std::string frames);
  void own_frame(OwnFrame frame);
  void flush_own();
  std::string table_update_prefix();

  RelayShared& shared_;
  std::uint64_t id_;
  std::string peer_;
  RelayClock::time_point opened_;
  RelayClock::time_point idle_since_;
  const char* ending_ = nullptr;

  Outbox to_client_;
  Outbox to_grpc_;
  // Frames of our own waiting for a frame boundary of gRPC's output.
  std::vector<OwnFrame> own_;
  std::size_t own_bytes_ = 0;

  // The client's bytes.
  std::string client_in_;
  std::size_t preface_seen_ = 0;
  bool settings_seen_ = false;
  std::string client_header_;
  h2::FrameHeader client_frame_;
  Mode client_mode_ = Mode::kHeader;
  std::size_t client_left_ = 0;
  std::string client_payload_;
  bool dropping_data_ = false;
  std::uint64_t window_credit_ = 0;
  // The client's connection window, as the client counts it (RFC 9113,
  // section 6.9), and what of it the relay's own answers took that gRPC
  // has not been kept from yet: gRPC's view is the sum.
  std::int64_t client_window_ = h2::kDefaultWindow;
  std::uint32_t owed_ = 0;
  // The window of a stream the client opens, from its SETTINGS.
  std::uint32_t client_stream_window_ = h2::kDefaultWindow;

  // The header block being received.
  std::uint32_t block_stream_ = 0;
  bool block_end_stream_ = false;
  std::size_t block_frames_ = 0;
  HeaderDecoder decoder_;

  std::unordered_map<std::uint32_t, Stream> streams_;
  // A short call without a token that found every place held: kept here,
  // none of it passed on, until its request is whole, when it may take the
  // place of a call whose request is still arriving.
  struct Waiting {
    HeaderList fields;
    // Its DATA frames, as they go to gRPC: what the bound counts, frame
    // headers included.
    std::string data;
    std::size_t body = 0;
    RelayClock::time_point opened;
    // Its request has ended: it waits only for a place.
    bool whole = false;
  };
  // By stream, which is the order the calls reach gRPC in.
  std::map<std::uint32_t, Waiting> waiting_;
  std::uint32_t last_stream_ = 0;
  std::deque<std::uint32_t> reset_recently_;
  // Calls without a token open here, and of those the long-lived ones.
  std::size_t untokened_here_ = 0;
  std::size_t long_lived_here_ = 0;
  RelayClock::time_point untokened_since_;
  RelayClock::time_point untokened_quiet_since_;
  bool authenticated_ = false;
  std::uint64_t admitted_calls_ = 0;
  Budget resets_;
  // Whether the relay-wide budget of admitted calls' resets knows this
  // connection.
  bool spent_admitted_resets_ = false;
  Budget unpaid_bytes_;
  Budget unpaid_blocks_;
  Budget unpaid_frames_;
  Budget unpaid_frame_bytes_;
  Budget pings_;
  // The largest frame the client may send: gRPC's SETTINGS_MAX_FRAME_SIZE
  // once it says one.
  std::size_t max_frame_ = h2::kDefaultFrameSize;
  // The relay's own SETTINGS, sent first, await the client's first
  // acknowledgement, which is not gRPC's to see.
  bool own_settings_unacked_ = true;
  // The client's SETTINGS gRPC has yet to acknowledge: the header table
  // size each set, if any.
  std::vector<std::optional<std::uint32_t>> settings_unacked_;
  // gRPC's SETTINGS the client has yet to acknowledge, and gRPC's PINGs.
  std::size_t grpc_settings_unacked_ = 0;
  std::size_t grpc_pings_unacked_ = 0;
  bool goaway_passed_ = false;
  bool call_passed_ = false;

  // gRPC's bytes.
  // gRPC's header list limit, from its settings (until then, gRPC's usual).
  std::size_t grpc_header_list_;
  // The table size the client's decoder holds gRPC's encoder to, and
  // whether the next header block must open with a size update (the
  // client lowered its table below it).
  std::uint32_t client_table_ = 4096;
  std::optional<std::uint32_t> lowered_table_;
  std::string grpc_block_head_;
  std::string grpc_header_;
  h2::FrameHeader grpc_frame_;
  std::size_t grpc_left_ = 0;
  bool grpc_in_block_ = false;
  std::string grpc_settings_;
  // A DATA frame of gRPC's not yet written whole: what is left of its
  // payload, and its flags.
  std::optional<std::uint32_t> data_rest_;
  std::uint8_t data_flags_ = 0;
  // gRPC's bytes after a DATA frame that waits for the client's window.
  std::string grpc_held_;
};

}  // namespace selvane::rpc::port
