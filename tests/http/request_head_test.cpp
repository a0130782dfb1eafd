#include "http/detail/request_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace selvane::http::detail {
namespace {

constexpr std::size_t kNone = std::string::npos;

struct FindCase {
  std::string bytes;
  std::size_t end;    // kNone: no complete section
  std::size_t start;  // of the request line, when complete
};

const std::vector<FindCase> kFindCases = {
    {"GET / HTTP/1.1\r\nHost: x\r\n\r\nrest", 27, 0},
    {"GET / HTTP/1.1\nHost: x\n\nrest", 24, 0},
    {"GET / HTTP/1.1\r\nHost: x\n\r\n", 26, 0},
    {"GET / HTTP/1.1\nHost: x\r\n\n", 25, 0},
    {"GET / HTTP/1.1\n\n", 16, 0},
    // Empty lines before the request line are not its end.
    {"\r\n\nGET / HTTP/1.1\n\n", 19, 3},
    {"GET / HTTP/1.1\r\nHost: x\r\n", kNone, 0},
    {"GET / HTTP/1.1\r\nHost: x\r\r\n", kNone, 0},
    {"\r\n\r\n\n", kNone, 0},
};

TEST(HeadFinder, FindsTheEmptyLineWhateverTheLineEnds) {
  for (const auto& c : kFindCases) {
    SCOPED_TRACE(c.bytes);
    HeadFinder finder;
    const auto end = finder.find(c.bytes);
    EXPECT_EQ(end.value_or(kNone), c.end);
    if (end) {
      EXPECT_EQ(finder.start(), c.start);
    }
  }
}

// The gate feeds a finder the same growing buffer at every read: the
// answer must not depend on where the reads split the bytes.
TEST(HeadFinder, ResumesWhereItLeftOff) {
  for (const auto& c : kFindCases) {
    SCOPED_TRACE(c.bytes);
    HeadFinder finder;
    std::optional<std::size_t> end;
    std::size_t fed = 0;
    while (!end && fed < c.bytes.size()) end = finder.find(std::string_view(c.bytes).substr(0, ++fed));
    EXPECT_EQ(end.value_or(kNone), c.end);
    if (end) {
      EXPECT_EQ(fed, c.end);  // found as soon as its last byte came
      EXPECT_EQ(finder.start(), c.start);
    }
  }
}

// A field line of `size` bytes before its line end.
std::string field(std::size_t size) { return "X-Long: " + std::string(size - 8, 'v'); }

TEST(ForwardedHead, GivesCrlfLinesAndOneDecidedLength) {
  struct Case {
    std::string head;
    std::string forwarded;  // empty when refused
    std::optional<Refusal> refusal;
  };
  const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\n";
  const std::vector<Case> cases = {
      {"GET /health HTTP/1.1\nHost: x\n\n", get + "Content-Length: 0\r\n\r\n", {}},
      {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", get + "Content-Length: 0\r\n\r\n", {}},
      {"POST /x HTTP/1.1\r\ncontent-LENGTH:  8192 \r\nHost: x\r\n\r\n",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 8192\r\n\r\n", {}},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
       "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n", {}},
      {"POST /x HTTP/1.1\r\nContent-Length: 8193\r\n\r\n", "", Refusal::ContentTooLarge},
      {"POST /x HTTP/1.1\r\nContent-Length: 40000000000\r\n\r\n", "", Refusal::ContentTooLarge},
      {"POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", "", Refusal::BadRequest},
      {"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "", Refusal::BadRequest},
      {"POST /x HTTP/1.1\r\nContent-Length: \r\n\r\n", "", Refusal::BadRequest},
      {"POST /x HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", "", Refusal::BadRequest},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "", Refusal::BadRequest},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "", Refusal::LengthRequired},
      {"POST /x HTTP/1.1\r\nContent-Length: 3\r\ntransfer-encoding: identity\r\n\r\n", "",
       Refusal::LengthRequired},
      // Answers are whole: a range and its condition do not reach httplib.
      {"GET /metrics HTTP/1.1\r\nRange: bytes=0-,0-,0-\r\nHost: x\r\n\r\n",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", {}},
      {"GET /metrics HTTP/1.1\nrange:bytes=0-0\nIF-RANGE: \"e\"\nIf-Range: Wed, 21 Oct 2015 07:28:00 GMT\n\n",
       "GET /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {}},
      {"GET /metrics HTTP/1.1\r\nX-Range: 1\r\nRanges: 2\r\n\r\n",
       "GET /metrics HTTP/1.1\r\nX-Range: 1\r\nRanges: 2\r\nContent-Length: 0\r\n\r\n", {}},
      // A field line is bounded as httplib bounds it, its CRLF included;
      // the request line is httplib's to bound (414).
      {"GET / HTTP/1.1\r\n" + field(8190) + "\r\n\r\n",
       "GET / HTTP/1.1\r\n" + field(8190) + "\r\nContent-Length: 0\r\n\r\n", {}},
      {"GET / HTTP/1.1\r\n" + field(8191) + "\r\n\r\n", "", Refusal::HeaderFieldsTooLarge},
      {"GET / HTTP/1.1\n" + field(8191) + "\n\n", "", Refusal::HeaderFieldsTooLarge},
      {"GET / HTTP/1.1\r\nRange: " + std::string(10 * 1024, '0') + "\r\n\r\n", "", Refusal::HeaderFieldsTooLarge},
      {"GET /" + std::string(10 * 1024, 'a') + " HTTP/1.1\r\n\r\n",
       "GET /" + std::string(10 * 1024, 'a') + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 80));
    const auto forwarded = forwarded_head(c.head, 8192, 8192);
    if (c.refusal) {
      ASSERT_FALSE(forwarded);
      EXPECT_EQ(forwarded.error(), *c.refusal);
    } else {
      ASSERT_TRUE(forwarded);
      EXPECT_EQ(*forwarded, c.forwarded);
    }
  }
}

}  // namespace
}  // namespace selvane::http::detail
