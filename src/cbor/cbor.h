#pragma once
// CBOR (RFC 8949) writer and reader for stored records and DKG messages.
//
// The writer produces the one canonical form these records use: definite
// lengths, every integer and length in its shortest form, no tags, no floats.
//
// The reader is tolerant in the ways stored data and peers need: tags are
// skipped (tags 2 and 3 in front of an integer are big numbers), maps may be
// definite or indefinite, keys may be text or byte strings, a byte string may
// stand where an array of small integers is expected, and bytes after the
// item are ignored. It never reads past its input, never nests deeper than
// its limit and never reads a key longer than its key limit.
#include "util/error.h"
#include "util/result.h"

#include <cstddef>
#include <array>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace selvane::cbor {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// A failure to read an item: a text naming what was found and what was
// expected, and the input offset at which reading stopped.
class DecodeError final : public util::Error {
 public:
  DecodeError(std::string message, std::size_t offset) : message(std::move(message)), offset(offset) {}

  std::string message;
  std::size_t offset = 0;

  std::string display() const override { return message; }
  std::string debug(bool alt = false) const override;

  static DecodeError missing_field(std::string_view field, std::size_t offset = 0);
  static DecodeError duplicate_field(std::string_view field, std::size_t offset = 0);
  static DecodeError invalid_type(std::string_view found, std::string_view expected,
                                  std::size_t offset = 0);
  static DecodeError invalid_length(std::size_t length, std::string_view expected,
                                    std::size_t offset = 0);
  static DecodeError custom(std::string_view message, std::size_t offset = 0);
};

// A failure to write a value that has no encoding (such as a time before the
// UNIX epoch).
namespace encode_error {
using Value = util::Wrap<"Value", "", util::Message, util::NoCause>;
}
struct EncodeError : util::ErrorEnum<EncodeError, encode_error::Value> {
  using ErrorEnum::ErrorEnum;
};

template <class T>
using DecodeResult = util::Result<T, DecodeError>;

// ---- writer ---------------------------------------------------------------

class Writer {
 public:
  // `capacity` bytes are reserved up front (so that a buffer holding a secret
  // is not copied around while it grows).
  explicit Writer(std::size_t capacity = 0) { out_.reserve(capacity); }

  Writer& uint(std::uint64_t value);
  // Major type 0 for non-negative values, 1 (argument -1 - value) otherwise.
  Writer& integer(std::int64_t value);
  Writer& bytes(ByteSpan value);
  Writer& text(std::string_view value);
  Writer& array(std::uint64_t length);
  Writer& map(std::uint64_t length);
  Writer& null();
  Writer& boolean(bool value);
  // A fixed byte array written as an array of unsigned integers, one per byte.
  Writer& byte_array(ByteSpan value);

  const Bytes& data() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void head(std::uint8_t major, std::uint64_t argument);
  Bytes out_;
};

// ---- reader ---------------------------------------------------------------

inline constexpr std::size_t kDefaultMaxDepth = 256;
inline constexpr std::size_t kDefaultMaxKeyLength = 4096;

// What the next item is, once tags in front of it are skipped.
enum class Kind { Unsigned, Negative, Bytes, Text, Array, Map, Bool, Null, Undefined, Float, Simple, Break };

// Which fields of a record appeared (records have at most 64).
class FieldsSeen {
 public:
  bool operator[](std::size_t index) const { return ((bits_ >> index) & 1) != 0; }
  void set(std::size_t index) { bits_ |= std::uint64_t{1} << index; }

 private:
  std::uint64_t bits_ = 0;
};

// Fails with the missing-field error of the first of `names` not in `seen`.
DecodeResult<void> require_fields(const FieldsSeen& seen, std::span<const std::string_view> names,
                                  std::size_t offset);

// An open array or map: its remaining entries (nullopt when indefinite).
struct Container {
  std::optional<std::uint64_t> remaining;
};

class Reader {
 public:
  explicit Reader(ByteSpan data, std::size_t max_depth = kDefaultMaxDepth,
                  std::size_t max_key_length = kDefaultMaxKeyLength);

  std::size_t offset() const { return pos_; }

  // The kind of the next item; tags in front of it are consumed.
  DecodeResult<Kind> peek();

  // Integers of a given width. `expected` names the type for error texts.
  // A negative value fails with "unexpected negative integer", a value that
  // does not fit with "integer too large".
  DecodeResult<std::uint64_t> read_u64(std::string_view expected = "u64");
  DecodeResult<std::uint32_t> read_u32(std::string_view expected = "u32");
  DecodeResult<std::uint8_t> read_u8(std::string_view expected = "u8");
  DecodeResult<std::int32_t> read_i32(std::string_view expected = "i32");

  // A byte string (definite or indefinite).
  DecodeResult<Bytes> read_bytes(std::string_view expected = "bytes");
  // A byte string or an array of unsigned integers below 256.
  DecodeResult<Bytes> read_byte_seq(std::string_view expected = "a sequence");
  // As read_byte_seq, holding exactly N bytes.
  template <std::size_t N>
  DecodeResult<std::array<std::uint8_t, N>> read_byte_array();

  // Consumes null or undefined and reports true; leaves anything else.
  DecodeResult<bool> read_absent();

  // Skips one complete item of any kind.
  DecodeResult<void> skip();

  // Containers: enter, step through with next(), and the container is left
  // when next() reports false.
  DecodeResult<Container> enter_array(std::string_view expected);
  DecodeResult<Container> enter_map(std::string_view expected);
  DecodeResult<bool> next(Container& container);

  // A map key: a definite text or byte string of at most the key limit;
  // a view into the input.
  DecodeResult<ByteSpan> read_key();

  // A record: a map whose keys name fields. `field` is called with the index
  // of each known field, positioned at its value; values of other keys are
  // skipped; a repeated field fails with "duplicate field `name`". Returns
  // which fields were seen; the caller decides about missing ones.
  template <class Field>
  DecodeResult<FieldsSeen> read_fields(std::span<const std::string_view> names, std::string_view expected,
                                       Field&& field);

  // A list: an array whose elements `element` reads, or a byte string whose
  // bytes `byte` receives in turn (most lists reject them; an empty byte
  // string is the empty list).
  template <class Element, class Byte>
  DecodeResult<void> read_list(std::string_view expected, Element&& element, Byte&& byte);

 private:
  struct Head {
    std::uint8_t major;
    std::uint8_t info;
    std::uint64_t argument;  // value, length or simple value; 0 when indefinite
    bool indefinite;
  };
  struct Integer {
    bool negative;      // value is -1 - magnitude
    bool too_large;     // magnitude does not fit in 64 bits
    std::uint64_t magnitude;
  };

  DecodeResult<Head> read_head();
  DecodeResult<Head> peek_head();
  DecodeResult<void> skip_tags();
  DecodeResult<Integer> read_integer(std::string_view expected);
  DecodeResult<Bytes> read_string_body(const Head& head);
  DecodeResult<void> push_depth();
  std::string describe(const Head& head) const;
  DecodeError error_here(std::string_view message) const;

  ByteSpan data_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  std::size_t max_key_length_;
};

template <std::size_t N>
DecodeResult<std::array<std::uint8_t, N>> Reader::read_byte_array() {
  std::array<std::uint8_t, N> out{};
  const std::size_t start = pos_;
  if (SELVANE_TRY(peek()) == Kind::Bytes) {
    Bytes bytes = SELVANE_TRY(read_bytes());
    if (bytes.size() != N) {
      return util::err(DecodeError::invalid_length(bytes.size(), "an array of length " + std::to_string(N), start));
    }
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
  }
  Container array = SELVANE_TRY(enter_array("a sequence"));
  std::size_t count = 0;
  while (SELVANE_TRY(next(array))) {
    const std::uint8_t b = SELVANE_TRY(read_u8());
    if (count < N) out[count] = b;
    ++count;
  }
  if (count != N) return util::err(DecodeError::invalid_length(count, "an array of length " + std::to_string(N), start));
  return out;
}

template <class Field>
DecodeResult<FieldsSeen> Reader::read_fields(std::span<const std::string_view> names, std::string_view expected,
                                             Field&& field) {
  Container map = SELVANE_TRY(enter_map(expected));
  FieldsSeen seen;
  while (SELVANE_TRY(next(map))) {
    const std::size_t key_start = pos_;
    const ByteSpan key = SELVANE_TRY(read_key());
    const std::string_view key_text(reinterpret_cast<const char*>(key.data()), key.size());
    const auto it = std::find(names.begin(), names.end(), key_text);
    if (it == names.end()) {
      SELVANE_TRY(skip());
      continue;
    }
    const auto index = static_cast<std::size_t>(it - names.begin());
    if (seen[index]) return util::err(DecodeError::duplicate_field(names[index], key_start));
    seen.set(index);
    SELVANE_TRY(field(index));
  }
  return seen;
}

template <class Element, class Byte>
DecodeResult<void> Reader::read_list(std::string_view expected, Element&& element, Byte&& byte) {
  if (SELVANE_TRY(peek()) == Kind::Bytes) {
    Bytes bytes = SELVANE_TRY(read_bytes(expected));
    for (std::uint8_t b : bytes) SELVANE_TRY(byte(b));
    return {};
  }
  Container array = SELVANE_TRY(enter_array(expected));
  while (SELVANE_TRY(next(array))) SELVANE_TRY(element());
  return {};
}

// True when `text` is well-formed UTF-8.
bool is_utf8(ByteSpan text);

}  // namespace selvane::cbor
