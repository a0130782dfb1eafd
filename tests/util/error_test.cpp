/*
 * Builds a three-level family of error enums from Unit, Wrap and Fixed variants plus one
 * hand-written struct. It then checks their display text, debug forms, cause links and propagation
 * through Result and SELVANE_TRY. Each enum is built straight from a value of an inner enum, and
 * the assertions show the chosen variant is the one wrapping that enum. Wrap puts its text before
 * the payload's display, while Fixed shows only its own text yet still returns the payload from
 * cause().
 */
#include "util/error.h"
#include "util/result.h"

#include <gtest/gtest.h>

namespace selvane::util {
namespace {

// A small family of enums shaped like the system's own.
namespace inner {
using MissingKeyPackage = Unit<"MissingKeyPackage", "missing key package">;
using Invalid = Wrap<"Invalid", "invalid: ", Message, NoCause>;
using Index = Wrap<"Index", "bad input ", std::uint64_t>;
}  // namespace inner
struct InnerError : ErrorEnum<InnerError, inner::MissingKeyPackage, inner::Invalid, inner::Index> {
  using ErrorEnum::ErrorEnum;
};

namespace store {
using Closed = Unit<"Closed", "store closed">;
}
struct StoreError : ErrorEnum<StoreError, store::Closed> {
  using ErrorEnum::ErrorEnum;
};

namespace middle {
using Round1 = Wrap<"Round1", "round 1 error: ", InnerError>;
using Db = Fixed<"Db", "internal DB error", StoreError>;
// A variant written by hand rather than through Unit or Wrap: it supplies its own name, display
// text and debug fields, and debug prints those fields struct-style as name { field: value, ... }.
struct Mismatch {
  static constexpr std::string_view name = "Mismatch";
  std::uint64_t expected;
  std::uint64_t actual;
  std::string display() const {
    return "expected " + std::to_string(expected) + ", got " + std::to_string(actual);
  }
  void debug_fields(DebugStruct& d) const { d.field("expected", expected).field("actual", actual); }
};
using Many = Wrap<"Many", "several: ", std::vector<InnerError>, NoCause>;
}  // namespace middle
struct MiddleError
    : ErrorEnum<MiddleError, middle::Round1, middle::Db, middle::Mismatch, middle::Many> {
  using ErrorEnum::ErrorEnum;
};

namespace outer {
using Signing = Wrap<"Signing", "Signing error: ", MiddleError>;
}
struct OuterError : ErrorEnum<OuterError, outer::Signing> {
  using ErrorEnum::ErrorEnum;
};

TEST(Error, DisplayNestsPrefixesOutermostFirst) {
  // MiddleError converts into Signing, the only OuterError variant that holds one.
  OuterError e = MiddleError{middle::Round1{InnerError{inner::Invalid{"nonce"}}}};
  EXPECT_EQ(e.display(), "Signing error: round 1 error: invalid: nonce");
  EXPECT_EQ(e.debug(), "Signing(Round1(Invalid(\"nonce\")))");
}

TEST(Error, FixedTextHidesPayloadButReportsCause) {
  MiddleError e = StoreError{store::Closed{}};
  EXPECT_EQ(e.display(), "internal DB error");
  EXPECT_EQ(e.debug(), "Db(Closed)");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->display(), "store closed");
  EXPECT_EQ(e.cause()->cause(), nullptr);
}

TEST(Error, DebugFormsOfPayloads) {
  // Debug re-escapes the quote, backslash and newline in the message, so the output reads back as
  // a string literal.
  EXPECT_EQ(InnerError{inner::Invalid{"say \"hi\"\\\n"}}.debug(), R"(Invalid("say \"hi\"\\\n"))");
  EXPECT_EQ(InnerError{inner::Index{7}}.display(), "bad input 7");
  EXPECT_EQ(InnerError{inner::MissingKeyPackage{}}.debug(), "MissingKeyPackage");
  MiddleError m = middle::Mismatch{1, 2};
  EXPECT_EQ(m.display(), "expected 1, got 2");
  EXPECT_EQ(m.debug(), "Mismatch { expected: 1, actual: 2 }");
  MiddleError many = middle::Many{{InnerError{inner::Index{1}}, InnerError{inner::MissingKeyPackage{}}}};
  // Display of a vector payload lists each element's debug form in brackets, and Many, marked
  // NoCause, reports no cause.
  EXPECT_EQ(many.display(), "several: [Index(1), MissingKeyPackage]");
  EXPECT_EQ(many.cause(), nullptr);
}

TEST(Error, AlternateDebugSpreadsOverLines) {
  OuterError e = MiddleError{middle::Round1{InnerError{inner::MissingKeyPackage{}}}};
  EXPECT_EQ(e.debug(true),
            "Signing(\n"
            "    Round1(\n"
            "        MissingKeyPackage,\n"
            "    ),\n"
            ")");
  MiddleError m = middle::Mismatch{1, 2};
  EXPECT_EQ(m.debug(true), "Mismatch {\n    expected: 1,\n    actual: 2,\n}");
}

Result<int, InnerError> parse(int x) {
  if (x < 0) return InnerError{inner::Invalid{"negative"}};
  return x * 2;
}
Result<int, MiddleError> twice(int x) {
  // On failure the InnerError is converted into MiddleError, landing in Round1, and twice returns
  // it at once.
  int v = SELVANE_TRY(parse(x));
  return v + 1;
}

TEST(Result, TryWrapsTheCalleeError) {
  EXPECT_EQ(*twice(2), 5);
  auto r = twice(-1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<middle::Round1>());
  EXPECT_EQ(r.error().display(), "round 1 error: invalid: negative");
}

}  // namespace
}  // namespace selvane::util
