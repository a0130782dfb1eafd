/*
 * Tests parse_server_toml and GrpcConfig. The [grpc] table has ten required and eight optional
 * keys in a fixed key order, which errors and the array form follow. grpc_table builds a table
 * from kRequired with chosen keys dropped and extra lines appended. accepted and refused parse it
 * and return the GrpcConfig or the error message, recording a failure on the unexpected outcome.
 */
#include <gtest/gtest.h>

#include "config/toml.h"

namespace selvane::config {
namespace {

// The ten required keys of the "grpc" table, one per line.
const std::vector<std::string> kRequired = {
    "enable-reflection = true",
    "max-decoding-message-size = 1000",
    "max-encoding-message-size = 2000",
    "max-channel-size = 3",
    "timeout = 30",
    "concurrency-limit-per-connection = 32",
    "http2-keepalive-interval = 10",
    "http2-keepalive-timeout = 20",
    "tcp-nodelay = true",
    "draw-lookahead-period-count = 4",
};

// A [grpc] table with the required keys except those starting with one of
// `drop`, followed by `extra` lines.
std::string grpc_table(const std::vector<std::string>& drop = {}, const std::vector<std::string>& extra = {}) {
  std::string out = "[grpc]\n";
  for (const auto& line : kRequired) {
    // A line is dropped only when it starts with a drop entry followed by " =", so dropping a key
    // never removes a different key that merely begins with the same text.
    const bool dropped = std::any_of(drop.begin(), drop.end(), [&](const std::string& k) {
      return line.rfind(k + " =", 0) == 0;
    });
    if (!dropped) out += line + "\n";
  }
  for (const auto& line : extra) out += line + "\n";
  return out;
}

// On an error it records a failure and returns a default GrpcConfig, so the caller's checks fail
// rather than reading an error result.
GrpcConfig accepted(const std::string& text) {
  auto result = parse_server_toml(text);
  if (!result) {
    ADD_FAILURE() << result.error().display();
    return {};
  }
  return result->grpc;
}

// Only message() is returned, without the position and caret that display() adds, so cases compare
// the schema wording alone.
std::string refused(const std::string& text) {
  auto result = parse_server_toml(text);
  if (result) {
    ADD_FAILURE() << "accepted:\n" << text;
    return {};
  }
  return result.error().message();
}

// All eighteen grpc keys, listed in the order the unknown-field message gives them; the positional
// array form uses the same order.
const std::string kAllKeys =
    "`enable-reflection`, `accept-compressed`, `send-compressed`, `max-decoding-message-size`, "
    "`max-encoding-message-size`, `max-channel-size`, `timeout`, `initial-stream-window-size`, "
    "`tcp-keepalive`, `initial-connection-window-size`, `max-frame-size`, "
    "`concurrency-limit-per-connection`, `max-concurrent-streams`, `http2-keepalive-interval`, "
    "`http2-keepalive-timeout`, `http2-adaptive-window`, `tcp-nodelay`, `draw-lookahead-period-count`";

// timeout and both keep-alive keys are whole seconds, so 30 becomes Duration{30, 0}; each optional
// setting stays nullopt rather than taking a default.
TEST(ServerToml, RequiredKeysAloneLeaveTheOptionalSettingsAbsent) {
  const GrpcConfig g = accepted(grpc_table());
  EXPECT_TRUE(g.enable_reflection);
  EXPECT_EQ(g.max_decoding_message_size, 1000u);
  EXPECT_EQ(g.max_encoding_message_size, 2000u);
  EXPECT_EQ(g.max_channel_size, 3u);
  EXPECT_EQ(g.timeout, (Duration{30, 0}));
  EXPECT_EQ(g.concurrency_limit_per_connection, 32u);
  EXPECT_EQ(g.http2_keepalive_interval, (Duration{10, 0}));
  EXPECT_EQ(g.http2_keepalive_timeout, (Duration{20, 0}));
  EXPECT_TRUE(g.tcp_nodelay);
  EXPECT_EQ(g.draw_lookahead_period_count, 4u);
  EXPECT_EQ(g.accept_compressed, std::nullopt);
  EXPECT_EQ(g.send_compressed, std::nullopt);
  EXPECT_EQ(g.initial_stream_window_size, std::nullopt);
  EXPECT_EQ(g.tcp_keepalive, std::nullopt);
  EXPECT_EQ(g.initial_connection_window_size, std::nullopt);
  EXPECT_EQ(g.max_frame_size, std::nullopt);
  EXPECT_EQ(g.max_concurrent_streams, std::nullopt);
  EXPECT_EQ(g.http2_adaptive_window, std::nullopt);
}

// 4294967295 is the largest u32, the top of max-frame-size's range. An upper-case "GZip" still
// counts as gzip, while "deflate" does not.
TEST(ServerToml, EveryOptionalSettingIsRead) {
  const GrpcConfig g = accepted(grpc_table(
      {}, {"accept-compressed = \"GZip\"", "send-compressed = \"deflate\"", "initial-stream-window-size = 65535",
           "tcp-keepalive = { secs = 60, nanos = 0 }", "initial-connection-window-size = 1048576",
           "max-frame-size = 4294967295", "max-concurrent-streams = 100", "http2-adaptive-window = false"}));
  EXPECT_EQ(g.accept_compressed, "GZip");
  EXPECT_EQ(g.send_compressed, "deflate");
  EXPECT_EQ(g.initial_stream_window_size, 65535u);
  EXPECT_EQ(g.tcp_keepalive, (Duration{60, 0}));
  EXPECT_EQ(g.initial_connection_window_size, 1048576u);
  EXPECT_EQ(g.max_frame_size, 4294967295u);
  EXPECT_EQ(g.max_concurrent_streams, 100u);
  EXPECT_EQ(g.http2_adaptive_window, false);
  EXPECT_TRUE(g.accepts_gzip());
  EXPECT_FALSE(g.sends_gzip());
}

// Only "gzip" in any letter case matches: surrounding spaces are not trimmed, and an empty or
// absent value means no gzip.
TEST(ServerToml, GzipIsOnlyGzipInAnyLetterCase) {
  for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"gzip", true}, {"GZIP", true}, {"gZiP", true}, {" gzip", false}, {"gzip ", false},
           {"deflate", false}, {"", false}, {std::nullopt, false}}) {
    GrpcConfig g;
    g.accept_compressed = value;
    g.send_compressed = value;
    EXPECT_EQ(g.accepts_gzip(), on) << value.value_or("(absent)");
    EXPECT_EQ(g.sends_gzip(), on) << value.value_or("(absent)");
  }
}

// tcp-keepalive is a full Duration, written as a secs/nanos table in any key order, as a
// two-element array or as a sub-table. Nanoseconds beyond a second carry into secs: 1500000000
// with secs 1 gives 2 s and 500000000 ns, and 4294967295 adds 4 s, leaving 294967295.
TEST(ServerToml, DurationsTakeTheirOwnForms) {
  struct Case {
    std::string line;
    Duration expected;
  };
  const std::vector<Case> cases = {
      {"tcp-keepalive = { secs = 60, nanos = 0 }", {60, 0}},
      {"tcp-keepalive = { nanos = 1500000000, secs = 1 }", {2, 500000000}},
      {"tcp-keepalive = [60, 0]", {60, 0}},
      {"tcp-keepalive = [9223372036854775807, 4294967295]", {9223372036854775807ULL + 4, 294967295}},
      {"[grpc.tcp-keepalive]\nsecs = 5\nnanos = 7", {5, 7}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepted(grpc_table({}, {c.line})).tcp_keepalive, c.expected) << c.line;
  }
  // Plain-second keys accept 0 and also 9223372036854775807, the largest integer TOML can write.
  EXPECT_EQ(accepted(grpc_table({"timeout"}, {"timeout = 0"})).timeout, (Duration{0, 0}));
  EXPECT_EQ(accepted(grpc_table({"timeout"}, {"timeout = 9223372036854775807"})).timeout,
            (Duration{9223372036854775807ULL, 0}));
}

// Keys can only be found missing after the table is read. So an unknown key or bad value is
// reported first, in document order. Among missing keys, the first in key order is named, so
// dropping tcp-nodelay and timeout names timeout. A float written 2.0 is shown as `2`.
TEST(ServerToml, SchemaBreaksAreReportedInTheirWords) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // An array given for grpc is read by position and must supply all 18 fields: 17 elements is one
  // short, and an empty array reports length 0.
  const std::vector<Case> cases = {
      {"empty file", "", "missing field `grpc`"},
      {"comments only", "# nothing here\n", "missing field `grpc`"},
      {"no timeout", grpc_table({"timeout"}), "missing field `timeout`"},
      {"first missing in key order", grpc_table({"tcp-nodelay", "timeout"}), "missing field `timeout`"},
      {"inert key still required", grpc_table({"max-channel-size"}), "missing field `max-channel-size`"},
      {"inert key still required", grpc_table({"draw-lookahead-period-count"}),
       "missing field `draw-lookahead-period-count`"},
      {"keep-alive keys required", grpc_table({"http2-keepalive-timeout"}), "missing field `http2-keepalive-timeout`"},
      {"unknown grpc key", grpc_table({}, {"foo = 1"}), "unknown field `foo`, expected one of " + kAllKeys},
      {"keys match exactly", grpc_table({"enable-reflection"}, {"enable_reflection = true"}),
       "unknown field `enable_reflection`, expected one of " + kAllKeys},
      {"keys match case", grpc_table({"timeout"}, {"Timeout = 1"}), "unknown field `Timeout`, expected one of " + kAllKeys},
      {"unknown top-level key", "other = 1\n" + grpc_table(), "unknown field `other`, expected `grpc`"},
      {"unknown top-level table", grpc_table() + "[server]\nx = 1\n", "unknown field `server`, expected `grpc`"},
      {"unknown before missing", grpc_table({"timeout"}, {"foo = 1"}), "unknown field `foo`, expected one of " + kAllKeys},
      {"document order: bad value before unknown key", "[grpc]\ntimeout = -1\nzzz = 1\n",
       "invalid value: integer `-1`, expected u64"},
      {"document order: unknown key before bad value", "[grpc]\nzzz = 1\ntimeout = -1\n",
       "unknown field `zzz`, expected one of " + kAllKeys},
      {"timeout float", grpc_table({"timeout"}, {"timeout = 1.5"}), "invalid type: floating point `1.5`, expected u64"},
      {"timeout with unit", grpc_table({"timeout"}, {"timeout = \"30s\""}), "invalid type: string \"30s\", expected u64"},
      {"timeout as table", grpc_table({"timeout"}, {"timeout = { secs = 30, nanos = 0 }"}),
       "invalid type: map, expected u64"},
      {"keep-alive interval float", grpc_table({"http2-keepalive-interval"}, {"http2-keepalive-interval = 2.0"}),
       "invalid type: floating point `2`, expected u64"},
      {"tcp-keepalive bare integer", grpc_table({}, {"tcp-keepalive = 60"}),
       "invalid type: integer `60`, expected struct Duration"},
      {"tcp-keepalive without nanos", grpc_table({}, {"tcp-keepalive = { secs = 60 }"}), "missing field `nanos`"},
      {"tcp-keepalive extra key", grpc_table({}, {"tcp-keepalive = { secs = 60, nanos = 0, x = 1 }"}),
       "unknown field `x`, expected `secs` or `nanos`"},
      {"tcp-keepalive short array", grpc_table({}, {"tcp-keepalive = [60]"}),
       "invalid length 1, expected struct Duration with 2 elements"},
      {"nanos above u32", grpc_table({}, {"tcp-keepalive = { secs = 1, nanos = 4294967296 }"}),
       "invalid value: integer `4294967296`, expected u32"},
      {"frame size above u32", grpc_table({}, {"max-frame-size = 4294967296"}),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative frame size", grpc_table({}, {"max-frame-size = -1"}), "invalid value: integer `-1`, expected u32"},
      {"negative size", grpc_table({"max-channel-size"}, {"max-channel-size = -5"}),
       "invalid value: integer `-5`, expected u64"},
      {"string flag", grpc_table({"tcp-nodelay"}, {"tcp-nodelay = \"true\""}),
       "invalid type: string \"true\", expected a boolean"},
      {"numeric flag", grpc_table({"enable-reflection"}, {"enable-reflection = 1"}),
       "invalid type: integer `1`, expected a boolean"},
      {"compression not text", grpc_table({}, {"accept-compressed = true"}),
       "invalid type: boolean `true`, expected a string"},
      {"grpc as string", "grpc = \"x\"\n", "invalid type: string \"x\", expected struct GrpcConfig"},
      {"grpc as number", "grpc = 5\n", "invalid type: integer `5`, expected struct GrpcConfig"},
      {"grpc as date-time", "grpc = 1979-05-27T07:32:00Z\n", "invalid type: datetime, expected struct GrpcConfig"},
      {"grpc as short array",
       "grpc = [true, \"gzip\", \"gzip\", 1, 2, 3, 4, 5, {secs = 1, nanos = 2}, 6, 7, 8, 9, 10, 11, true, true]\n",
       "invalid length 17, expected struct GrpcConfig with 18 elements"},
      {"grpc as empty array", "grpc = []\n", "invalid length 0, expected struct GrpcConfig with 18 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refused(c.text), c.message) << c.name;
  }
}

// A repeated timeout key and an unclosed table header fail in the TOML reader before any schema
// check. The first gives a message mentioning "redefine"; the second only has to give some
// message.
TEST(ServerToml, ReaderErrorsPassThrough) {
  EXPECT_NE(refused(grpc_table({}, {"timeout = 5"})).find("redefine"), std::string::npos);
  EXPECT_FALSE(refused("[grpc\n").empty());
}

// Values map by position onto the 18 keys in kAllKeys order, filling the optional fields too.
// Anything past the eighteenth is ignored, so the trailing "ignored" changes nothing.
TEST(ServerToml, ArrayFormReadsTheKeysInOrderAndIgnoresExtraValues) {
  const std::string values =
      "true, \"gzip\", \"br\", 1, 2, 3, 4, 5, [6, 7], 8, 9, 10, 11, 12, 13, true, false, 14";
  for (const std::string& tail : {std::string(), std::string(", \"ignored\"")}) {
    const GrpcConfig g = accepted("grpc = [" + values + tail + "]\n");
    EXPECT_TRUE(g.enable_reflection);
    EXPECT_EQ(g.accept_compressed, "gzip");
    EXPECT_EQ(g.send_compressed, "br");
    EXPECT_EQ(g.max_decoding_message_size, 1u);
    EXPECT_EQ(g.max_encoding_message_size, 2u);
    EXPECT_EQ(g.max_channel_size, 3u);
    EXPECT_EQ(g.timeout, (Duration{4, 0}));
    EXPECT_EQ(g.initial_stream_window_size, 5u);
    EXPECT_EQ(g.tcp_keepalive, (Duration{6, 7}));
    EXPECT_EQ(g.initial_connection_window_size, 8u);
    EXPECT_EQ(g.max_frame_size, 9u);
    EXPECT_EQ(g.concurrency_limit_per_connection, 10u);
    EXPECT_EQ(g.max_concurrent_streams, 11u);
    EXPECT_EQ(g.http2_keepalive_interval, (Duration{12, 0}));
    EXPECT_EQ(g.http2_keepalive_timeout, (Duration{13, 0}));
    EXPECT_EQ(g.http2_adaptive_window, true);
    EXPECT_FALSE(g.tcp_nodelay);
    EXPECT_EQ(g.draw_lookahead_period_count, 14u);
  }
}

// Inline tables and dotted keys are other spellings of the same table and must yield an equal
// GrpcConfig.
TEST(ServerToml, InlineAndDottedTablesAreTables) {
  std::string inline_table = "grpc = { ";
  for (std::size_t i = 0; i < kRequired.size(); ++i) inline_table += (i ? ", " : "") + kRequired[i];
  inline_table += " }\n";
  EXPECT_EQ(accepted(inline_table), accepted(grpc_table()));
  std::string dotted;
  for (const auto& line : kRequired) dotted += "grpc." + line + "\n";
  EXPECT_EQ(accepted(dotted), accepted(grpc_table()));
}

// Line and column are 1-based: bogus is indented two spaces, so it starts at column 3. display()
// prints the source line with a caret under that column, then the message.
TEST(ServerToml, ErrorShowsTheLineAndAColumnCaret) {
  auto result = parse_server_toml("[grpc]\nenable-reflection = true\n  bogus = 1\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().line(), 3u);
  EXPECT_EQ(result.error().column(), 3u);
  EXPECT_EQ(result.error().display(),
            "TOML parse error at line 3, column 3\n"
            "  |\n"
            "3 |   bogus = 1\n"
            "  |   ^\n"
            "unknown field `bogus`, expected one of " + kAllKeys);
  EXPECT_EQ(result.error().debug(),
            "TomlError { message: \"unknown field `bogus`, expected one of " + kAllKeys +
                "\", line: 3, column: 3 }");
}

// defaults() supplies the configuration when there is no file. The timeout and keep-alive
// durations are absent rather than zero. The decoding limit is 4194304 (4 × 1024 × 1024), and the
// encoding and per-connection concurrency limits are UINT64_MAX.
TEST(ServerToml, DefaultsServeWithoutAFile) {
  const GrpcConfig g = GrpcConfig::defaults();
  EXPECT_EQ(g.max_decoding_message_size, 4194304u);
  EXPECT_EQ(g.max_encoding_message_size, UINT64_MAX);
  EXPECT_EQ(g.concurrency_limit_per_connection, UINT64_MAX);
  EXPECT_EQ(g.timeout, std::nullopt);
  EXPECT_FALSE(g.enable_reflection);
  EXPECT_FALSE(g.tcp_nodelay);
  EXPECT_EQ(g.max_channel_size, 0u);
  EXPECT_EQ(g.draw_lookahead_period_count, 0u);
  EXPECT_EQ(g.accept_compressed, std::nullopt);
  EXPECT_EQ(g.http2_keepalive_interval, std::nullopt);
  EXPECT_EQ(g.http2_keepalive_timeout, std::nullopt);
  EXPECT_EQ(g.tcp_keepalive, std::nullopt);
  EXPECT_EQ(g.max_frame_size, std::nullopt);
  EXPECT_EQ(g.http2_adaptive_window, std::nullopt);
}

}  // namespace
}  // namespace selvane::config
