#pragma once
// The bounds every connection of the port is held to, and what the
// connections of one relay share: the judge of a call's token, the paths
// of the service, the places of calls without a token, the budgets over
// all connections.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "rpc/port/budget.h"
#include "rpc/port/call_status.h"
#include "rpc/port/places.h"

namespace selvane::rpc::port {

// The bounds every connection is held to; see the README.
struct RelayBounds {
  // From the connection's opening to the client's SETTINGS. The relay's
  // own SETTINGS are sent at once; a client that sends its preface on a
  // poll of a few seconds still makes it.
  std::chrono::milliseconds handshake{10000};
  // From the opening to the first call that carried an accepted token.
  std::chrono::milliseconds first_call{10000};
  // Without any open stream.
  std::chrono::milliseconds idle{300000};
  // Streams open at once on one connection (the server's advertised limit).
  std::size_t max_streams = 100;
  // Calls outside selvane.Selvane (health, reflection) open at once. The
  // long-lived ones (a health Watch, reflection) have places of their own
  // over all connections, so that they never hold those a health Check
  // needs.
  std::size_t untokened_per_connection = 4;
  std::size_t untokened_overall = 64;
  std::size_t long_lived_overall = 48;
  // A short call without a token (not long-lived) holds its place only
  // while its request arrives within this; once every place is held, a
  // call whose request is whole takes the place of an arriving one whose
  // connection has had calls without a token for longer than the grace,
  // with no pause as long as the grace between them.
  std::chrono::milliseconds untokened_request{2000};
  std::chrono::milliseconds untokened_grace{200};
  // Streams a client may reset, or have refused, in a burst; refilled at
  // the rate per second.
  double resets_burst = 1000;
  double resets_per_second = 100;
  // Admitted calls reset while in progress, over every connection of the
  // relay: a token holder that resets calls on many connections is held to
  // this rate as a whole.
  double admitted_resets_burst = 1000;
  double admitted_resets_per_second = 100;
  // Once that budget is empty, a connection that reset no more than this
  // lately (fading by half every burst / rate seconds) goes on: only a
  // connection past its own share has its next admitted calls refused
  // (never its calls in progress) until what it spent has faded. A
  // connection opens with only a few resets of its share left, so
  // reconnecting earns little.
  double admitted_resets_own = 50;
  double admitted_resets_own_at_open = 5;
  // Every frame a connection sends before its first admitted call,
  // whatever its type, and its bytes (frame header included); refilled at
  // the rates per second.
  double unpaid_frames_burst = 1000;
  double unpaid_frames_per_second = 100;
  double unpaid_frame_bytes_burst = 512 * 1024;
  double unpaid_frame_bytes_per_second = 128 * 1024;
  // Decoded bytes of one header block; a larger one ends the connection.
  std::size_t header_list = 64 * 1024;
  // Decoded bytes, and blocks, of header blocks that open no admitted call
  // of selvane.Selvane; refilled at the rates per second.
  double unpaid_header_bytes_burst = 256 * 1024;
  double unpaid_header_bytes_per_second = 64 * 1024;
  double unpaid_header_blocks_burst = 1000;
  double unpaid_header_blocks_per_second = 100;
  // Body bytes of one call outside selvane.Selvane.
  std::size_t untokened_body = 64 * 1024;
  // PINGs of a connection that has not carried an admitted call yet (the
  // relay answers them itself).
  double pings_burst = 100;
  double pings_per_second = 10;
  // SETTINGS frames sent on to gRPC and not yet acknowledged by it.
  std::size_t settings_in_flight = 8;
  // The header list size gRPC advertises (its usual until its SETTINGS
  // say otherwise); the relay's own SETTINGS advertise the same.
  std::uint32_t grpc_header_list = 8192;
};

// Judges a selvane.Selvane call from its headers: nothing to let it
// through, else its answer. Empty: every call goes through.
using Admit = std::function<std::optional<Status>(const Metadata&)>;
// Whether a path is one of selvane.Selvane's methods.
using TokenedPath = std::function<bool(std::string_view path)>;
// The serving status a health Check of `service` answers with (1 SERVING,
// 2 NOT_SERVING), as the server's health service would; nothing when the
// Check is the service's to answer.
using HealthStatus = std::function<std::optional<int>(std::string_view service)>;

// What the connections of one relay share.
struct RelayShared {
  RelayBounds bounds;
  Admit admit;
  TokenedPath tokened_path;
  // Whether a call without a token may stay open as long as its client
  // likes (a health Watch, reflection); set before the first connection.
  TokenedPath long_lived_path;
  // What a health Check that finds every place held is answered with by
  // the relay itself; set before the first connection, unset when the
  // server has no health service.
  HealthStatus health_status;
  ShortCallPlaces short_calls;
  std::atomic<std::size_t> long_lived_open{0};
  SharedBudget admitted_resets;
  // Set when the relay stops: the connections stop between two frames.
  std::atomic<bool> stopping{false};
};

}  // namespace selvane::rpc::port
