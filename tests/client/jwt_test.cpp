#include "client/src/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "util/hex.h"
#include "util/log.h"

namespace selvane::client {
namespace {

namespace fs = std::filesystem;

const std::string kHex = "7365637265742d6b65792d666f722d746865207465737473206f6e6c79210a0b";

std::string base64url(std::string_view data) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string secret_bytes() {
  auto bytes = util::from_hex(kHex).value();
  return std::string(bytes.begin(), bytes.end());
}

std::string token(const std::string& header, const std::string& payload,
                  const EVP_MD* md = EVP_sha256(), const std::string& key = secret_bytes()) {
  const std::string signing_input = base64url(header) + "." + base64url(payload);
  return signing_input + "." + base64url(hmac(md, key, signing_input));
}

const std::string kHs256 = R"({"alg":"HS256","typ":"JWT"})";

class JwtSecretFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/selvane-jwt-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST(JwtSecretText, ReadsTheFileForms) {
  const auto expected = JwtSecret::from_hex(kHex);
  ASSERT_TRUE(expected);
  std::string upper = kHex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  for (const std::string& text : {
           kHex + "\n",
           "0x" + kHex,
           "0x0x" + kHex,
           " \t\r\n0x" + kHex + "\r\n ",
           upper,
           "\u3000\u00a0" + kHex + "\u2028",  // Unicode white space around it
       }) {
    SCOPED_TRACE(text);
    auto secret = JwtSecret::from_hex(text);
    ASSERT_TRUE(secret);
    EXPECT_TRUE(*secret == *expected);
  }
}

TEST(JwtSecretText, RefusesWrongLengthsAndCharacters) {
  struct Case {
    std::string text;
    std::string display;
    std::string debug;
  };
  std::string with_g = kHex;
  with_g[5] = 'g';
  std::string with_space = kHex;
  with_space[10] = ' ';
  std::string with_quote = kHex;
  with_quote[63] = '\'';
  const Case cases[] = {
      {kHex.substr(1), "JWT key is expected to have a length of 64 digits. 63 digits key provided",
       "InvalidLength(64, 63)"},
      {kHex + "0", "JWT key is expected to have a length of 64 digits. 65 digits key provided",
       "InvalidLength(64, 65)"},
      {"", "JWT key is expected to have a length of 64 digits. 0 digits key provided",
       "InvalidLength(64, 0)"},
      {"0X" + kHex, "JWT key is expected to have a length of 64 digits. 66 digits key provided",
       "InvalidLength(64, 66)"},
      {with_g, "invalid character 'g' at position 5",
       "JwtSecretHexDecodeError(InvalidHexCharacter { c: 'g', index: 5 })"},
      {with_space, "invalid character ' ' at position 10",
       "JwtSecretHexDecodeError(InvalidHexCharacter { c: ' ', index: 10 })"},
      {with_quote, "invalid character '\\'' at position 63",
       "JwtSecretHexDecodeError(InvalidHexCharacter { c: '\\'', index: 63 })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto secret = JwtSecret::from_hex(c.text);
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().display(), c.display);
    EXPECT_EQ(secret.error().debug(), c.debug);
    EXPECT_EQ(secret.error().cause(), nullptr);
  }
}

TEST_F(JwtSecretFile, FileIsReadAndIoFailuresNameThePath) {
  write(dir_ / "secret", "0x" + kHex + "\n");
  auto secret = JwtSecret::from_file(dir_ / "secret");
  ASSERT_TRUE(secret);
  EXPECT_TRUE(*secret == *JwtSecret::from_hex(kHex));

  const auto missing = dir_ / "missing";
  auto error = JwtSecret::from_file(missing);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().display(),
            "failed to read from " + missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(error.error().debug(),
            "Read { source: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }, "
            "path: \"" + missing.string() + "\" }");
  ASSERT_NE(error.error().cause(), nullptr);

  write(dir_ / "latin1", std::string("\xff") + kHex);
  error = JwtSecret::from_file(dir_ / "latin1");
  ASSERT_FALSE(error);
  EXPECT_TRUE(error.error().is<jwt_error::Read>());

  write(dir_ / "empty", "");
  error = JwtSecret::from_file(dir_ / "empty");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().debug(), "InvalidLength(64, 0)");
}

TEST_F(JwtSecretFile, CreatedFileHoldsExactlyTheDigitsForTheOwnerOnly) {
  const auto path = dir_ / "a" / "b" / "jwt.hex";
  auto created = JwtSecret::try_create(path);
  ASSERT_TRUE(created);
  const std::string content = read(path);
  ASSERT_EQ(content.size(), 64u);
  EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto again = JwtSecret::from_file(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == *created);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two secrets are never the same.
  auto other = JwtSecret::try_create(dir_ / "other");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other == *created);
}

TEST_F(JwtSecretFile, CreationFailuresAreCreateDirAndWrite) {
  write(dir_ / "file", "x");
  const auto under_file = dir_ / "file" / "sub" / "jwt.hex";
  auto error = JwtSecret::try_create(under_file);
  ASSERT_FALSE(error);
  ASSERT_TRUE(error.error().is<jwt_error::CreateDir>());
  EXPECT_TRUE(error.error().display().starts_with("failed to create dir " + under_file.string() + ": "));

  fs::create_directory(dir_ / "dir");
  error = JwtSecret::try_create(dir_ / "dir");
  ASSERT_FALSE(error);
  ASSERT_TRUE(error.error().is<jwt_error::Write>());
  EXPECT_EQ(error.error().display(), "failed to write to " + (dir_ / "dir").string() +
                                         ": File exists (os error 17)");
}

// Whatever sits at the path already, creation neither writes through it
// nor replaces it.
TEST_F(JwtSecretFile, CreationNeverWritesOverAnExistingFileOrLink) {
  write(dir_ / "existing", kHex);
  write(dir_ / "target", "left alone");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const char* name : {"existing", "link", "dangling"}) {
    auto error = JwtSecret::try_create(dir_ / name);
    ASSERT_FALSE(error) << name;
    EXPECT_TRUE(error.error().is<jwt_error::Write>()) << name;
  }
  EXPECT_EQ(read(dir_ / "existing"), kHex);
  EXPECT_EQ(read(dir_ / "target"), "left alone");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(JwtSecretFile, CreatedParentsAreForTheOwnerOnly) {
  const mode_t old_mask = ::umask(022);
  auto created = JwtSecret::try_create(dir_ / "a" / "b" / "jwt.hex");
  ::umask(old_mask);
  ASSERT_TRUE(created);
  for (const auto& dir : {dir_ / "a", dir_ / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  // An existing parent keeps its mode.
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // as mkdtemp made it
}

// A process stopped between creating the file and writing it (here by
// SIGXFSZ at its first write) must not leave a file that the next start
// refuses.
TEST_F(JwtSecretFile, AProcessStoppedWhileWritingLeavesNothingTheNextStartRefuses) {
  const auto path = dir_ / "secrets" / "jwt.hex";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::setrlimit(RLIMIT_FSIZE, &none);
    (void)JwtSecret::try_create(path);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

  auto secret = JwtSecret::read_or_create(path);
  ASSERT_TRUE(secret) << secret.error().display();
  EXPECT_EQ(read(path).size(), 64u);
  EXPECT_EQ(*JwtSecret::from_file(path), *secret);
}

TEST_F(JwtSecretFile, ReadOrCreateReadsWhatIsThereAndNeverReplacesIt) {
  write(dir_ / "existing", kHex);
  auto secret = JwtSecret::read_or_create(dir_ / "existing");
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, *JwtSecret::from_hex(kHex));
  EXPECT_EQ(read(dir_ / "existing"), kHex);

  // A name that stat does not see through goes the way of a file another
  // start put there meanwhile: the link into place fails, and what is
  // there is read (here, and failing as such).
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  auto error = JwtSecret::read_or_create(dir_ / "dangling");
  ASSERT_FALSE(error);
  EXPECT_TRUE(error.error().is<jwt_error::Read>()) << error.error().debug();
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
}

// Container secrets are mounted as a link into a data folder.
TEST_F(JwtSecretFile, ReadingFollowsALinkAndWarnsAboutAReadableFile) {
  write(dir_ / "secret", kHex);
  fs::create_directory(dir_ / "data");
  fs::create_symlink(dir_ / "secret", dir_ / "data" / "secret");
  fs::create_symlink(dir_ / "data" / "secret", dir_ / "link");
  auto through_links = JwtSecret::from_file(dir_ / "link");
  ASSERT_TRUE(through_links) << through_links.error().display();
  EXPECT_EQ(*through_links, *JwtSecret::from_hex(kHex));

  std::ostringstream lines;
  auto logger = util::logger("selvanelib::client");
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(lines);
  logger->sinks().push_back(sink);
  struct Case {
    fs::perms mode;
    bool warned;
  };
  for (const auto& c : std::vector<Case>{{fs::perms::owner_read | fs::perms::owner_write, false},
                                         {fs::perms::owner_read | fs::perms::group_read, true},
                                         {fs::perms::owner_read | fs::perms::others_read, true}}) {
    lines.str("");
    fs::permissions(dir_ / "secret", c.mode);
    EXPECT_TRUE(JwtSecret::from_file(dir_ / "secret"));
    logger->flush();
    const std::string logged = lines.str();
    EXPECT_EQ(logged.find("readable by group or others") != std::string::npos, c.warned)
        << static_cast<int>(c.mode) << ": " << logged;
    EXPECT_EQ(logged.find(kHex), std::string::npos);
  }
  logger->sinks().pop_back();
}

constexpr std::uint64_t kNow = 1'700'000'000;

std::string claims(const std::string& extra) {
  return "{" + extra + "}";
}
std::string iat(std::int64_t offset) { return "\"iat\":" + std::to_string(kNow + offset); }

TEST(JwtValidate, AcceptsAndRefusesAsTheRulesSay) {
  const auto secret = *JwtSecret::from_hex(kHex);
  enum class Outcome { Ok, Unsupported, BadSignature, Decoding, Issuance };
  struct Case {
    std::string what;
    std::string token;
    Outcome outcome;
  };
  const std::string fresh = token(kHs256, claims(iat(0)));
  const auto parts_of = [](const std::string& t) {
    const auto a = t.find('.');
    const auto b = t.find('.', a + 1);
    return std::array<std::string, 3>{t.substr(0, a), t.substr(a + 1, b - a - 1), t.substr(b + 1)};
  };
  const auto p = parts_of(fresh);
  const Case cases[] = {
      {"fresh, no exp", fresh, Outcome::Ok},
      {"iat 60 s ago", token(kHs256, claims(iat(-60))), Outcome::Ok},
      {"iat 60 s ahead", token(kHs256, claims(iat(60))), Outcome::Ok},
      {"iat 61 s ago", token(kHs256, claims(iat(-61))), Outcome::Issuance},
      {"iat 61 s ahead", token(kHs256, claims(iat(61))), Outcome::Issuance},
      {"iat far ahead, exp irrelevant",
       token(kHs256, claims(iat(3600) + ",\"exp\":" + std::to_string(kNow + 7200))), Outcome::Issuance},
      {"exp 60 s ago", token(kHs256, claims(iat(0) + ",\"exp\":" + std::to_string(kNow - 60))),
       Outcome::Ok},
      {"exp 61 s ago", token(kHs256, claims(iat(0) + ",\"exp\":" + std::to_string(kNow - 61))),
       Outcome::Decoding},
      {"exp null", token(kHs256, claims(iat(0) + ",\"exp\":null")), Outcome::Ok},
      {"exp a string", token(kHs256, claims(iat(0) + ",\"exp\":\"soon\"")), Outcome::Decoding},
      {"other claims ignored",
       token(kHs256, claims(iat(0) + ",\"nbf\":" + std::to_string(kNow + 999) +
                            ",\"iss\":\"node\",\"sub\":\"x\",\"id\":7")),
       Outcome::Ok},
      {"no iat", token(kHs256, claims("\"exp\":" + std::to_string(kNow + 60))), Outcome::Decoding},
      {"iat a string", token(kHs256, claims("\"iat\":\"" + std::to_string(kNow) + "\"")),
       Outcome::Decoding},
      {"iat negative", token(kHs256, claims("\"iat\":-1")), Outcome::Decoding},
      {"iat a float", token(kHs256, claims("\"iat\":1700000000.5")), Outcome::Decoding},
      {"iat twice", token(kHs256, claims(iat(0) + "," + iat(-3600))), Outcome::Decoding},
      {"audience string", token(kHs256, claims(iat(0) + ",\"aud\":\"node\"")), Outcome::Decoding},
      {"audience list", token(kHs256, claims(iat(0) + ",\"aud\":[\"node\"]")), Outcome::Decoding},
      {"payload not an object", token(kHs256, "[1]"), Outcome::Decoding},
      {"payload not JSON", token(kHs256, "{\"iat\":"), Outcome::Decoding},
      {"HS384 with the right secret",
       token(R"({"alg":"HS384","typ":"JWT"})", claims(iat(0)), EVP_sha384()), Outcome::Unsupported},
      {"RS256 header", token(R"({"alg":"RS256"})", claims(iat(0))), Outcome::Unsupported},
      {"alg none, no signature", base64url(R"({"alg":"none"})") + "." + p[1] + ".", Outcome::Decoding},
      {"alg none, HS256 signature", token(R"({"alg":"none"})", claims(iat(0))), Outcome::Decoding},
      {"alg lower case", token(R"({"alg":"hs256"})", claims(iat(0))), Outcome::Decoding},
      {"no alg", token(R"({"typ":"JWT"})", claims(iat(0))), Outcome::Decoding},
      {"alg twice", token(R"({"alg":"HS256","alg":"HS384"})", claims(iat(0))), Outcome::Decoding},
      {"typ not a string", token(R"({"alg":"HS256","typ":5})", claims(iat(0))), Outcome::Decoding},
      {"another secret", token(kHs256, claims(iat(0)), EVP_sha256(), "another secret"),
       Outcome::BadSignature},
      {"hex text of the secret as key", token(kHs256, claims(iat(0)), EVP_sha256(), kHex),
       Outcome::BadSignature},
      {"payload swapped", p[0] + "." + base64url(claims(iat(-30))) + "." + p[2], Outcome::BadSignature},
      {"signature truncated", p[0] + "." + p[1] + "." + p[2].substr(0, 40), Outcome::BadSignature},
      {"signature missing", p[0] + "." + p[1] + ".", Outcome::BadSignature},
      {"signature with padding", fresh + "=", Outcome::Decoding},
      {"signature not base64url", p[0] + "." + p[1] + "." + p[2].substr(0, 42) + "+", Outcome::Decoding},
      {"header with padding", p[0] + "=." + p[1] + "." + p[2], Outcome::Decoding},
      {"two parts", p[0] + "." + p[1], Outcome::Decoding},
      {"four parts", fresh + ".x", Outcome::Decoding},
      {"empty", "", Outcome::Decoding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = secret.validate_at(c.token, kNow);
    if (c.outcome == Outcome::Ok) {
      EXPECT_TRUE(result) << result.error().debug();
      continue;
    }
    ASSERT_FALSE(result);
    const auto& e = result.error();
    switch (c.outcome) {
      case Outcome::Unsupported:
        EXPECT_TRUE(e.is<jwt_error::UnsupportedSignatureAlgorithm>()) << e.debug();
        break;
      case Outcome::BadSignature:
        EXPECT_TRUE(e.is<jwt_error::InvalidSignature>()) << e.debug();
        break;
      case Outcome::Decoding:
        EXPECT_TRUE(e.is<jwt_error::JwtDecodingError>()) << e.debug();
        EXPECT_TRUE(e.display().starts_with("JWT decoding error: ")) << e.display();
        break;
      case Outcome::Issuance:
        EXPECT_TRUE(e.is<jwt_error::InvalidIssuanceTimestamp>()) << e.debug();
        break;
      case Outcome::Ok:
        break;
    }
  }
}

TEST(JwtValidate, OversizedTokenIsRefusedBeforeAnyDecoding) {
  auto secret = JwtSecret::from_hex(kHex).value();
  const std::string big_claim = "\"pad\":\"" + std::string(7000, 'x') + "\"," + iat(0);
  const std::string small = token(kHs256, claims(big_claim.substr(0, 100) + "\"," + iat(0)));
  EXPECT_TRUE(secret.validate_at(small, kNow));
  const std::string big = token(kHs256, claims(big_claim));
  ASSERT_GT(big.size(), 8192u);
  auto refused = secret.validate_at(big, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "JWT decoding error: token too long: " +
                                           std::to_string(big.size()) + " bytes, at most 8192");
  // A token of garbage is refused the same way, without a look inside.
  auto garbage = secret.validate_at(std::string(100000, '['), kNow);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().display(),
            "JWT decoding error: token too long: 100000 bytes, at most 8192");
}

TEST(JwtValidate, ErrorTexts) {
  const JwtError errors[] = {jwt_error::UnsupportedSignatureAlgorithm{}, jwt_error::InvalidSignature{},
                             jwt_error::InvalidIssuanceTimestamp{},
                             jwt_error::MissingOrInvalidAuthorizationHeader{},
                             jwt_error::JwtDecodingError{util::Message("InvalidToken")}};
  const std::string texts[] = {
      "unsupported signature algorithm. Only HS256 is supported",
      "provided signature is invalid",
      "IAT (issued-at) claim is not within \xc2\xb1" "60 seconds from the current time",
      "Authorization header is missing or invalid",
      "JWT decoding error: InvalidToken",
  };
  for (std::size_t i = 0; i < std::size(errors); ++i) EXPECT_EQ(errors[i].display(), texts[i]);
  EXPECT_EQ(texts[2].size(), 70u);
  EXPECT_EQ(errors[4].debug(), "JwtDecodingError(\"InvalidToken\")");
}

TEST(JwtValidate, UsesTheSystemClock) {
  const auto secret = JwtSecret::random();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto key = secret.bytes();
  const std::string key_text(reinterpret_cast<const char*>(key.data()), key.size());
  // Far inside the window either way, so no scheduling delay can matter.
  EXPECT_TRUE(secret.validate(token(kHs256, "{\"iat\":" + std::to_string(now) + "}", EVP_sha256(),
                                    key_text)));
  EXPECT_FALSE(secret.validate(token(kHs256, "{\"iat\":" + std::to_string(now - 3600) + "}",
                                     EVP_sha256(), key_text)));
}

}  // namespace
}  // namespace selvane::client
