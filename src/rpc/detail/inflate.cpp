/*
 * Inflates received gzip messages and deflates outgoing ones through zlib, with gzip wrapping both
 * ways. gunzip_bounded feeds the whole input at once and drains it in 16 KiB chunks, checking the
 * running total before each append so the output never exceeds the limit. gzip_message feeds its
 * input in pieces and collects output until zlib reports the stream's end. reason_of turns a zlib
 * result into the text both paths report.
 */
#include "rpc/detail/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace selvane::rpc::detail {
namespace {

// 15 is zlib's largest window, and adding 16 selects the gzip wrapper: inflate then refuses zlib
// or raw deflate input, and deflate writes a gzip header and trailer.
constexpr int kGzipOnly = 15 + 16;  // largest window, gzip wrapper only

// inflateEnd is called only when inflateInit2 succeeded, so an early return cannot leak or
// double-free zlib's state.
class InflateStream {
 public:
  InflateStream() { ok_ = inflateInit2(&z_, kGzipOnly) == Z_OK; }
  ~InflateStream() {
    if (ok_) inflateEnd(&z_);
  }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
  bool ok() const { return ok_; }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// Prefers zlib's own message and falls back to a text for the bare code.
std::string reason_of(int code, const z_stream& z) {
  if (z.msg != nullptr) return z.msg;
  switch (code) {
    case Z_MEM_ERROR: return "out of memory";
    case Z_BUF_ERROR: return "unexpected end of the gzip stream";
    default: return "zlib error " + std::to_string(code);
  }
}

}  // namespace

Inflated gunzip_bounded(std::string_view compressed, std::uint64_t limit) {
  InflateStream stream;
  if (!stream.ok()) return InflateCorrupt{"cannot start the decompressor"};
  // avail_in is a 32-bit count, so longer input cannot be handed to zlib in one go.
  if (compressed.size() > UINT32_MAX) return InflateCorrupt{"compressed message too long"};
  z_stream& z = stream.z();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());

  std::string out;
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    const int code = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = chunk.size() - z.avail_out;
    // Checked before appending. With limit 20000, the first chunk (16384) passes and the second
    // makes 32768, so the call ends with `out` still at 16384.
    if (out.size() + produced > limit) return InflatedTooLarge{};
    out.append(chunk.data(), produced);
    if (code == Z_STREAM_END) break;
    if (code == Z_OK) continue;
    // Z_BUF_ERROR with input left cannot happen: output room was given.
    if (code == Z_BUF_ERROR && z.avail_in == 0) {
      return InflateCorrupt{"unexpected end of the gzip stream"};
    }
    return InflateCorrupt{reason_of(code, z)};
  }
  // Input left after the end of the first member (a second member or trailing bytes) is refused.
  if (z.avail_in != 0) return InflateCorrupt{"bytes after the end of the gzip stream"};
  return out;
}

std::variant<std::string, DeflateFailed> gzip_message(std::string_view plain) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipOnly, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return DeflateFailed{z.msg != nullptr ? z.msg : "cannot start the compressor"};
  }
  // zlib counts in 32 bits: the input goes in pieces.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  std::array<char, 1 << 16> buffer;
  std::string out;
  std::size_t taken = 0;
  int code = Z_OK;
  for (;;) {
    // Each piece is up to 1 GiB, taken only once zlib has used up the previous one.
    if (z.avail_in == 0 && taken < plain.size()) {
      const std::size_t piece = std::min(plain.size() - taken, kPiece);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data() + taken));
      z.avail_in = static_cast<uInt>(piece);
      taken += piece;
    }
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    // Z_FINISH is passed only after the last piece is in, and zlib then returns Z_OK until all
    // output is flushed and Z_STREAM_END after.
    code = deflate(&z, taken == plain.size() ? Z_FINISH : Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - z.avail_out);
    if (code != Z_OK) break;
  }
  std::variant<std::string, DeflateFailed> result;
  if (code == Z_STREAM_END) {
    result = std::move(out);
  } else {
    result = DeflateFailed{reason_of(code, z)};
  }
  // Runs on both outcomes, since initialisation succeeded.
  deflateEnd(&z);
  return result;
}

}  // namespace selvane::rpc::detail
