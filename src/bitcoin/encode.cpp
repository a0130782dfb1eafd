/*
 * Reads and writes consensus-encoded integers, compact sizes and length-prefixed bytes. Every
 * Reader read goes through take, which advances the position only after a bounds check and hands
 * out views of the input. The write functions append to a byte vector and mirror the reader's
 * encodings, and compact_size_len gives the length that write_compact_size produces.
 */
#include "bitcoin/encode.h"

namespace selvane::bitcoin {

util::Result<ByteSpan, DecodeError> Reader::take(std::size_t n) {
  if (n > remaining()) return DecodeError{decode_error::UnexpectedEnd{}};
  ByteSpan out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

util::Result<std::uint8_t, DecodeError> Reader::u8() {
  ByteSpan b = SELVANE_TRY(take(1));
  return b[0];
}

util::Result<std::uint32_t, DecodeError> Reader::u32le() {
  ByteSpan b = SELVANE_TRY(take(4));
  std::uint32_t v = 0;
  // Builds the value from the last byte down, so the first byte ends up least significant.
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

util::Result<std::uint64_t, DecodeError> Reader::u64le() {
  ByteSpan b = SELVANE_TRY(take(8));
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

util::Result<std::uint64_t, DecodeError> Reader::compact_size() {
  std::uint8_t first = SELVANE_TRY(u8());
  std::uint64_t v = first;
  // min is the smallest value each long form may carry: fd 10 00 decodes to 16, which is below
  // 0xfd, and fails as non-minimal. The size cap then applies to every form.
  std::uint64_t min = 0;
  if (first == 0xfd) {
    ByteSpan b = SELVANE_TRY(take(2));
    v = b[0] | (std::uint64_t{b[1]} << 8);
    min = 0xfd;
  } else if (first == 0xfe) {
    v = SELVANE_TRY(u32le());
    min = 0x10000;
  } else if (first == 0xff) {
    v = SELVANE_TRY(u64le());
    min = 0x100000000ULL;
  }
  if (v < min) return DecodeError{decode_error::NonMinimalCompactSize{}};
  if (v > kMaxCompactSize) return DecodeError{decode_error::OversizedCompactSize{v}};
  return v;
}

util::Result<Bytes, DecodeError> Reader::var_bytes() {
  std::uint64_t n = SELVANE_TRY(compact_size());
  // take rejects a length beyond the remaining bytes before anything is copied.
  ByteSpan b = SELVANE_TRY(take(n));
  return Bytes(b.begin(), b.end());
}

util::Result<void, DecodeError> Reader::finish() const {
  if (remaining() != 0) return DecodeError{decode_error::TrailingData{remaining()}};
  return {};
}

std::optional<std::uint8_t> Reader::peek() const {
  if (remaining() == 0) return std::nullopt;
  return data_[pos_];
}

void write_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }

void write_u32le(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void write_u64le(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Picks the shortest form, the only one Reader::compact_size accepts.
void write_compact_size(Bytes& out, std::uint64_t v) {
  if (v < 0xfd) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xffff) {
    out.push_back(0xfd);
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  } else if (v <= 0xffffffffULL) {
    out.push_back(0xfe);
    write_u32le(out, static_cast<std::uint32_t>(v));
  } else {
    out.push_back(0xff);
    write_u64le(out, v);
  }
}

std::size_t compact_size_len(std::uint64_t v) {
  if (v < 0xfd) return 1;
  if (v <= 0xffff) return 3;
  if (v <= 0xffffffffULL) return 5;
  return 9;
}

void write_bytes(Bytes& out, ByteSpan bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void write_var_bytes(Bytes& out, ByteSpan bytes) {
  write_compact_size(out, bytes.size());
  write_bytes(out, bytes);
}

}  // namespace selvane::bitcoin
