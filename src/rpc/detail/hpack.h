#pragma once
// Header blocks at the gRPC port's relay: the client's blocks are decoded
// here (libnghttp2's HPACK decoder keeps the client's table) and those
// passed on are encoded again for gRPC with an encoder whose table only
// gRPC's decoder follows, so a block the relay drops never puts the two
// tables out of step. The relay's own answers are encoded without any
// table at all (literal, never indexed).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/selvane.h"

struct nghttp2_hd_inflater;
struct nghttp2_hd_deflater;

namespace selvane::rpc::detail {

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
  // The table size the server's settings allow the client's encoder.
  void set_table_limit(std::size_t bytes);

 private:
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::size_t limit_;
  std::size_t size_ = 0;
  HeaderList fields_;
};

class HeaderEncoder {
 public:
  HeaderEncoder();
  ~HeaderEncoder();
  HeaderEncoder(const HeaderEncoder&) = delete;
  HeaderEncoder& operator=(const HeaderEncoder&) = delete;

  // A header block for the fields; nothing when the encoder fails.
  std::optional<std::string> encode(const HeaderList& fields);
  // The table size the server's decoder allows.
  void set_table_limit(std::size_t bytes);

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
};

// A gRPC answer without a body (trailers only) for `status`, as one header
// block that leaves the client's table untouched.
std::string trailers_only_block(const Status& status);

// The value of a "-bin" field sent as base64, with or without padding.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace selvane::rpc::detail
