/*
 * Checks the Transcript type against JSON test vectors read from SELVANE_VECTORS_DIR, and checks
 * that copies of a transcript are independent. Each test builds a transcript from a label, appends
 * labelled messages in a fixed order and compares a challenge it draws, so any change in framing
 * or call order changes the result.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "crypto/merlin.h"
#include "util/hex.h"

namespace selvane::crypto {
namespace {

// Views the string's bytes in place, so the span is valid only while the string lives. At each
// call site the temporary string lasts until the end of the full expression, which covers the
// append call.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

nlohmann::json vectors() {
  std::ifstream in(std::string(SELVANE_VECTORS_DIR) + "/merlin-transcript-vectors.json");
  // This is EXPECT rather than ASSERT, so a missing file still reaches parse, which throws on an
  // empty stream.
  EXPECT_TRUE(in.good());
  return nlohmann::json::parse(in);
}

TEST(Merlin, SimpleTranscript) {
  auto v = vectors()["simple"];
  Transcript t(v["new"].get<std::string>());
  for (const auto& step : v["steps"]) {
    ASSERT_EQ(step[0], "append_message");
    t.append_message(step[1].get<std::string>(), bytes(step[2].get<std::string>()));
  }
  std::vector<std::uint8_t> challenge(v["challenge_len"].get<std::size_t>());
  t.challenge_bytes(v["challenge_label"].get<std::string>(), challenge);
  EXPECT_EQ(util::to_hex(challenge), v["expected"]);
}

// Long messages cross the STROBE rate many times; challenges feed back in.
TEST(Merlin, ComplexTranscript) {
  auto v = vectors()["complex"];
  Transcript t(v["new"].get<std::string>());
  t.append_message("step1", bytes("some data"));
  std::vector<std::uint8_t> data(1024, 0x63);
  std::vector<std::uint8_t> challenge(32);
  for (int i = 0; i < 32; ++i) {
    t.challenge_bytes("challenge", challenge);
    t.append_message("bigdata", data);
    t.append_message("challengedata", challenge);
  }
  EXPECT_EQ(util::to_hex(challenge), v["expected"]);
}

TEST(Merlin, CopiesDivergeIndependently) {
  Transcript a("proto");
  a.append_message("x", bytes("1"));
  // b begins with a's state. c replays a's history on its own, so ca equal to cc shows that b's
  // later append left a unchanged.
  Transcript b = a;
  b.append_message("y", bytes("2"));
  std::array<std::uint8_t, 16> ca, cb, cc;
  a.challenge_bytes("c", ca);
  b.challenge_bytes("c", cb);
  Transcript c("proto");
  c.append_message("x", bytes("1"));
  c.challenge_bytes("c", cc);
  EXPECT_NE(ca, cb);
  EXPECT_EQ(ca, cc);
}

}  // namespace
}  // namespace selvane::crypto
