/*
 * Checks a protobuf request's wire bytes against the message's descriptor before parsing, so that
 * a malformed request is refused with the failing field's path and the fault. Reader walks the
 * bytes once, front to back. check_message reads each key and looks the field up by number. Known
 * fields go to check_field, and unknown ones go to skip_field. Nested messages and packed repeated
 * scalars pass through read_delimited, which calls check_message again one level deeper. A fault
 * collects field names as it unwinds. Only when every byte checks does decode_message call
 * ParseFromArray to fill the message.
 */
#include "rpc/detail/decode.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/wire_format_lite.h>

#include <vector>

namespace selvane::rpc::detail {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;

struct Fault {
  std::vector<std::string> path;  // innermost first
  std::string description;
};

// Bounds how deeply nested messages and groups may recurse, so a request built of deep nesting is
// refused instead of exhausting the stack.
constexpr int kMaxDepth = 100;

// The enumerators are in protobuf's wire-type order, 0 to 5. That lets key() cast a key's low
// three bits directly, and lets expected_wire cast WireTypeForFieldType's result.
enum class Wire : std::uint8_t { Varint, SixtyFourBit, LengthDelimited, StartGroup, EndGroup, ThirtyTwoBit };

std::string_view wire_name(Wire wire) {
  static constexpr std::string_view kNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                                "StartGroup", "EndGroup",     "ThirtyTwoBit"};
  // Indexing assumes the value is 0 to 5, which key() ensures by refusing wire types above 5.
  return kNames[static_cast<std::size_t>(wire)];
}

Wire expected_wire(const FieldDescriptor& field) {
  return static_cast<Wire>(
      WireFormatLite::WireTypeForFieldType(static_cast<WireFormatLite::FieldType>(field.type())));
}

struct Key {
  std::uint32_t number;
  Wire wire;
};

// Reads the whole request. A nested message is not cut out of its parent:
// its fields read on into the parent's bytes, and only the check at its end
// tells that it went past its length, so that an overrun is told apart from
// a request that simply ends early.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }

  // Little-endian base-128 over at most ten bytes, seven bits each. For example, the bytes 0xAC
  // 0x02 give 0x2C | (2 << 7) = 300. Running out of bytes mid-number is a fault.
  std::optional<Fault> varint(std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ == bytes_.size()) return Fault{{}, "invalid varint"};
      auto byte = static_cast<std::uint8_t>(bytes_[pos_++]);
      // The tenth byte may carry only the top bit of a 64-bit value.
      if (i == 9 && byte > 1) return Fault{{}, "invalid varint"};
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) return std::nullopt;
    }
    return Fault{{}, "invalid varint"};
  }

  std::optional<Fault> key(Key& out) {
    std::uint64_t raw;
    if (auto fault = varint(raw)) return fault;
    // The number is the top bits and the wire type the low three. For example, raw 0x0A gives
    // field 1 and wire 2 (LengthDelimited).
    if (raw > 0xFFFFFFFFu) return Fault{{}, "invalid key value: " + std::to_string(raw)};
    auto wire = raw & 0x07;
    if (wire > 5) return Fault{{}, "invalid wire type value: " + std::to_string(wire)};
    out = Key{static_cast<std::uint32_t>(raw >> 3), static_cast<Wire>(wire)};
    // Field number 0 is not valid in protobuf, whatever the wire type.
    if (out.number == 0) return Fault{{}, "invalid tag value: 0"};
    return std::nullopt;
  }

  // A length prefix that fits in what is left of the request.
  std::optional<Fault> length(std::size_t& out) {
    std::uint64_t value;
    if (auto fault = varint(value)) return fault;
    // Checked only against the rest of the whole request, not the enclosing message.
    // read_delimited catches a field that overruns its parent after the fact.
    if (value > remaining()) return Fault{{}, "buffer underflow"};
    out = static_cast<std::size_t>(value);
    return std::nullopt;
  }

  std::optional<Fault> skip(std::size_t count) {
    if (count > remaining()) return Fault{{}, "buffer underflow"};
    pos_ += count;
    return std::nullopt;
  }

  // Does no bounds check of its own. Callers pass a length that length() has already checked
  // against remaining().
  std::string_view take(std::size_t count) {
    auto out = bytes_.substr(pos_, count);
    pos_ += count;
    return out;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

std::optional<Fault> check_message(Reader& in, const Descriptor& type, int depth, std::size_t end_remaining);

// Reads the fields of a delimited region until `end_remaining` bytes are left
// and fails when a field read past that point.
template <class ReadOne>
std::optional<Fault> read_delimited(Reader& in, ReadOne read_one) {
  std::size_t length;
  if (auto fault = in.length(length)) return fault;
  // How many bytes must be left once the region is read. For example, with 50 bytes left after the
  // prefix and a length of 20, this gives 30. It cannot underflow, because length() refused any
  // length above remaining().
  const std::size_t end_remaining = in.remaining() - length;
  while (in.remaining() > end_remaining) {
    if (auto fault = read_one(end_remaining)) return fault;
  }
  // The loop stops at or below the end, so a last field that crossed the boundary leaves fewer
  // bytes than end_remaining.
  if (in.remaining() != end_remaining) return Fault{{}, "delimited length exceeded"};
  return std::nullopt;
}

std::optional<Fault> skip_field(Reader& in, Key key, int depth) {
  // Only groups recurse here. The depth keeps nested groups inside unknown fields under the same
  // bound as messages.
  if (depth >= kMaxDepth) return Fault{{}, "recursion limit reached"};
  switch (key.wire) {
    case Wire::Varint: {
      std::uint64_t ignored;
      return in.varint(ignored);
    }
    case Wire::SixtyFourBit: return in.skip(8);
    case Wire::ThirtyTwoBit: return in.skip(4);
    case Wire::LengthDelimited: {
      std::uint64_t length;
      if (auto fault = in.varint(length)) return fault;
      if (length > in.remaining()) return Fault{{}, "buffer underflow"};
      return in.skip(static_cast<std::size_t>(length));
    }
    // Skips a group's fields until its end tag. An end tag whose number differs from the start
    // tag's is a fault.
    case Wire::StartGroup:
      for (;;) {
        Key inner;
        if (auto fault = in.key(inner)) return fault;
        if (inner.wire == Wire::EndGroup) {
          if (inner.number != key.number) return Fault{{}, "unexpected end group tag"};
          return std::nullopt;
        }
        if (auto fault = skip_field(in, inner, depth + 1)) return fault;
      }
    // An end tag with no open group before it.
    case Wire::EndGroup: return Fault{{}, "unexpected end group tag"};
  }
  return std::nullopt;
}

std::optional<Fault> check_scalar(Reader& in, Wire wire) {
  switch (wire) {
    case Wire::Varint: {
      std::uint64_t ignored;
      return in.varint(ignored);
    }
    case Wire::SixtyFourBit: return in.skip(8);
    case Wire::ThirtyTwoBit: return in.skip(4);
    default: return std::nullopt;
  }
}

std::optional<Fault> check_field(Reader& in, const FieldDescriptor& field, Key key, int depth) {
  const Wire expected = expected_wire(field);
  // Packed encoding: a repeated scalar sent as one length-delimited run is accepted, and each
  // element is read with the scalar's own wire type until the run ends.
  if (field.is_repeated() && field.is_packable() && key.wire == Wire::LengthDelimited) {
    return read_delimited(in, [&](std::size_t) { return check_scalar(in, expected); });
  }
  // Any other encoding must use exactly the wire type the schema gives the field.
  if (key.wire != expected) {
    return Fault{{}, "invalid wire type: " + std::string(wire_name(key.wire)) + " (expected " +
                         std::string(wire_name(expected)) + ")"};
  }
  if (expected != Wire::LengthDelimited) return check_scalar(in, expected);
  // The nested message's fields are read in place inside the parent's bytes, one level deeper.
  if (field.type() == FieldDescriptor::TYPE_MESSAGE) {
    if (depth >= kMaxDepth) return Fault{{}, "recursion limit reached"};
    return read_delimited(in, [&](std::size_t end_remaining) {
      return check_message(in, *field.message_type(), depth + 1, end_remaining);
    });
  }
  // Strings and bytes: the length prefix, then the payload. Only TYPE_STRING must be UTF-8.
  std::size_t length;
  if (auto fault = in.length(length)) return fault;
  auto payload = in.take(length);
  if (field.type() == FieldDescriptor::TYPE_STRING && !is_utf8(payload)) {
    return Fault{{}, "invalid string value: data is not UTF-8 encoded"};
  }
  return std::nullopt;
}

// Reads fields of `type` until no more than `end_remaining` bytes are left.
std::optional<Fault> check_message(Reader& in, const Descriptor& type, int depth, std::size_t end_remaining) {
  // At the top level end_remaining is 0, so reading goes to the end of the buffer.
  while (in.remaining() > end_remaining) {
    Key key;
    if (auto fault = in.key(key)) return fault;
    const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(key.number));
    if (field == nullptr) {
      // Fields the schema does not know are skipped, as long as they are well formed.
      if (auto fault = skip_field(in, key, depth)) return fault;
      continue;
    }
    if (auto fault = check_field(in, *field, key, depth)) {
      // Names are pushed as the fault unwinds. A fault in Inner.x inside Outer.inner gives the
      // path {"Inner.x", "Outer.inner"}, so the text reads "Inner.x: Outer.inner: fault".
      fault->path.push_back(type.name() + "." + field->name());
      return fault;
    }
  }
  return std::nullopt;
}

}  // namespace

// The lead byte decides how many continuation bytes follow. Overlong forms, code points above
// U+10FFFF and surrogates are refused. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which
// is at least 0x80 and accepted. C0 80 gives 0, below 0x80, and is refused as overlong.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t point;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      point = c & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence that would run past the end. With size 2, i 0 and extra 1, 1 >= 2 is
    // false, so the sequence is read.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      point = (point << 6) | (d & 0x3F);
    }
    // The smallest code point each length may encode, indexed by the count of continuation bytes.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (point < kMin[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

std::optional<std::string> decode_message(std::string_view bytes,
                                          google::protobuf::Message& message) {
  std::string text = "failed to decode Protobuf message: ";
  Reader in(bytes);
  if (auto fault = check_message(in, *message.GetDescriptor(), 0, 0)) {
    for (const auto& entry : fault->path) text += entry + ": ";
    return text + fault->description;
  }
  // The bytes may pass the check above and still fail the library's parse. That case gets the
  // generic "invalid message" with no path.
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return text + "invalid message";
  }
  return std::nullopt;
}

}  // namespace selvane::rpc::detail
