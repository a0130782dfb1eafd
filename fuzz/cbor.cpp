// CBOR from the store and from peers.
// Properties: reading never fails hard; a walk that reads every item agrees
// with skip() on where the item ends; what was read, written back with the
// canonical writer, reads back to the same values and writes the same bytes
// again.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cbor/cbor.h"
#include "driver/fuzz_check.h"

using namespace selvane;
using cbor::Kind;

namespace {

// What the walk read. Floats, simple values and undefined are kept as null:
// the writer has no form for them.
struct Value {
  // Floats, simple values, null and undefined all keep the default Null type.
  enum class Type { Unsigned, Negative, Bytes, Text, Array, Map, Bool, Null } type = Type::Null;
  // Holds the value only for Unsigned; negative and flag serve Negative and Bool the same way.
  std::uint64_t number = 0;
  std::int32_t negative = 0;
  bool flag = false;
  // Holds byte strings and also the UTF-8 bytes of text.
  cbor::Bytes bytes;
  std::vector<Value> items;                       // array elements
  std::vector<std::pair<Value, Value>> entries;   // map entries; keys are Bytes or Text
  friend bool operator==(const Value&, const Value&) = default;
};

// Reads one item from r's position, descending into arrays and maps, and gives nullopt on any
// reader failure or a depth past 64. data is the whole buffer, used only to look at a boolean's
// head byte.
std::optional<Value> walk(cbor::Reader& r, cbor::ByteSpan data, std::size_t depth) {
  if (depth > 64) return std::nullopt;  // keeps the walk's own stack small
  auto kind = r.peek();
  if (!kind) return std::nullopt;
  Value v;
  switch (*kind) {
    case Kind::Unsigned: {
      auto n = r.read_u64();
      if (!n) return std::nullopt;
      v.type = Value::Type::Unsigned;
      v.number = *n;
      break;
    }
    case Kind::Negative: {
      // A negative integer that read_i32 refuses ends the walk, so it never reaches the writer.
      auto n = r.read_i32();
      if (!n) return std::nullopt;
      v.type = Value::Type::Negative;
      v.negative = *n;
      break;
    }
    case Kind::Bytes: {
      auto b = r.read_bytes();
      if (!b) return std::nullopt;
      v.type = Value::Type::Bytes;
      v.bytes = std::move(*b);
      break;
    }
    case Kind::Text: {
      auto t = r.read_key();
      if (!t) return std::nullopt;
      v.type = Value::Type::Text;
      v.bytes.assign(t->begin(), t->end());
      break;
    }
    case Kind::Array: {
      auto c = r.enter_array("array");
      if (!c) return std::nullopt;
      v.type = Value::Type::Array;
      for (;;) {
        // An error ends the walk; false means the container has ended.
        auto more = r.next(*c);
        if (!more) return std::nullopt;
        if (!*more) break;
        auto item = walk(r, data, depth + 1);
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
      }
      break;
    }
    case Kind::Map: {
      auto c = r.enter_map("map");
      if (!c) return std::nullopt;
      v.type = Value::Type::Map;
      for (;;) {
        auto more = r.next(*c);
        if (!more) return std::nullopt;
        if (!*more) break;
        // The kind is peeked before read_key, because read_key gives a text key and a byte-string
        // key in the same byte form.
        auto key_kind = r.peek();
        if (!key_kind) return std::nullopt;
        auto key = r.read_key();
        if (!key) return std::nullopt;
        Value k;
        k.type = *key_kind == Kind::Text ? Value::Type::Text : Value::Type::Bytes;
        k.bytes.assign(key->begin(), key->end());
        auto value = walk(r, data, depth + 1);
        if (!value) return std::nullopt;
        v.entries.emplace_back(std::move(k), std::move(*value));
      }
      break;
    }
    case Kind::Bool: {
      // The head byte at the current offset decides the flag: 0xf5 is true, anything else false;
      // skip then moves past it.
      if (r.offset() >= data.size()) return std::nullopt;
      v.type = Value::Type::Bool;
      v.flag = data[r.offset()] == 0xf5;
      if (!r.skip()) return std::nullopt;
      break;
    }
    case Kind::Null:
    case Kind::Undefined: {
      // Null and undefined were just peeked, so read_absent must accept them; undefined is then
      // rewritten as null.
      auto absent = r.read_absent();
      FUZZ_CHECK(absent && *absent);
      break;
    }
    case Kind::Float:
    case Kind::Simple:
      // The item is consumed but stays Null; its null rewrite reads back as Null, so the
      // comparisons still hold.
      if (!r.skip()) return std::nullopt;
      break;
    // A break marker where an item belongs fails the walk.
    case Kind::Break:
      return std::nullopt;
  }
  return v;
}

// Array and map heads take their counts from the vectors, so every container is written with a
// definite length.
void write(cbor::Writer& w, const Value& v) {
  switch (v.type) {
    case Value::Type::Unsigned: w.uint(v.number); break;
    case Value::Type::Negative: w.integer(v.negative); break;
    case Value::Type::Bytes: w.bytes(v.bytes); break;
    case Value::Type::Text:
      w.text(std::string_view(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size()));
      break;
    case Value::Type::Array:
      w.array(v.items.size());
      for (const auto& item : v.items) write(w, item);
      break;
    case Value::Type::Map:
      w.map(v.entries.size());
      for (const auto& [key, value] : v.entries) {
        write(w, key);
        write(w, value);
      }
      break;
    case Value::Type::Bool: w.boolean(v.flag); break;
    case Value::Type::Null: w.null(); break;
  }
}

// The typed reads that records use, each on a fresh reader.
void typed_reads(cbor::ByteSpan input) {
  { cbor::Reader r(input); (void)r.read_u32(); }
  { cbor::Reader r(input); (void)r.read_u8(); }
  { cbor::Reader r(input); (void)r.read_byte_seq(); }
  { cbor::Reader r(input); (void)r.read_byte_array<32>(); }
  {
    cbor::Reader r(input);
    // Each of the three named fields is skipped rather than decoded.
    static constexpr std::string_view kNames[] = {"id", "value", "spk"};
    (void)r.read_fields(kNames, "a record", [&](std::size_t) { return r.skip(); });
  }
  {
    cbor::Reader r(input);
    (void)r.read_list("a list", [&] { return r.read_u64().has_value() ? cbor::DecodeResult<void>{}
                                                                       : r.skip(); },
                      [](std::uint8_t) { return cbor::DecodeResult<void>{}; });
  }
  { cbor::Reader r(input, 4, 8); (void)r.skip(); }
  (void)cbor::is_utf8(input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes_of(data, size);
  typed_reads(input);

  // A separate reader measures where the first item ends, for comparison with the walk.
  cbor::Reader skipper(input);
  const bool skipped = static_cast<bool>(skipper.skip());
  // The offset stays within the input even when skip fails.
  FUZZ_CHECK(skipper.offset() <= size);

  cbor::Reader reader(input);
  auto value = walk(reader, input, 0);
  if (!value) return 0;
  // Only the first item is compared, so bytes after it are allowed.
  FUZZ_CHECK(skipped);
  FUZZ_CHECK(skipper.offset() == reader.offset());

  cbor::Writer writer;
  write(writer, *value);
  const cbor::Bytes first = writer.take();

  cbor::Reader again(first);
  auto reread = walk(again, first, 0);
  FUZZ_CHECK(reread);
  FUZZ_CHECK(*reread == *value);
  // The canonical bytes hold exactly one item, so the re-read must end at their last byte.
  FUZZ_CHECK(again.offset() == first.size());

  cbor::Writer second;
  write(second, *reread);
  // Writing the re-read value gives the same bytes, so the canonical form is a fixed point.
  FUZZ_CHECK(second.data() == first);
  return 0;
}
