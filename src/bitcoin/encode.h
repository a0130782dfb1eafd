#pragma once
// Consensus encoding: little-endian integers, compact sizes and
// length-prefixed byte strings, read with strict bounds.
#include <cstdint>
#include <span>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace selvane::bitcoin {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// The largest length or count a compact size may announce (32 MiB), as the
// network's own decoder enforces.
inline constexpr std::uint64_t kMaxCompactSize = 0x02000000;

namespace decode_error {
using UnexpectedEnd = util::Unit<"UnexpectedEnd", "unexpected end of data">;
using NonMinimalCompactSize = util::Unit<"NonMinimalCompactSize", "non-minimal compact size">;
using OversizedCompactSize =
    util::Wrap<"OversizedCompactSize", "compact size too large: ", std::uint64_t>;
using TrailingData = util::Wrap<"TrailingData", "data not consumed entirely, bytes left: ", std::uint64_t>;
using SuperfluousWitness = util::Unit<"SuperfluousWitness", "superfluous witness record">;
using UnknownSegwitFlag = util::Wrap<"UnknownSegwitFlag", "unknown segwit flag: ", std::uint64_t>;
using WitnessNotAllowed = util::Unit<"WitnessNotAllowed", "witness serialization not allowed here">;
}  // namespace decode_error

// Failure to decode a consensus-encoded value.
struct DecodeError
    : util::ErrorEnum<DecodeError, decode_error::UnexpectedEnd, decode_error::NonMinimalCompactSize,
                      decode_error::OversizedCompactSize, decode_error::TrailingData,
                      decode_error::SuperfluousWitness, decode_error::UnknownSegwitFlag,
                      decode_error::WitnessNotAllowed> {
  using ErrorEnum::ErrorEnum;
};

// Reads consensus-encoded values from a byte string; never reads past its end.
class Reader {
 public:
  explicit Reader(ByteSpan data) : data_(data) {}

  util::Result<std::uint8_t, DecodeError> u8();
  util::Result<std::uint32_t, DecodeError> u32le();
  util::Result<std::uint64_t, DecodeError> u64le();
  // Minimal encoding, at most kMaxCompactSize.
  util::Result<std::uint64_t, DecodeError> compact_size();
  // The next n bytes (a view into the input).
  util::Result<ByteSpan, DecodeError> take(std::size_t n);
  // A compact size length, then that many bytes.
  util::Result<Bytes, DecodeError> var_bytes();
  // Fails unless every byte was read.
  util::Result<void, DecodeError> finish() const;

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  // Peeks at the next byte; nullopt at the end.
  std::optional<std::uint8_t> peek() const;

 private:
  ByteSpan data_;
  std::size_t pos_ = 0;
};

void write_u8(Bytes& out, std::uint8_t v);
void write_u32le(Bytes& out, std::uint32_t v);
void write_u64le(Bytes& out, std::uint64_t v);
void write_compact_size(Bytes& out, std::uint64_t v);
void write_bytes(Bytes& out, ByteSpan bytes);
// Compact size length, then the bytes.
void write_var_bytes(Bytes& out, ByteSpan bytes);
// Length of the compact size encoding of v: 1, 3, 5 or 9.
std::size_t compact_size_len(std::uint64_t v);

}  // namespace selvane::bitcoin
