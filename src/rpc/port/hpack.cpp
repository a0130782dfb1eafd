/*
 * Decodes the client's header blocks through libnghttp2's HPACK inflater, one fragment at a time,
 * and encodes the relay's blocks by hand with RFC 7541 integers and strings that are not
 * Huffman-coded, every field a literal and no table kept. Values gRPC expects escaped are escaped
 * here: grpc-message percent-encoded, "-bin" values as base64 without padding.
 */
#include "rpc/port/hpack.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>

namespace selvane::rpc::port {
namespace {

// Per field, as RFC 9113 counts a header list's size.
constexpr std::size_t kFieldOverhead = 32;

// An integer with an N-bit prefix (RFC 7541, section 5.1).
void append_integer(std::string& out, std::uint8_t high_bits, int prefix, std::size_t value) {
  // With a 5-bit prefix, 1000 gives high_bits|31, then 969 seven bits at a time, low first:
  // 0x80|73, then 7; a value equal to `most` gives the escape byte and a 0.
  const std::size_t most = (std::size_t{1} << prefix) - 1;
  if (value < most) {
    out += static_cast<char>(high_bits | value);
    return;
  }
  out += static_cast<char>(high_bits | most);
  value -= most;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void append_string(std::string& out, std::string_view text) {
  append_integer(out, 0x00, 7, text.size());  // no Huffman coding
  out.append(text);
}

// Literal field, never indexed, with a literal name (RFC 7541, 6.2.3).
void append_literal(std::string& out, std::string_view name, std::string_view value) {
  // 0x10 is the never-indexed pattern with name index zero, so the name follows as a string.
  out += static_cast<char>(0x10);
  append_string(out, name);
  append_string(out, value);
}

// grpc-message is percent-encoded (gRPC's HTTP/2 protocol).
std::string percent_encoded(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Printable ASCII passes as it is except '%', which would read as an escape; any other byte
    // becomes '%' and two upper-case hex digits, so a newline becomes %0A.
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode_base64(std::string_view bytes) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  // The leftover bits are padded with zeros into one last character and no '=' follows: 1 byte
  // gives 2 characters, 2 bytes give 3.
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

}  // namespace

HeaderDecoder::HeaderDecoder(std::size_t limit) : limit_(limit) {
  // With no inflater every feed answers kCompressionError.
  if (nghttp2_hd_inflate_new(&inflater_) != 0) inflater_ = nullptr;
}

HeaderDecoder::~HeaderDecoder() {
  if (inflater_) nghttp2_hd_inflate_del(inflater_);
}

void HeaderDecoder::set_table_limit(std::size_t bytes) {
  if (inflater_) nghttp2_hd_inflate_change_table_size(inflater_, bytes);
}

HeaderDecoder::Outcome HeaderDecoder::feed(std::string_view fragment, bool last) {
  if (!inflater_) return Outcome::kCompressionError;
  const auto* in = reinterpret_cast<const std::uint8_t*>(fragment.data());
  std::size_t left = fragment.size();
  for (;;) {
    nghttp2_nv nv{};
    int flags = 0;
    // Returns the bytes it consumed and stops after one emitted field, so the loop runs once per
    // field of the fragment.
    const auto used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, last ? 1 : 0);
    if (used < 0) return Outcome::kCompressionError;
    in += used;
    left -= static_cast<std::size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      // Checked per field as it is emitted, so a block is refused at the field that crosses the
      // limit rather than after it is whole.
      size_ += header_field_size({reinterpret_cast<const char*>(nv.name), nv.namelen},
                                 {reinterpret_cast<const char*>(nv.value), nv.valuelen});
      if (size_ > limit_) return Outcome::kTooLarge;
      fields_.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                           std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      // The inflater is told the block ended before the next one is fed; the running size becomes
      // decoded_size() and restarts at zero.
      nghttp2_hd_inflate_end_headers(inflater_);
      last_size_ = std::exchange(size_, 0);
      return Outcome::kDone;
    }
    if (left == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) {
      // A block cut short at its last fragment is not a block.
      return last ? Outcome::kCompressionError : Outcome::kMore;
    }
  }
}

// For example content-type with application/grpc counts 12 + 16 + 32 = 60.
std::size_t header_field_size(std::string_view name, std::string_view value) {
  return name.size() + value.size() + kFieldOverhead;
}

std::size_t header_list_size(const HeaderList& fields) {
  std::size_t size = 0;
  for (const auto& [name, value] : fields) size += header_field_size(name, value);
  return size;
}

std::string literal_block(const HeaderList& fields) {
  std::string block;
  // A single byte, 0x20, setting gRPC's view of the table to size zero, so no field below refers
  // to or fills one.
  append_integer(block, 0x20, 5, 0);  // dynamic table size update: none
  for (const auto& [name, value] : fields) {
    block += static_cast<char>(0x00);  // literal without indexing, new name
    append_string(block, name);
    append_string(block, value);
  }
  return block;
}

std::string trailers_only_block(const Status& status) { return response_head_block() + trailers_block(status); }

std::string response_head_block() {
  std::string block(1, static_cast<char>(0x88));  // ":status: 200", static table entry 8
  append_literal(block, "content-type", "application/grpc");
  return block;
}

std::string trailers_block(const Status& status) {
  std::string block;
  append_literal(block, "grpc-status", std::to_string(static_cast<int>(status.code)));
  // An empty message sends no grpc-message field; metadata follows in key order, as the multimap
  // keeps it, "-bin" values as unpadded base64.
  if (!status.message.empty()) append_literal(block, "grpc-message", percent_encoded(status.message));
  for (const auto& [key, value] : status.metadata.entries()) {
    append_literal(block, key, key.ends_with("-bin") ? encode_base64(value) : value);
  }
  return block;
}

std::optional<std::string> decode_base64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(at);
    count += 6;
    // Four characters give three bytes: each full 8 bits becomes a byte and the rest waits, so
    // `count` ends at 0, 2, 4 or 6.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  // A lone sixth of a byte left over is no encoding of anything, and gRPC
  // refuses a last character whose bits beyond the last byte are not zero.
  if (count >= 6 || (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace selvane::rpc::port
