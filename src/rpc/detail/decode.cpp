#include "rpc/detail/decode.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <vector>

namespace selvane::rpc::detail {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;

struct Fault {
  std::vector<std::string> path;  // innermost first
  std::string description;
};

constexpr int kMaxDepth = 100;

WireFormatLite::WireType wire_type_of(const FieldDescriptor& field) {
  return WireFormatLite::WireTypeForFieldType(
      static_cast<WireFormatLite::FieldType>(field.type()));
}

std::optional<Fault> check(std::string_view bytes, const Descriptor& type, int depth);

std::optional<Fault> check_field(const FieldDescriptor& field, std::uint32_t tag,
                                 CodedInputStream& in, int depth) {
  auto wire = WireFormatLite::GetTagWireType(tag);
  auto expected = wire_type_of(field);
  bool packed = field.is_repeated() && field.is_packable() &&
                wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
  if (wire != expected && !packed) {
    return Fault{{}, "invalid wire type: " + std::to_string(wire) + " (expected " +
                         std::to_string(expected) + ")"};
  }
  switch (wire) {
    case WireFormatLite::WIRETYPE_VARINT: {
      std::uint64_t v;
      if (!in.ReadVarint64(&v)) return Fault{{}, "invalid varint"};
      return std::nullopt;
    }
    case WireFormatLite::WIRETYPE_FIXED32: {
      std::uint32_t v;
      if (!in.ReadLittleEndian32(&v)) return Fault{{}, "buffer underflow"};
      return std::nullopt;
    }
    case WireFormatLite::WIRETYPE_FIXED64: {
      std::uint64_t v;
      if (!in.ReadLittleEndian64(&v)) return Fault{{}, "buffer underflow"};
      return std::nullopt;
    }
    case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
      std::uint32_t length;
      if (!in.ReadVarint32(&length)) return Fault{{}, "invalid varint"};
      std::string payload;
      if (!in.ReadString(&payload, static_cast<int>(length))) return Fault{{}, "buffer underflow"};
      if (packed) {
        CodedInputStream items(reinterpret_cast<const std::uint8_t*>(payload.data()),
                               static_cast<int>(payload.size()));
        while (items.BytesUntilLimit() != 0 && !items.ExpectAtEnd()) {
          auto fault = check_field(field, WireFormatLite::MakeTag(field.number(), expected),
                                   items, depth);
          if (fault) return fault;
        }
        return std::nullopt;
      }
      if (field.type() == FieldDescriptor::TYPE_STRING && !is_utf8(payload)) {
        return Fault{{}, "invalid string value: data is not UTF-8 encoded"};
      }
      if (field.type() == FieldDescriptor::TYPE_MESSAGE) {
        if (depth >= kMaxDepth) return Fault{{}, "recursion limit reached"};
        return check(payload, *field.message_type(), depth + 1);
      }
      return std::nullopt;
    }
    default:
      return Fault{{}, "invalid wire type: " + std::to_string(wire)};
  }
}

std::optional<Fault> check(std::string_view bytes, const Descriptor& type, int depth) {
  CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  while (!in.ExpectAtEnd()) {
    std::uint32_t tag = in.ReadTag();
    if (tag == 0 || WireFormatLite::GetTagFieldNumber(tag) == 0) {
      return Fault{{}, "invalid tag value: 0"};
    }
    const FieldDescriptor* field = type.FindFieldByNumber(WireFormatLite::GetTagFieldNumber(tag));
    if (field == nullptr) {
      // Fields the schema does not know are skipped, as long as they are well formed.
      if (!WireFormatLite::SkipField(&in, tag)) return Fault{{}, "invalid unknown field"};
      continue;
    }
    if (auto fault = check_field(*field, tag, in, depth)) {
      fault->path.push_back(type.name() + "." + field->name());
      return fault;
    }
  }
  return std::nullopt;
}

}  // namespace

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
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      point = (point << 6) | (d & 0x3F);
    }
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
  if (auto fault = check(bytes, *message.GetDescriptor(), 0)) {
    for (const auto& entry : fault->path) text += entry + ": ";
    return text + fault->description;
  }
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return text + "invalid message";
  }
  return std::nullopt;
}

}  // namespace selvane::rpc::detail
