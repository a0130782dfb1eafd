/*
 * Encodes values into the canonical CBOR form these records use, and decodes CBOR through a cursor
 * that never moves past the end of its input. Every writer call goes through Writer::head, which
 * lays down an item's initial byte and its argument in the shortest width; array and map calls
 * write only a header, so the caller supplies the entries. Reader keeps a position and a nesting
 * depth. read_head decodes one header, enter_array and enter_map raise the depth, and next lowers
 * it when a container ends, so callers must step a container with next until it reports false. All
 * integer readers go through read_integer, which also accepts tagged big numbers, and every error
 * carries the offset where reading stopped.
 */
#include "cbor/cbor.h"

#include <algorithm>
#include <limits>

namespace selvane::cbor {
namespace {

// Major types, which sit in the top three bits of every item's initial byte.
constexpr std::uint8_t kUnsigned = 0;
constexpr std::uint8_t kNegative = 1;
constexpr std::uint8_t kByteString = 2;
constexpr std::uint8_t kTextString = 3;
constexpr std::uint8_t kArray = 4;
constexpr std::uint8_t kMap = 5;
constexpr std::uint8_t kTag = 6;
constexpr std::uint8_t kSimple = 7;

// Additional information 31 marks an indefinite length, or a break when the major type is 7.
constexpr std::uint8_t kIndefinite = 31;
constexpr std::uint64_t kTagPositiveBignum = 2;
constexpr std::uint64_t kTagNegativeBignum = 3;

std::string quote_field(std::string_view field) { return "`" + std::string(field) + "`"; }

// Decimal text of -1 - magnitude, for any 64-bit magnitude.
std::string negative_text(std::uint64_t magnitude) {
  // Widened to 128 bits because magnitude + 1 overflows 64 bits for the largest magnitude. For
  // example, magnitude 4 gives value 5 and the text "-5". The value is never zero, so at least one
  // digit is produced.
  unsigned __int128 value = static_cast<unsigned __int128>(magnitude) + 1;
  std::string digits;
  while (value > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return "-" + digits;
}

}  // namespace

// ---- errors ---------------------------------------------------------------

std::string DecodeError::debug(bool alt) const {
  return util::DebugStruct("DecodeError", alt)
      .field("message", message)
      .field("offset", static_cast<std::uint64_t>(offset))
      .finish();
}

DecodeError DecodeError::missing_field(std::string_view field, std::size_t offset) {
  // quote_field wraps the name in backticks, so missing_field("id") reads: missing field `id`.
  return {"missing field " + quote_field(field), offset};
}

DecodeError DecodeError::duplicate_field(std::string_view field, std::size_t offset) {
  return {"duplicate field " + quote_field(field), offset};
}

DecodeError DecodeError::invalid_type(std::string_view found, std::string_view expected,
                                      std::size_t offset) {
  return {"invalid type: " + std::string(found) + ", expected " + std::string(expected), offset};
}

DecodeError DecodeError::invalid_length(std::size_t length, std::string_view expected,
                                        std::size_t offset) {
  return {"invalid length " + std::to_string(length) + ", expected " + std::string(expected),
          offset};
}

DecodeError DecodeError::custom(std::string_view message, std::size_t offset) {
  return {std::string(message), offset};
}

// ---- writer ---------------------------------------------------------------

void Writer::head(std::uint8_t major, std::uint64_t argument) {
  // The major type is shifted into the top three bits. Arguments below 24 fit in the low five
  // bits, so uint(10) is the single byte 0x0a.
  const auto initial = static_cast<std::uint8_t>(major << 5);
  if (argument < 24) {
    out_.push_back(static_cast<std::uint8_t>(initial | argument));
    return;
  }
  // Larger arguments use the smallest width that holds them, and info 24 to 27 announces 1, 2, 4
  // or 8 following bytes. For example, 500 becomes 0x19 0x01 0xf4.
  int width;
  std::uint8_t info;
  if (argument <= 0xff) {
    width = 1, info = 24;
  } else if (argument <= 0xffff) {
    width = 2, info = 25;
  } else if (argument <= 0xffffffff) {
    width = 4, info = 26;
  } else {
    width = 8, info = 27;
  }
  out_.push_back(static_cast<std::uint8_t>(initial | info));
  // Emits the most significant byte first; the cast keeps only the low byte of each shift.
  for (int i = width - 1; i >= 0; --i) {
    out_.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
  }
}

Writer& Writer::uint(std::uint64_t value) {
  head(kUnsigned, value);
  return *this;
}

Writer& Writer::integer(std::int64_t value) {
  if (value >= 0) {
    head(kUnsigned, static_cast<std::uint64_t>(value));
  } else {
    // Using -(value + 1) instead of -value keeps INT64_MIN from overflowing. For example, -1
    // encodes as argument 0, which is the byte 0x20.
    head(kNegative, static_cast<std::uint64_t>(-(value + 1)));
  }
  return *this;
}

Writer& Writer::bytes(ByteSpan value) {
  // The length is counted in bytes. Text is not checked for UTF-8 here.
  head(kByteString, value.size());
  out_.insert(out_.end(), value.begin(), value.end());
  return *this;
}

Writer& Writer::text(std::string_view value) {
  head(kTextString, value.size());
  out_.insert(out_.end(), value.begin(), value.end());
  return *this;
}

Writer& Writer::array(std::uint64_t length) {
  // Writes only the header. The caller must then write `length` items, or `length` key and value
  // pairs for a map.
  head(kArray, length);
  return *this;
}

Writer& Writer::map(std::uint64_t length) {
  head(kMap, length);
  return *this;
}

Writer& Writer::null() {
  // These are the fixed CBOR simple-value bytes: 0xf6 is null, 0xf5 is true and 0xf4 is false.
  out_.push_back(0xf6);
  return *this;
}

Writer& Writer::boolean(bool value) {
  out_.push_back(value ? 0xf5 : 0xf4);
  return *this;
}

Writer& Writer::byte_array(ByteSpan value) {
  // Bytes below 24 take one output byte and the rest take two. A 32-byte value therefore costs a
  // two-byte header plus 32 to 64 bytes.
  array(value.size());
  for (std::uint8_t b : value) uint(b);
  return *this;
}

// ---- reader ---------------------------------------------------------------

Reader::Reader(ByteSpan data, std::size_t max_depth, std::size_t max_key_length)
    : data_(data), max_depth_(max_depth), max_key_length_(max_key_length) {}

DecodeError Reader::error_here(std::string_view message) const {
  return DecodeError::custom(message, pos_);
}

DecodeResult<Reader::Head> Reader::read_head() {
  // At the end of input the call fails without moving the position.
  if (pos_ >= data_.size()) return util::err(error_here("unexpected end of input"));
  const std::size_t start = pos_;
  const std::uint8_t initial = data_[pos_++];
  // The initial byte splits into the major type (top three bits) and the additional information
  // (low five bits).
  Head head{static_cast<std::uint8_t>(initial >> 5), static_cast<std::uint8_t>(initial & 0x1f), 0,
            false};
  if (head.info < 24) {
    head.argument = head.info;
    return head;
  }
  if (head.info <= 27) {
    // Info 24 to 27 selects 1 << (info - 24) bytes, that is 1, 2, 4 or 8, read big-endian. The
    // subtraction cannot underflow because pos_ never exceeds the size. A short read rewinds to
    // the header's start.
    const std::size_t width = std::size_t{1} << (head.info - 24);
    if (data_.size() - pos_ < width) {
      pos_ = start;
      return util::err(error_here("unexpected end of input"));
    }
    for (std::size_t i = 0; i < width; ++i) head.argument = (head.argument << 8) | data_[pos_++];
    return head;
  }
  // An indefinite length is accepted only for strings, arrays, maps and the break. Integers and
  // tags with info 31, and info 28 to 30 for any major type, are refused. The argument stays 0.
  if (head.info == kIndefinite &&
      (head.major == kByteString || head.major == kTextString || head.major == kArray ||
       head.major == kMap || head.major == kSimple)) {
    head.indefinite = true;
    return head;
  }
  pos_ = start;
  return util::err(error_here("invalid CBOR item header"));
}

DecodeResult<Reader::Head> Reader::peek_head() {
  // The position is restored on success as well as on failure.
  const std::size_t start = pos_;
  auto head = read_head();
  pos_ = start;
  return head;
}

DecodeResult<void> Reader::skip_tags() {
  while (pos_ < data_.size() && (data_[pos_] >> 5) == kTag) SELVANE_TRY(read_head());
  return {};
}

DecodeResult<void> Reader::push_depth() {
  // Every successful push must be matched by one decrement, which skip and next perform when a
  // container ends.
  if (depth_ >= max_depth_) return util::err(error_here("recursion limit exceeded"));
  ++depth_;
  return {};
}

std::string Reader::describe(const Head& head) const {
  switch (head.major) {
    case kUnsigned:
      return "integer `" + std::to_string(head.argument) + "`";
    case kNegative:
      return "integer `" + negative_text(head.argument) + "`";
    case kByteString:
      return "byte array";
    case kTextString:
      return "string";
    case kArray:
      return "sequence";
    case kMap:
      return "map";
    case kTag:
      return "tag";
    default:
      break;
  }
  // The indefinite flag can only be set on major type 7 here, where it marks a break. Info 24 and
  // 0 to 19 fall through to "simple value", with the argument as the number.
  if (head.indefinite) return "break";
  switch (head.info) {
    case 20:
      return "boolean `false`";
    case 21:
      return "boolean `true`";
    case 22:
      return "null";
    case 23:
      return "undefined";
    case 25:
    case 26:
    case 27:
      return "floating point";
    default:
      return "simple value " + std::to_string(head.argument);
  }
}

DecodeResult<Kind> Reader::peek() {
  // Unlike peek_head, this consumes the tags in front of the item, but it leaves the item itself
  // unread.
  SELVANE_TRY(skip_tags());
  Head head = SELVANE_TRY(peek_head());
  switch (head.major) {
    case kUnsigned:
      return Kind::Unsigned;
    case kNegative:
      return Kind::Negative;
    case kByteString:
      return Kind::Bytes;
    case kTextString:
      return Kind::Text;
    case kArray:
      return Kind::Array;
    case kMap:
      return Kind::Map;
    default:
      break;
  }
  if (head.indefinite) return Kind::Break;
  switch (head.info) {
    case 20:
    case 21:
      return Kind::Bool;
    case 22:
      return Kind::Null;
    case 23:
      return Kind::Undefined;
    case 25:
    case 26:
    case 27:
      return Kind::Float;
    default:
      return Kind::Simple;
  }
}

DecodeResult<Bytes> Reader::read_string_body(const Head& head) {
  Bytes out;
  if (!head.indefinite) {
    // Definite string: the length is checked against the remaining input before copying.
    if (data_.size() - pos_ < head.argument) return util::err(error_here("unexpected end of input"));
    out.assign(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
               data_.begin() + static_cast<std::ptrdiff_t>(pos_ + head.argument));
    pos_ += head.argument;
    return out;
  }
  // Indefinite: definite chunks of the same major type up to a break.
  for (;;) {
    Head chunk = SELVANE_TRY(read_head());
    // A break ends the string. Chunks must be definite and of the string's own major type. For
    // example, 0x5f 0x42 'a' 'b' 0x41 'c' 0xff yields "abc". Text chunks are not checked for
    // UTF-8.
    if (chunk.major == kSimple && chunk.indefinite) return out;
    if (chunk.major != head.major || chunk.indefinite) {
      return util::err(error_here("invalid chunk in indefinite-length string"));
    }
    if (data_.size() - pos_ < chunk.argument) return util::err(error_here("unexpected end of input"));
    out.insert(out.end(), data_.begin() + static_cast<std::ptrdiff_t>(pos_),
               data_.begin() + static_cast<std::ptrdiff_t>(pos_ + chunk.argument));
    pos_ += chunk.argument;
  }
}

DecodeResult<Reader::Integer> Reader::read_integer(std::string_view expected) {
  // Small unsigned integers (every byte of a byte array) take the short way.
  if (pos_ < data_.size() && data_[pos_] < 24) return Integer{false, false, data_[pos_++]};
  if (data_.size() - pos_ >= 2 && data_[pos_] == 24) {
    pos_ += 2;
    return Integer{false, false, data_[pos_ - 1]};
  }
  for (;;) {
    const std::size_t start = pos_;
    Head head = SELVANE_TRY(read_head());
    if (head.major == kUnsigned || head.major == kNegative) {
      return Integer{head.major == kNegative, false, head.argument};
    }
    if (head.major != kTag) {
      pos_ = start;
      return util::err(DecodeError::invalid_type(describe(head), expected, start));
    }
    // Tags other than 2 and 3 are passed over, and the loop reads the next header.
    if (head.argument != kTagPositiveBignum && head.argument != kTagNegativeBignum) continue;
    // A big number: a byte string holding the magnitude, big-endian.
    SELVANE_TRY(skip_tags());
    const std::size_t body_start = pos_;
    Head body = SELVANE_TRY(peek_head());
    if (body.major != kByteString) {
      return util::err(DecodeError::invalid_type(describe(body), "bytes", body_start));
    }
    SELVANE_TRY(read_head());
    Bytes magnitude = SELVANE_TRY(read_string_body(body));
    // Leading zero bytes are ignored, so a longer string still fits when at most 8 significant
    // bytes remain. More than 8 sets too_large and leaves the magnitude at 0.
    auto first = std::find_if(magnitude.begin(), magnitude.end(), [](std::uint8_t b) { return b != 0; });
    // Tag 3 holds n for the value -1 - n, the same convention as major type 1.
    Integer out{head.argument == kTagNegativeBignum, false, 0};
    if (magnitude.end() - first > 8) {
      out.too_large = true;
      return out;
    }
    for (auto it = first; it != magnitude.end(); ++it) out.magnitude = (out.magnitude << 8) | *it;
    return out;
  }
}

DecodeResult<std::uint64_t> Reader::read_u64(std::string_view expected) {
  const std::size_t start = pos_;
  Integer value = SELVANE_TRY(read_integer(expected));
  // Negativity is checked first, so a huge negative big number reports "unexpected negative
  // integer".
  if (value.negative) return util::err(DecodeError::custom("unexpected negative integer", start));
  if (value.too_large) return util::err(DecodeError::custom("integer too large", start));
  return value.magnitude;
}

DecodeResult<std::uint32_t> Reader::read_u32(std::string_view expected) {
  const std::size_t start = pos_;
  std::uint64_t value = SELVANE_TRY(read_u64(expected));
  // The error offset is where the integer began, after any tags were skipped by read_integer.
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    return util::err(DecodeError::custom("integer too large", start));
  }
  return static_cast<std::uint32_t>(value);
}

DecodeResult<std::uint8_t> Reader::read_u8(std::string_view expected) {
  const std::size_t start = pos_;
  std::uint64_t value = SELVANE_TRY(read_u64(expected));
  if (value > std::numeric_limits<std::uint8_t>::max()) {
    return util::err(DecodeError::custom("integer too large", start));
  }
  return static_cast<std::uint8_t>(value);
}

DecodeResult<std::int32_t> Reader::read_i32(std::string_view expected) {
  const std::size_t start = pos_;
  Integer value = SELVANE_TRY(read_integer(expected));
  constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
  // Negative: -1 - magnitude >= INT32_MIN exactly when magnitude <= INT32_MAX.
  if (value.too_large || value.magnitude > kMax) {
    return util::err(DecodeError::custom("integer too large", start));
  }
  const auto magnitude = static_cast<std::int32_t>(value.magnitude);
  // With a magnitude of INT32_MAX, -1 - magnitude is exactly INT32_MIN without overflow. The byte
  // 0x20 (negative, magnitude 0) decodes to -1.
  return value.negative ? -1 - magnitude : magnitude;
}

DecodeResult<Bytes> Reader::read_bytes(std::string_view expected) {
  SELVANE_TRY(skip_tags());
  const std::size_t start = pos_;
  Head head = SELVANE_TRY(read_head());
  if (head.major != kByteString) {
    // Rewinds to the item after its tags, so the error offset points at the wrong item.
    pos_ = start;
    return util::err(DecodeError::invalid_type(describe(head), expected, start));
  }
  return read_string_body(head);
}

DecodeResult<Bytes> Reader::read_byte_seq(std::string_view expected) {
  SELVANE_TRY(skip_tags());
  Head head = SELVANE_TRY(peek_head());
  // Otherwise an array is expected. Each element goes through read_u8, so an element above 255
  // fails.
  if (head.major == kByteString) return read_bytes(expected);
  Container array = SELVANE_TRY(enter_array(expected));
  Bytes out;
  // Each element takes at least one input byte, which bounds the reservation.
  if (array.remaining) out.reserve(std::min<std::uint64_t>(*array.remaining, data_.size() - pos_));
  while (SELVANE_TRY(next(array))) out.push_back(SELVANE_TRY(read_u8()));
  return out;
}

DecodeResult<bool> Reader::read_absent() {
  Kind kind = SELVANE_TRY(peek());
  // Tags were consumed by peek even when this reports false, but the item itself stays unread.
  if (kind != Kind::Null && kind != Kind::Undefined) return false;
  SELVANE_TRY(read_head());
  return true;
}

DecodeResult<void> Reader::skip() {
  SELVANE_TRY(skip_tags());
  Head head = SELVANE_TRY(read_head());
  switch (head.major) {
    case kUnsigned:
    case kNegative:
      return {};
    case kByteString:
    case kTextString:
      SELVANE_TRY(read_string_body(head));
      return {};
    case kArray:
    case kMap: {
      SELVANE_TRY(push_depth());
      // A map entry is a key followed by a value, so it is skipped as two items.
      const std::uint64_t per_entry = head.major == kMap ? 2 : 1;
      if (head.indefinite) {
        for (;;) {
          Head peeked = SELVANE_TRY(peek_head());
          // The break is consumed and ends the indefinite container.
          if (peeked.major == kSimple && peeked.indefinite) {
            SELVANE_TRY(read_head());
            break;
          }
          for (std::uint64_t i = 0; i < per_entry; ++i) SELVANE_TRY(skip());
        }
      } else {
        for (std::uint64_t n = 0; n < head.argument; ++n) {
          // Every entry takes at least one byte: a length beyond the input is cut off.
          if (pos_ >= data_.size()) return util::err(error_here("unexpected end of input"));
          for (std::uint64_t i = 0; i < per_entry; ++i) SELVANE_TRY(skip());
        }
      }
      // Undoes push_depth once the container's entries are skipped.
      --depth_;
      return {};
    }
    default:
      // A bare break outside an indefinite container fails. Simple values and floats are already
      // complete, because read_head consumed their argument bytes.
      if (head.indefinite) return util::err(error_here("unexpected break"));
      return {};
  }
}

DecodeResult<Container> Reader::enter_array(std::string_view expected) {
  SELVANE_TRY(skip_tags());
  const std::size_t start = pos_;
  Head head = SELVANE_TRY(read_head());
  if (head.major != kArray) {
    pos_ = start;
    return util::err(DecodeError::invalid_type(describe(head), expected, start));
  }
  // When the depth limit is reached, the position rewinds to the header and the container is not
  // entered.
  if (auto deeper = push_depth(); !deeper) {
    pos_ = start;
    return util::err(std::move(deeper).error());
  }
  // nullopt marks an indefinite container, so next watches for a break instead of counting.
  if (head.indefinite) return Container{std::nullopt};
  return Container{head.argument};
}

DecodeResult<Container> Reader::enter_map(std::string_view expected) {
  SELVANE_TRY(skip_tags());
  const std::size_t start = pos_;
  Head head = SELVANE_TRY(read_head());
  if (head.major != kMap) {
    pos_ = start;
    return util::err(DecodeError::invalid_type(describe(head), expected, start));
  }
  if (auto deeper = push_depth(); !deeper) {
    pos_ = start;
    return util::err(std::move(deeper).error());
  }
  if (head.indefinite) return Container{std::nullopt};
  return Container{head.argument};
}

DecodeResult<bool> Reader::next(Container& container) {
  // Definite container: at zero the depth drops and the container is left. It must be stepped to
  // zero or the depth stays raised. Requiring one byte per remaining entry stops a large claimed
  // length at the end of input.
  if (container.remaining) {
    if (*container.remaining == 0) {
      --depth_;
      return false;
    }
    if (pos_ >= data_.size()) return util::err(error_here("unexpected end of input"));
    --*container.remaining;
    return true;
  }
  // Indefinite container: if the input ends before a break, peek_head fails with "unexpected end
  // of input".
  Head head = SELVANE_TRY(peek_head());
  if (head.major == kSimple && head.indefinite) {
    SELVANE_TRY(read_head());
    --depth_;
    return false;
  }
  return true;
}

DecodeResult<ByteSpan> Reader::read_key() {
  SELVANE_TRY(skip_tags());
  const std::size_t start = pos_;
  Head head = SELVANE_TRY(read_head());
  if (head.major != kTextString && head.major != kByteString) {
    pos_ = start;
    return util::err(DecodeError::invalid_type(describe(head), "str or bytes", start));
  }
  if (head.indefinite) return util::err(DecodeError::custom("indefinite-length map key", start));
  // The length limit is checked before the bounds, so an oversized key fails even when the input
  // is short.
  if (head.argument > max_key_length_) {
    return util::err(DecodeError::custom(
        "map key longer than " + std::to_string(max_key_length_) + " bytes", start));
  }
  if (data_.size() - pos_ < head.argument) return util::err(error_here("unexpected end of input"));
  // The key is a view into the input and is valid only as long as the input buffer lives.
  const ByteSpan key = data_.subspan(pos_, head.argument);
  pos_ += head.argument;
  if (head.major == kTextString && !is_utf8(key)) {
    return util::err(DecodeError::custom("map key is not valid UTF-8", start));
  }
  return key;
}

bool is_utf8(ByteSpan text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t b = text[i];
    std::size_t extra;
    std::uint32_t code;
    // The lead byte's high bits give the sequence length: 110xxxxx has one continuation byte,
    // 1110xxxx two and 11110xxx three. Stray continuation bytes and leads of 0xf8 and above are
    // refused.
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xe0) == 0xc0) {
      extra = 1, code = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      extra = 2, code = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      extra = 3, code = b & 0x07;
    } else {
      return false;
    }
    // Fewer than `extra` bytes after the lead means the sequence is cut off.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((text[i + k] & 0xc0) != 0x80) return false;
      code = (code << 6) | (text[i + k] & 0x3f);
    }
    // Rejects overlong forms (0xc0 0x80 decodes to 0, below the minimum of 0x80), values above
    // U+10FFFF, and the UTF-16 surrogates D800 to DFFF.
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

DecodeResult<void> require_fields(const FieldsSeen& seen, std::span<const std::string_view> names,
                                  std::size_t offset) {
  // Bit i of `seen` answers for names[i]. The first missing name in list order is reported, at the
  // caller's offset.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!seen[i]) return util::err(DecodeError::missing_field(names[i], offset));
  }
  return {};
}

}  // namespace selvane::cbor
