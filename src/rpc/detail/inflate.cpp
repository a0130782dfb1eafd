#include "rpc/detail/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace selvane::rpc::detail {
namespace {

constexpr int kGzipOnly = 15 + 16;  // largest window, gzip wrapper only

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
  if (z.avail_in != 0) return InflateCorrupt{"bytes after the end of the gzip stream"};
  return out;
}

}  // namespace selvane::rpc::detail
