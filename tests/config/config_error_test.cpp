/*
 * Checks the configuration error types and loaders. It covers each ConfigError variant's display
 * text, its compact and pretty debug text, and its empty cause. It covers how utf8_text reports
 * the first bad sequence. It also covers how load_server_toml and read_utf8_file turn each failing
 * step (open, read, decode, parse, schema) into a distinct error. TempDir gives the file-based
 * tests a scratch directory: write puts files into it, and the whole directory is removed when the
 * test ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "config/error.h"
#include "config/toml.h"

namespace selvane::config {
namespace {

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  // mkdtemp fills in the trailing XXXXXX in place, so the pattern has to be a writable buffer,
  // which data() of a non-const std::string provides; the returned pointer names the created
  // directory.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "selvane-config-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // remove_all deletes the directory together with every file that write created, so each test
  // leaves nothing behind.
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Binary mode lands the bytes on disk unchanged, including ones that are not valid UTF-8. The
  // temporary stream closes at the end of the statement, so the data is flushed before a loader
  // opens the returned path.
  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return path_ / name;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The IoErrors are built from errno values, so the OS message and code show up in both the display
// and the debug text of each case.
TEST(ConfigError, EveryVariantDisplaysItsPrefixAndReportsNoCause) {
  const IoError missing = IoError::from_errno(ENOENT);
  const IoError directory = IoError::from_errno(EISDIR);
  const IoError denied = IoError::from_errno(EACCES);
  struct Case {
    ConfigError error;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {config_error::OpenConfig{missing}, "Open config file: No such file or directory (os error 2)",
       "OpenConfig(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {TomlError("missing field `grpc`", 1, 1, "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `grpc`"),
       "Failed to parse config: TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `grpc`",
       "ParseConfig(TomlError { message: \"missing field `grpc`\", line: 1, column: 1 })"},
      {Utf8Error({'a', 'b', 0xff}, 2, 1), "Failed to parse config as utf-8: invalid utf-8 sequence of 1 bytes from index 2",
       "ParseUtf8(FromUtf8Error { bytes: <3 bytes>, error: Utf8Error { valid_up_to: 2, error_len: Some(1) } })"},
      {config_error::ReadConfig{directory}, "Failed to read config file: Is a directory (os error 21)",
       "ReadConfig(Os { code: 21, kind: IsADirectory, message: \"Is a directory\" })"},
      {config_error::ReadMeta{denied}, "Failed to read config metadata: Permission denied (os error 13)",
       "ReadMeta(Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" })"},
      {config_error::ReadEnvConfig{util::PlatformError("no such variable", "NotPresent")},
       "Failed to read env config: no such variable", "ReadEnvConfig(NotPresent)"},
      {config_error::MissingConfigElement{util::Message("grpc")}, "Missing config element: grpc",
       "MissingConfigElement(\"grpc\")"},
  };
  // Streaming the display text into the third check lets a failing cause() check say which case it
  // came from.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.cause(), nullptr) << c.display;
  }
  // debug(true) selects the pretty form: one field per line, four spaces of indent per nesting
  // level, and a trailing comma after each field.
  EXPECT_EQ(ConfigError{config_error::ReadMeta{denied}}.debug(true),
            "ReadMeta(\n    Os {\n        code: 13,\n        kind: PermissionDenied,\n"
            "        message: \"Permission denied\",\n    },\n)");
}

// utf8_text reports the offset where valid text ends, plus either the length of the bad sequence
// or that the input stopped mid-sequence; "ab" followed by the byte 0xff is valid for two bytes,
// so the index is 2.
TEST(ConfigError, Utf8ErrorNamesTheOffsetAndLengthOfTheFirstBadSequence) {
  struct Case {
    std::string bytes;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ok \xe2\x82", "incomplete utf-8 byte sequence from index 3"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xc3\xa9\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
  };
  // The error keeps every input byte, not only the valid prefix, so bytes().size() equals the
  // input length.
  for (const auto& c : cases) {
    auto result = utf8_text(std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()));
    ASSERT_FALSE(result) << c.display;
    EXPECT_EQ(result.error().display(), c.display);
    EXPECT_EQ(result.error().bytes().size(), c.bytes.size());
  }
  // Multi-byte sequences of several lengths must pass and come back byte for byte.
  const std::string good = "h\xc3\xa9llo \xf0\x9f\x98\x80 \xe2\x82\xac";
  auto ok = utf8_text(std::vector<std::uint8_t>(good.begin(), good.end()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, good);
}

// Drives load_server_toml through each stage that can fail. A good file loads. A missing path
// fails at open, a directory fails at read, and bad bytes fail at decoding. Bad syntax and a
// schema gap both fail as ParseConfig.
TEST(LoadServerToml, EachLoadingStepGivesItsVariant) {
  TempDir dir;
  // Every required grpc key is present, so the file passes the schema; timeout = 5 is read as
  // whole seconds.
  const auto grpc = "[grpc]\nenable-reflection = false\nmax-decoding-message-size = 1\n"
                    "max-encoding-message-size = 2\nmax-channel-size = 0\ntimeout = 5\n"
                    "concurrency-limit-per-connection = 3\nhttp2-keepalive-interval = 0\n"
                    "http2-keepalive-timeout = 0\ntcp-nodelay = true\ndraw-lookahead-period-count = 0\n";
  auto loaded = load_server_toml(dir.write("good.toml", grpc));
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->grpc.timeout, (Duration{5, 0}));

  auto missing = load_server_toml(dir.path() / "absent.toml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<config_error::OpenConfig>());
  EXPECT_EQ(missing.error().display(), "Open config file: No such file or directory (os error 2)");

  // The directory path gets past the open step, so its failure is ReadConfig carrying EISDIR, not
  // OpenConfig.
  auto directory = load_server_toml(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().is<config_error::ReadConfig>());
  EXPECT_EQ(directory.error().display(), "Failed to read config file: Is a directory (os error 21)");

  // The bad byte follows "[grpc]" plus newline (7 bytes) and "# caf" (5 bytes), giving index 12.
  // Being inside a TOML comment does not help, because decoding runs before any TOML is read.
  auto not_utf8 = load_server_toml(dir.write("latin1.toml", "[grpc]\n# caf\xe9\n"));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().display(), "Failed to parse config as utf-8: invalid utf-8 sequence of 1 bytes from index 12");

  auto syntax = load_server_toml(dir.write("syntax.toml", "[grpc]\ntimeout = \n"));
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().is<config_error::ParseConfig>());
  EXPECT_EQ(syntax.error().get<config_error::ParseConfig>()->value.line(), 2u);
  // rfind(prefix, 0) == 0 checks only that the display starts with the prefix, leaving the
  // reported column free.
  EXPECT_EQ(syntax.error().display().rfind("Failed to parse config: TOML parse error at line 2, column ", 0), 0u);

  // An empty grpc table is valid TOML but lacks every required key; the first in key order,
  // enable-reflection, is the one named.
  auto schema = load_server_toml(dir.write("schema.toml", "[grpc]\n"));
  ASSERT_FALSE(schema);
  EXPECT_TRUE(schema.error().is<config_error::ParseConfig>());
  EXPECT_EQ(schema.error().get<config_error::ParseConfig>()->value.message(), "missing field `enable-reflection`");
}

// read_utf8_file reports IoError-style values: NotFound with ENOENT for a missing file, and an
// InvalidData error with a fixed message for bytes that are not UTF-8.
TEST(ReadUtf8File, ReadsTextAndRefusesWhatIsNotText) {
  TempDir dir;
  auto text = read_utf8_file(dir.write("federation.toml", "key = \"\xc3\xa9\"\n"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "key = \"\xc3\xa9\"\n");

  auto missing = read_utf8_file(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), "NotFound");
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  auto binary = read_utf8_file(dir.write("binary", "\xff\xfe"));
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().display(), "stream did not contain valid UTF-8");
  EXPECT_EQ(binary.error().debug(), "Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }");
}

}  // namespace
}  // namespace selvane::config
