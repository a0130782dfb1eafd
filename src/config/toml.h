#pragma once
// The two TOML files of the server: the optional main file with the gRPC
// server settings, and the federation file with the members' keys.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.h"
#include "util/result.h"

namespace selvane::config {

// A span of time: whole seconds plus nanoseconds below one second.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// The "grpc" table of the main TOML file, fields in key order.
//
// The defaults are the settings used without a main file. The four settings
// that are always handed to the server are chosen so that it serves: 4 MiB
// requests, responses of any size, any number of requests per connection and
// no time limit. Zero would refuse every call.
struct GrpcConfig {
  static constexpr std::uint64_t kUnlimited = UINT64_MAX;

  bool enable_reflection = false;
  std::optional<std::string> accept_compressed;
  std::optional<std::string> send_compressed;
  std::uint64_t max_decoding_message_size = 4 * 1024 * 1024;
  std::uint64_t max_encoding_message_size = kUnlimited;
  std::uint64_t max_channel_size = 0;  // read by nothing
  // Time limit of each request. A file always sets it (0 included); absent
  // only in the defaults, meaning no limit. It bounds the time until the
  // operation has answered: for a unary method the whole call, for the
  // GetFinalizedPegoutIds stream until the stream is returned and its
  // headers go out. The stream's body is not timed: it ends when its items
  // end or the client goes away.
  std::optional<Duration> timeout;
  std::optional<std::uint32_t> initial_stream_window_size;
  std::optional<Duration> tcp_keepalive;
  std::optional<std::uint32_t> initial_connection_window_size;
  std::optional<std::uint32_t> max_frame_size;
  std::uint64_t concurrency_limit_per_connection = kUnlimited;
  // Streams one connection may hold open; kDefaultMaxConcurrentStreams when
  // the file (or the defaults) sets none.
  static constexpr std::uint32_t kDefaultMaxConcurrentStreams = 100;
  std::optional<std::uint32_t> max_concurrent_streams;
  std::optional<Duration> http2_keepalive_interval;
  std::optional<Duration> http2_keepalive_timeout;
  std::optional<bool> http2_adaptive_window;
  bool tcp_nodelay = false;
  std::uint64_t draw_lookahead_period_count = 0;  // read by nothing

  // The settings used when no main TOML file is given.
  static GrpcConfig defaults() { return {}; }

  // Whether gzip is on for requests / responses: the setting is "gzip" in
  // any ASCII letter case, nothing more.
  bool accepts_gzip() const;
  bool sends_gzip() const;

  friend bool operator==(const GrpcConfig&, const GrpcConfig&) = default;
};

// The main TOML file: one required table "grpc".
struct TomlConfig {
  GrpcConfig grpc;
  friend bool operator==(const TomlConfig&, const TomlConfig&) = default;
};

// Parses the text of the main TOML file. Keys are read in document order; an
// unknown key or a bad value is reported before a missing key. No effects.
util::Result<TomlConfig, TomlError> parse_server_toml(std::string_view text);

// Loads the main TOML file: open, read its metadata, read it whole, check
// UTF-8, parse. The first failing step ends the loading with its variant.
util::Result<TomlConfig, ConfigError> load_server_toml(const std::filesystem::path& path);

// One federation member: its secp256k1 public key in hexadecimal and its peer
// address; both texts are kept exactly as written and checked later.
struct FedMemberPubKey {
  std::string key;
  std::string socket_addr;
  friend bool operator==(const FedMemberPubKey&, const FedMemberPubKey&) = default;
};

// The federation file. A member's number is its position in the list.
struct FederationTomlConfig {
  std::vector<FedMemberPubKey> federation_member_public_key;
  std::string korvane_fee_recipient;
  std::string minting_contract_bytecode;
  std::string lst_fee_receiver;
  friend bool operator==(const FederationTomlConfig&, const FederationTomlConfig&) = default;
};

// Parses the text of the federation file: the four keys required, unknown
// keys refused, every value a string. No effects.
util::Result<FederationTomlConfig, TomlError> parse_federation_toml(std::string_view text);

// Reads a whole file as UTF-8 text. Bytes that are not UTF-8 give the
// InvalidData error "stream did not contain valid UTF-8".
util::Result<std::string, IoError> read_utf8_file(const std::filesystem::path& path);

}  // namespace selvane::config
