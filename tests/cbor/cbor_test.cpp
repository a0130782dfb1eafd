/*
 * Checks the CBOR Writer, the Reader and the two error types byte for byte against hex. A Writer's
 * calls chain and take() returns the encoded bytes. A Reader walks a buffer from its offset, and
 * each read, skip or field call returns a DecodeResult whose error message is compared exactly.
 * The hex helpers convert between test text and bytes, and read_ab shows read_fields feeding each
 * known key's value to a callback.
 */
#include "cbor/cbor.h"
#include "util/hex.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace selvane::cbor {
namespace {

// The from_hex result is dereferenced without a check, so every test string must be valid hex.
Bytes hex(std::string_view text) { return *util::from_hex(text); }
std::string hex(const Bytes& bytes) { return util::to_hex(bytes); }

// Values 0 to 23 fit in the header byte; larger ones follow 0x18, 0x19, 0x1a or 0x1b with 1, 2, 4
// or 8 bytes. For example, 24 is 18 18 and 256 is 19 0100.
TEST(Writer, IntegersAndLengthsTakeTheirShortestForm) {
  struct Case {
    std::uint64_t value;
    const char* expected;
  };
  const Case cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65535, "19ffff"},
      {65536, "1a00010000"},
      {4294967295, "1affffffff"},
      {4294967296, "1b0000000100000000"},
      {std::numeric_limits<std::uint64_t>::max(), "1bffffffffffffffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(Writer().uint(c.value).take()), c.expected) << c.value;
  }
  // Lengths use the same widths under each major type: an array of 24 is 98 18, a map of 3 is a3,
  // the 3-character text is 63 followed by its bytes, and 256 bytes start with 59 0100.
  EXPECT_EQ(hex(Writer().array(24).take()), "9818");
  EXPECT_EQ(hex(Writer().map(3).take()), "a3");
  EXPECT_EQ(hex(Writer().text("idx").take()), "63696478");
  EXPECT_EQ(hex(Writer().bytes(Bytes(256, 0xaa)).take()).substr(0, 6), "590100");
}

// Major type 1 stores -1 - n: -1 gives 0 (0x20), -24 gives 23 (0x37), -25 gives 24 (38 18), and
// INT32_MIN gives 0x7fffffff after 0x3a.
TEST(Writer, NegativeIntegersUseMajorTypeOne) {
  EXPECT_EQ(hex(Writer().integer(-1).take()), "20");
  EXPECT_EQ(hex(Writer().integer(-24).take()), "37");
  EXPECT_EQ(hex(Writer().integer(-25).take()), "3818");
  EXPECT_EQ(hex(Writer().integer(std::numeric_limits<std::int32_t>::min()).take()), "3a7fffffff");
  EXPECT_EQ(hex(Writer().integer(2).take()), "02");
}

// Each byte is written as an unsigned integer under an array header, so 0x18 and 0xff take two
// bytes each (18 18, 18 ff), while 0x00 and 0x17 take one.
TEST(Writer, FixedByteArraysAreArraysOfSmallIntegers) {
  const Bytes bytes = {0x00, 0x17, 0x18, 0xff};
  EXPECT_EQ(hex(Writer().byte_array(bytes).take()), "840017181818ff");
  EXPECT_EQ(hex(Writer().null().boolean(true).boolean(false).take()), "f6f5f4");
}

// read_u64 accepts non-shortest widths, skips tags, and takes tag-2 bignums with leading zeros as
// long as the value fits 64 bits. Tag-3 bignums and major type 1 are refused as negative. 0x1c is
// a reserved header, and 19 ff announces two bytes but holds one.
TEST(Reader, IntegersOfEveryWidthAndBignums) {
  struct Case {
    const char* input;
    std::optional<std::uint64_t> u64;  // nullopt: fails
    const char* failure;
  };
  const Case cases[] = {
      {"1b0000000000000005", 5, ""},              // non-shortest forms are well-formed
      {"c11a00000005", 5, ""},                    // tag skipped
      {"c24105", 5, ""},                          // positive bignum
      {"c249000000000000000001", 1, ""},          // leading zeros
      {"c249010000000000000000", std::nullopt, "integer too large"},
      {"c34100", std::nullopt, "unexpected negative integer"},
      {"20", std::nullopt, "unexpected negative integer"},
      {"f6", std::nullopt, "invalid type: null, expected u64"},
      {"4100", std::nullopt, "invalid type: byte array, expected u64"},
      {"1c", std::nullopt, "invalid CBOR item header"},
      {"19ff", std::nullopt, "unexpected end of input"},
  };
  for (const auto& c : cases) {
    Bytes input = hex(c.input);
    Reader reader(input);
    auto result = reader.read_u64();
    if (c.u64) {
      ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error().message;
      EXPECT_EQ(*result, *c.u64) << c.input;
    } else {
      ASSERT_FALSE(result.has_value()) << c.input;
      EXPECT_EQ(result.error().message, c.failure) << c.input;
    }
  }
}

// Narrow reads decode first and then check the range. For read_i32, 3a 80000000 is -1 - 2^31, one
// below the minimum, and is reported as too large too. The tag-3 bignum 41 01 gives -1 - 1 = -2.
TEST(Reader, NarrowIntegersRejectWhatDoesNotFit) {
  Bytes max32 = hex("1affffffff");
  Bytes over32 = hex("1b0000000100000000");
  EXPECT_EQ(*Reader(max32).read_u32(), 4294967295u);
  EXPECT_EQ(Reader(over32).read_u32().error().message, "integer too large");
  Bytes byte = hex("18ff");
  Bytes over8 = hex("190100");
  EXPECT_EQ(*Reader(byte).read_u8(), 255);
  EXPECT_EQ(Reader(over8).read_u8().error().message, "integer too large");

  Bytes minus_one = hex("20");
  Bytes min32 = hex("3a7fffffff");
  Bytes below_min32 = hex("3a80000000");
  Bytes max_i32 = hex("1a7fffffff");
  Bytes over_i32 = hex("1a80000000");
  Bytes neg_bignum = hex("c34101");
  EXPECT_EQ(*Reader(minus_one).read_i32(), -1);
  EXPECT_EQ(*Reader(min32).read_i32(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(Reader(below_min32).read_i32().error().message, "integer too large");
  EXPECT_EQ(*Reader(max_i32).read_i32(), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(Reader(over_i32).read_i32().error().message, "integer too large");
  EXPECT_EQ(*Reader(neg_bignum).read_i32(), -2);
}

// read_byte_seq takes a definite byte string, an array of small integers, a chunked indefinite
// byte string or an indefinite array. The offset check proves that the closing break byte is
// consumed.
TEST(Reader, ByteSequencesAsStringsArraysOrChunks) {
  Bytes as_string = hex("43010203");
  Bytes as_array = hex("83010203");
  Bytes as_chunks = hex("5f4101420203ff");
  Bytes as_indefinite_array = hex("9f010203ff");
  for (const Bytes* input : {&as_string, &as_array, &as_chunks, &as_indefinite_array}) {
    Reader reader(*input);
    auto bytes = reader.read_byte_seq();
    ASSERT_TRUE(bytes.has_value()) << hex(*input) << ": " << bytes.error().message;
    EXPECT_EQ(*bytes, (Bytes{1, 2, 3}));
    EXPECT_EQ(reader.offset(), input->size());
  }
  // An array element of 256 does not fit a byte, and read_byte_array<3> requires exactly three
  // elements.
  Bytes element_over_255 = hex("81190100");
  EXPECT_EQ(Reader(element_over_255).read_byte_seq().error().message, "integer too large");
  Bytes two = hex("820102");
  EXPECT_EQ(Reader(two).read_byte_array<3>().error().message,
            "invalid length 2, expected an array of length 3");
  Bytes map = hex("a0");
  EXPECT_EQ(Reader(map).read_bytes().error().message,
            "invalid type: map, expected bytes");
}

// Each item is followed by 0x07, so skip must consume exactly the item for the next read_u64 to
// return 7. The list includes half, single and double floats, a simple value, nested containers
// and stacked tags.
TEST(Reader, SkipsAnyWellFormedItem) {
  const char* items[] = {
      "00", "3bffffffffffffffff", "4401020304", "5f4101ff", "6161", "7f6161ff",
      "8301820203a0", "9f01ff", "a201020304", "bf0102ff", "c1c24100", "f4", "f6", "f7",
      "f93c00", "fa3f800000", "fb3ff0000000000000", "f820",
  };
  for (const char* item : items) {
    Bytes input = hex(item);
    input.push_back(0x07);
    Reader reader(input);
    ASSERT_TRUE(reader.skip().has_value()) << item;
    EXPECT_EQ(*reader.read_u64(), 7u) << item;
  }
  // Empty input, a stray break, a bad chunk, a cut-off array or map, a reserved
  // header, a chunk of the wrong type.
  const char* broken[] = {"", "ff", "5f00ff", "8201", "a101", "1c", "7f01ff"};
  for (const char* item : broken) {
    Bytes input = hex(item);
    EXPECT_FALSE(Reader(input).skip().has_value()) << item;
  }
}

// 256 nested one-element arrays (0x81) around a 0 are allowed and 257 are not; tags are not
// counted as nesting.
TEST(Reader, NestingIsLimited) {
  auto nested = [](std::size_t depth) {
    Bytes input(depth, 0x81);
    input.push_back(0x00);
    return input;
  };
  Bytes deepest_allowed = nested(256);
  Bytes too_deep = nested(257);
  EXPECT_TRUE(Reader(deepest_allowed).skip().has_value());
  EXPECT_EQ(Reader(too_deep).skip().error().message, "recursion limit exceeded");
  // A million tags in front of one item neither nest nor overflow the stack.
  Bytes tags(1000000, 0xc1);
  tags.push_back(0x00);
  EXPECT_TRUE(Reader(tags).skip().has_value());
  // An array announcing more elements than the input holds fails quickly.
  Bytes huge = hex("9bffffffffffffffff");
  EXPECT_EQ(Reader(huge).skip().error().message, "unexpected end of input");
}

// A key's position in this array is the index passed to the read_fields callback: 0 for a, 1 for
// b.
constexpr std::string_view kFields[] = {"a", "b"};

// read_fields calls the callback once per known key with its index and returns FieldsSeen, indexed
// like kFields. "map" is the expected-type name in its type error, and SELVANE_TRY returns a
// failed read from the callback.
DecodeResult<FieldsSeen> read_ab(Reader& reader, std::uint64_t& a, std::uint64_t& b) {
  return reader.read_fields(kFields, "map", [&](std::size_t index) -> DecodeResult<void> {
    (index == 0 ? a : b) = SELVANE_TRY(reader.read_u64());
    return {};
  });
}

// The failures cover a repeated key, a non-map, an integer key, a key that is not valid UTF-8 (a
// lone 0xff) and an indefinite-length text key.
TEST(Reader, RecordFields) {
  struct Case {
    const char* input;
    const char* failure;  // empty: decodes to a=1, b=2
  };
  const Case cases[] = {
      {"a2616101616202", ""},
      {"a2616202616101", ""},                       // any order
      {"bf616101616202ff", ""},                     // indefinite map
      {"a2416101416202", ""},                       // byte-string keys
      {"a3616101617882a0f6616202", ""},             // unknown key skipped with its value
      {"d9d9f7a2616101616202", ""},                 // tag in front of the map
      {"a2616101616101", "duplicate field `a`"},
      {"83010203", "invalid type: sequence, expected map"},
      {"a101616101", "invalid type: integer `1`, expected str or bytes"},
      {"a161ff01", "map key is not valid UTF-8"},
      {"a17f6161ff01", "indefinite-length map key"},
  };
  for (const auto& c : cases) {
    Bytes input = hex(c.input);
    Reader reader(input);
    std::uint64_t a = 0, b = 0;
    auto seen = read_ab(reader, a, b);
    // An empty failure string means this case must decode.
    if (*c.failure == 0) {
      ASSERT_TRUE(seen.has_value()) << c.input << ": " << seen.error().message;
      EXPECT_TRUE((*seen)[0] && (*seen)[1]) << c.input;
      EXPECT_EQ(a, 1u);
      EXPECT_EQ(b, 2u);
    } else {
      ASSERT_FALSE(seen.has_value()) << c.input;
      EXPECT_EQ(seen.error().message, c.failure) << c.input;
    }
  }
}

// A key of exactly 4096 bytes is read and skipped as unknown, so neither field is seen; one byte
// more is refused before the field table is consulted.
TEST(Reader, KeysAreLimitedInLength) {
  auto map_with_key = [](std::size_t length) {
    Writer w;
    w.map(1).text(std::string(length, 'k')).uint(0);
    return w.take();
  };
  Bytes at_limit = map_with_key(4096);
  Bytes over_limit = map_with_key(4097);
  std::uint64_t a = 0, b = 0;
  Reader ok(at_limit);
  auto seen = read_ab(ok, a, b);
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE((*seen)[0] || (*seen)[1]);
  Reader too_long(over_limit);
  EXPECT_EQ(read_ab(too_long, a, b).error().message, "map key longer than 4096 bytes");
}

// read_list calls the first callback once per array element and the second once per byte of a byte
// string, so 42 0203 yields 2 and 3, and the empty byte string 40 yields an empty list.
TEST(Reader, ListsFromArraysOrByteStrings) {
  auto read = [](std::string_view text) {
    Bytes input = hex(text);
    Reader reader(input);
    std::vector<std::uint64_t> out;
    auto result = reader.read_list(
        "a sequence",
        [&]() -> DecodeResult<void> {
          out.push_back(SELVANE_TRY(reader.read_u64()));
          return {};
        },
        [&](std::uint8_t b) -> DecodeResult<void> {
          out.push_back(b);
          return {};
        });
    EXPECT_TRUE(result.has_value()) << text;
    return out;
  };
  EXPECT_EQ(read("831901000203"), (std::vector<std::uint64_t>{256, 2, 3}));
  EXPECT_EQ(read("9f01ff"), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(read("420203"), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(read("40"), (std::vector<std::uint64_t>{}));
}

// read_absent reports true for null, undefined and tagged null and consumes the item; for a
// present value it returns false and leaves the offset, so read_u64 still reads 5.
TEST(Reader, AbsentValues) {
  for (const char* input : {"f6", "f7", "c1f6"}) {
    Bytes bytes = hex(input);
    Reader reader(bytes);
    EXPECT_TRUE(*reader.read_absent()) << input;
    EXPECT_EQ(reader.offset(), bytes.size());
  }
  Bytes present = hex("05");
  Reader reader(present);
  EXPECT_FALSE(*reader.read_absent());
  EXPECT_EQ(*reader.read_u64(), 5u);
}

// c0 af is an overlong '/', ed a0 80 encodes U+D800, f4 90 80 80 encodes U+110000, e2 82 lacks its
// last byte, and 80 is a lone continuation byte.
TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
  EXPECT_TRUE(is_utf8(hex("")));
  EXPECT_TRUE(is_utf8(hex("616263")));
  EXPECT_TRUE(is_utf8(hex("c3a9e282acf09f9880")));
  EXPECT_FALSE(is_utf8(hex("c0af")));      // overlong
  EXPECT_FALSE(is_utf8(hex("eda080")));    // surrogate
  EXPECT_FALSE(is_utf8(hex("f4908080")));  // above U+10FFFF
  EXPECT_FALSE(is_utf8(hex("e282")));      // cut off
  EXPECT_FALSE(is_utf8(hex("80")));
}

// display() is the message alone; debug(false) wraps the quoted message and the byte offset in a
// struct-like form.
TEST(DecodeError, FormsOfItsTexts) {
  EXPECT_EQ(DecodeError::missing_field("spk").message, "missing field `spk`");
  EXPECT_EQ(DecodeError::duplicate_field("idx").message, "duplicate field `idx`");
  DecodeError e = DecodeError::invalid_type("integer `5`", "struct PegoutRequest", 3);
  EXPECT_EQ(e.display(), "invalid type: integer `5`, expected struct PegoutRequest");
  EXPECT_EQ(e.debug(false),
            "DecodeError { message: \"invalid type: integer `5`, expected struct PegoutRequest\", offset: 3 }");
}

// The Value variant's debug form names the variant and quotes its text.
TEST(EncodeError, DisplaysAndDebugs) {
  EncodeError e = encode_error::Value{"SystemTime must be later than UNIX_EPOCH"};
  EXPECT_EQ(e.display(), "SystemTime must be later than UNIX_EPOCH");
  EXPECT_EQ(e.debug(), "Value(\"SystemTime must be later than UNIX_EPOCH\")");
}

}  // namespace
}  // namespace selvane::cbor
