#pragma once
// Header blocks at the gRPC port's relay: the client's blocks are decoded
// here (libnghttp2's HPACK decoder keeps the client's table) and those
// passed on are encoded again for gRPC without any table: every field a
// literal, so a block never reaches gRPC larger than its decoded size (the
// client's references into its table are not replayed as copies that
// gRPC's table would multiply), and a block the relay drops never puts two
// tables out of step. The relay's own answers are encoded the same way.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/port/call_status.h"

struct nghttp2_hd_inflater;
struct nghttp2_hd_deflater;

namespace selvane::rpc::port {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HeaderDecoder {
 public:
  enum class Outcome { kMore, kDone, kCompressionError, kTooLarge };
  // `limit`: decoded bytes (names, values and 32 per field, as
  // SETTINGS_MAX_HEADER_LIST_SIZE counts them) one block may hold.
  explicit HeaderDecoder(std::size_t limit);
  ~HeaderDecoder();
  HeaderDecoder(const HeaderDecoder&) = delete;
  HeaderDecoder& operator=(const HeaderDecoder&) = delete;

  // Takes the next fragment of a block; `last` with the fragment that ends
  // it. After kCompressionError or kTooLarge the table is lost: the
  // connection cannot go on.
  Outcome feed(std::string_view fragment, bool last);
  // The fields of the block that ended with kDone.
  HeaderList take() { return std::exchange(fields_, {}); }
  // Its decoded size, as the limit counts it.
  std::size_t decoded_size() const { return last_size_; }
  // The table size the server's settings allow the client's encoder.
  void set_table_limit(std::size_t bytes);

 private:
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::size_t limit_;
  std::size_t size_ = 0;
  std::size_t last_size_ = 0;
  HeaderList fields_;
};

// A header list's size as SETTINGS_MAX_HEADER_LIST_SIZE counts it.
std::size_t header_list_size(const HeaderList& fields);
std::size_t header_field_size(std::string_view name, std::string_view value);

// A header block for gRPC: a table size update to zero (the relay's
// encoder keeps no table, whatever gRPC's settings allow), then every field
// as a literal that gRPC does not index. Never larger than the fields'
// decoded size.
std::string literal_block(const HeaderList& fields);

// A gRPC answer without a body (trailers only) for `status`, as one header
// block that leaves the client's table untouched.
std::string trailers_only_block(const Status& status);
// The two blocks of a gRPC answer with a body, each leaving the client's
// table untouched: its headers, and its trailers for `status`.
std::string response_head_block();
std::string trailers_block(const Status& status);

// The value of a "-bin" field sent as base64, with or without padding.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace selvane::rpc::port
