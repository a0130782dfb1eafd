/*
 * Loads, creates and checks the secret that authenticates HS256 JSON Web Tokens. A secret is 64
 * hex digits, read from a file or written once to a new owner-only file that appears whole or not
 * at all; read_or_create reads the file when one exists, and also when another process creates it
 * first. validate_at splits a token into three base64url parts, checks the header's algorithm, and
 * verifies the HMAC-SHA256 over the header and payload text in constant time before it decodes the
 * payload. It then checks exp and iat within a 60-second leeway and refuses any aud. Failures
 * become JwtError values, whose texts come from the helpers at the top.
 */
#include "client/src/jwt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/hash.h"
#include "crypto/random.h"
#include "util/log.h"

namespace selvane::client {
namespace {

using Json = nlohmann::json;
// Two hex digits per byte, so 64 digits make the 32 secret bytes that create_secret_file writes
// out.
constexpr std::size_t kSecretDigits = 64;
// Used for both exp and iat, so a clock that is off by up to a minute in either direction is
// accepted.
constexpr std::uint64_t kLeewaySeconds = 60;
// Far above any token the chain node signs (a few hundred bytes), and small
// enough that nothing in it is worth parsing for an unauthenticated caller.
constexpr std::size_t kMaxTokenBytes = 8 * 1024;

// The logger is built once, on the first call, and shared by every later call.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = util::logger("selvanelib::client");
  return logger;
}

// ---- texts -------------------------------------------------------------------

std::string hex_byte(unsigned value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Only values of 16 or more get a high digit, so 0x05 gives "5" and 0x9f gives "9f"; values
  // above 0xff would lose bits.
  if (value >= 16) out += digits[value >> 4];
  out += digits[value & 15];
  return out;
}

// A byte shown as a quoted character: printable characters as they are,
// quotes, backslashes and control characters escaped, bytes above 0x7f as
// the Latin-1 character they name.
std::string quoted_char(std::uint8_t byte) {
  std::string inner;
  switch (byte) {
    case '\t': inner = "\\t"; break;
    case '\r': inner = "\\r"; break;
    case '\n': inner = "\\n"; break;
    case '\0': inner = "\\0"; break;
    case '\'': inner = "\\'"; break;
    case '\\': inner = "\\\\"; break;
    default:
      if (byte < 0x20 || (byte >= 0x7f && byte < 0xa0) || byte == 0xad) {
        inner = "\\u{" + hex_byte(byte) + "}";
      } else if (byte < 0x80) {
        inner = std::string(1, static_cast<char>(byte));
      } else {
        // The byte is taken as a Latin-1 code point and written as two UTF-8 bytes, so 0xe9 gives
        // 0xc3 0xa9.
        inner += static_cast<char>(0xc0 | (byte >> 6));
        inner += static_cast<char>(0x80 | (byte & 0x3f));
      }
  }
  return "'" + inner + "'";
}

// I/O failures carry the OS's description and code.
std::string_view errno_kind(int code) {
  // Gives the kind name that os_error puts in debug text; any errno not listed becomes
  // "Uncategorized".
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    default: return "Uncategorized";
  }
}

util::PlatformError os_error(int code) {
  // The display text is strerror's message plus the code; the debug text adds the kind and the
  // quoted message.
  const std::string message = std::strerror(code);
  return util::PlatformError(
      message + " (os error " + std::to_string(code) + ")",
      "Os { code: " + std::to_string(code) + ", kind: " + std::string(errno_kind(code)) +
          ", message: " + util::quote(message) + " }");
}

util::PlatformError not_utf8_error() {
  const std::string message = "stream did not contain valid UTF-8";
  return util::PlatformError(message,
                             "Custom { kind: InvalidData, error: " + util::quote(message) + " }");
}

// A debug field shown exactly as given (a character literal is already quoted).
struct Verbatim {
  std::string text;
  // The alternate flag is ignored, so the field looks the same in both debug forms.
  std::string debug(bool) const { return text; }
};

// Every parse-level failure, from length to JSON to claims, goes through this one variant with its
// own text.
JwtError decoding_error(std::string text) {
  return jwt_error::JwtDecodingError{util::Message(std::move(text))};
}

// ---- UTF-8 and white space ---------------------------------------------------

// Decodes the code point at `pos`; nullopt on an invalid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view s, std::size_t pos) {
  // The caller must keep pos below s.size(); nothing here checks it.
  const auto b0 = static_cast<std::uint8_t>(s[pos]);
  std::size_t len;
  char32_t cp;
  if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
  // Lead bytes 0xc0 and 0xc1 fall outside every range, because they could only start overlong
  // two-byte forms; 0xf5 and above could only start values past 0x10ffff.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is invalid.
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(s[pos + i]);
    // Every continuation byte must have the form 10xxxxxx; its low six bits are shifted into cp.
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = cp << 6 | (b & 0x3f);
  }
  // Overlong forms of three and four bytes are caught once decoded: e0 80 80 gives 0, below 0x800.
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  // Surrogates and values past the Unicode range are refused: f4 90 80 80 decodes to 0x110000.
  if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  return std::pair{cp, len};
}

// An empty string is valid, because the loop never runs.
bool valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    auto decoded = decode_utf8(s, pos);
    if (!decoded) return false;
    pos += decoded->second;
  }
  return true;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    auto decoded = decode_utf8(s, 0);
    // Trimming stops at the first character that is not white space, or at a byte that does not
    // start a valid sequence.
    if (!decoded || !is_white_space(decoded->first)) break;
    s.remove_prefix(decoded->second);
  }
  // Trailing: find the start of the last code point.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes, since no valid sequence is longer than
    // four bytes.
    while (start > 0 && s.size() - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xc0) == 0x80) {
      --start;
    }
    auto decoded = decode_utf8(s, start);
    // If the decoded sequence does not end exactly at the end of the text, as with a stray
    // continuation byte, trimming stops. A trailing c2 a0 (U+00A0) decodes from two bytes before
    // the end and is removed.
    if (!decoded || start + decoded->second != s.size() || !is_white_space(decoded->first)) break;
    s.remove_suffix(decoded->second);
  }
  return s;
}

// Digits of either case are accepted; any other character gives -1, which callers treat as an
// error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- base64url (RFC 4648 section 5, no padding, canonical) ---------------------

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

util::Result<std::vector<std::uint8_t>, JwtError> base64url_decode(std::string_view text) {
  // A length of 1 mod 4 leaves 6 bits, which is not enough for a byte, so 5 symbols can't be
  // decoded. Padding '=' is not in the alphabet and fails below as an invalid symbol.
  if (text.size() % 4 == 1) {
    return decoding_error("Base64 error: Invalid input length: " + std::to_string(text.size()));
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = base64url_value(text[i]);
    if (v < 0) {
      return decoding_error("Base64 error: Invalid symbol " +
                            std::to_string(static_cast<std::uint8_t>(text[i])) + ", offset " +
                            std::to_string(i) + ".");
    }
    // Each symbol adds 6 bits. Once 8 are held, the top byte is emitted and only the remaining low
    // bits are kept. "QQ" gives acc 1040 with 12 bits, emits 65 and keeps 1040 & 15 = 0.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // After the loop acc holds fewer than 8 leftover bits. "QR" leaves acc 1, so it is refused,
  // although it would name the same byte as "QQ".
  if (acc != 0) {
    // Bits of the last symbol that carry no data must be zero: one token,
    // one encoding.
    return decoding_error("Base64 error: Invalid last symbol " +
                          std::to_string(static_cast<std::uint8_t>(text.back())) + ", offset " +
                          std::to_string(text.size() - 1) + ".");
  }
  return out;
}

// ---- JSON ------------------------------------------------------------------------

// Parses a JSON object, refusing a member name that appears twice in one
// object (two readers could otherwise see two different claims).
util::Result<Json, JwtError> parse_object(const std::vector<std::uint8_t>& bytes, std::string_view what) {
  // One key set per open object, so the same name in a nested object and in its parent is not a
  // duplicate.
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      seen.emplace_back();
    } else if (event == Json::parse_event_t::key) {
      // At a key event, parsed holds the member name. A repeat only sets the flag, so parsing goes
      // on and the flag is checked afterwards.
      if (!seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
    } else if (event == Json::parse_event_t::object_end) {
      seen.pop_back();
    }
    // Returning true keeps every value in the parsed result.
    return true;
  };
  Json value;
  try {
    value = Json::parse(bytes.begin(), bytes.end(), callback);
  } catch (const Json::exception& e) {
    // Malformed JSON throws; the message names the part being parsed, as in "JSON error in header:
    // ...".
    return decoding_error("JSON error in " + std::string(what) + ": " + e.what());
  }
  // Duplicates are reported before the object check, so a repeated name inside a nested value
  // fails even when the top-level value is not an object.
  if (duplicate) return decoding_error("JSON error in " + std::string(what) + ": duplicate member");
  if (!value.is_object()) {
    return decoding_error("JSON error in " + std::string(what) + ": not an object");
  }
  return value;
}

// Algorithm names a JWS header may carry (RFC 7518 and RFC 8037).
bool is_known_algorithm(const std::string& alg) {
  static const std::set<std::string> known = {"HS256", "HS384", "HS512", "ES256",
                                              "ES384", "RS256", "RS384", "RS512",
                                              "PS256", "PS384", "PS512", "EdDSA"};
  return known.contains(alg);
}

util::Result<void, JwtError> check_header(const Json& header) {
  // These members may be absent or null, but any other value must be a string; their contents are
  // not used.
  for (const char* member : {"typ", "cty", "kid", "jku", "x5u", "x5t", "x5t#S256"}) {
    const auto it = header.find(member);
    if (it != header.end() && !it->is_null() && !it->is_string()) {
      return decoding_error(std::string("JSON error in header: member ") + member + " is not a string");
    }
  }
  const auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) {
    return decoding_error("JSON error in header: missing algorithm");
  }
  const auto name = alg->get<std::string>();
  if (!is_known_algorithm(name)) return decoding_error("JSON error in header: unknown algorithm " + name);
  // A known but different algorithm gets its own error. Names outside the list, such as "none",
  // fail as a decoding error.
  if (name != "HS256") return util::err(jwt_error::UnsupportedSignatureAlgorithm{});
  return {};
}

std::optional<std::uint64_t> as_u64(const Json& value) {
  // Negative numbers and floats such as 1.5e9 are refused; only JSON values that nlohmann stores
  // as unsigned integers pass.
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

util::Result<Claims, JwtError> decode_claims(const Json& payload) {
  Claims claims;
  const auto iat = payload.find("iat");
  if (iat == payload.end()) return decoding_error("Missing required claim: iat");
  auto iat_value = as_u64(*iat);
  if (!iat_value) return decoding_error("JSON error in payload: iat is not an unsigned integer");
  claims.iat = *iat_value;
  const auto exp = payload.find("exp");
  // exp is optional: when it is absent or null, claims.exp stays empty and no expiry check is
  // made.
  if (exp != payload.end() && !exp->is_null()) {
    claims.exp = as_u64(*exp);
    if (!claims.exp) return decoding_error("JSON error in payload: exp is not an unsigned integer");
  }
  return claims;
}

std::vector<std::string_view> split_token(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = token.find('.', start);
    // Empty parts are kept, so "a..b" gives three parts and "a.b.c.d" gives four; an empty token
    // gives one empty part.
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Creates the missing directories of `dir`, each readable by its owner
// only; existing ones are left as they are. Gives 0 or the errno.
int create_owner_only_directories(const std::filesystem::path& dir) {
  // The path is built one component at a time, starting from the root for an absolute path. An
  // empty path creates nothing and gives 0.
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    // Mode 0700 is still reduced by the process umask.
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int code = errno;
    if (code != EEXIST) return code;
    struct stat st {};
    // stat follows links, so a link to a directory counts as one. A file in the way gives ENOTDIR.
    if (::stat(prefix.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  return 0;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  // A view over the same characters, with nothing copied.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes all of `bytes`; 0 or the errno.
int write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted writes are retried, and short writes advance the span until every byte is
      // written.
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

int sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // Syncing the directory makes a new link in it durable; the descriptor is closed whatever fsync
  // gives.
  const int code = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return code;
}

// Puts a new file holding `bytes` at `path`, whole or not at all: a process
// stopped half-way leaves at most a temporary file beside it, never a short
// file that the next start would refuse. The file is written and synced
// under a temporary name in the same directory, readable by its owner
// only, then linked into place, which never replaces what is there (a file
// or a link, dangling or not: EEXIST). Gives 0 or the errno.
int publish_new_file(const std::filesystem::path& path, std::span<const char> bytes) {
  // A bare file name has no parent, so the current directory is used.
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  // mkostemp replaces the XXXXXX and creates the file exclusively with mode 0600, which keeps it
  // readable by its owner only.
  std::string temporary = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int failure = write_all(fd, bytes);
  // The first failure is kept. A close error is recorded only when the write and fsync succeeded.
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  // link fails with EEXIST when anything is at path, so an existing secret is never replaced.
  if (failure == 0 && ::link(temporary.c_str(), path.c_str()) != 0) failure = errno;
  ::unlink(temporary.c_str());
  // The directory is synced only after the link succeeded.
  if (failure == 0) failure = sync_directory(dir);
  return failure;
}

// What creating the secret file gave: the secret, or the step that failed
// and its errno.
struct Creation {
  // Set only when the file was published.
  std::optional<JwtSecret> secret;
  // Tells a failure to create directories apart from a failure to write or link, so
  // creation_result can report the right step.
  bool directory_failed = false;
  int code = 0;
};

Creation create_secret_file(const std::filesystem::path& path) {
  // Only the parent directories are created here; the file itself comes from publish_new_file.
  if (const int code = create_owner_only_directories(path.parent_path()); code != 0) return {{}, true, code};
  JwtSecret secret = JwtSecret::random();
  std::array<char, kSecretDigits> digits;
  static constexpr char hex[] = "0123456789abcdef";
  const std::uint8_t* bytes = secret.bytes().data();
  // Each of the 32 bytes becomes two lowercase digits, high nibble first: 0xa7 gives 'a' then '7'.
  // No newline is added.
  for (std::size_t i = 0; i < 32; ++i) {
    digits[2 * i] = hex[bytes[i] >> 4];
    digits[2 * i + 1] = hex[bytes[i] & 15];
  }
  const int code = publish_new_file(path, digits);
  // The digits are wiped whether or not publishing succeeded; on failure the secret itself is
  // discarded.
  crypto::cleanse(digits.data(), digits.size());
  if (code != 0) return {{}, false, code};
  return {std::move(secret), false, 0};
}

util::Result<JwtSecret, JwtError> creation_result(Creation creation, const std::filesystem::path& path) {
  if (creation.secret) return std::move(*creation.secret);
  // A directory failure becomes CreateDir and every other failure becomes Write, both with the
  // errno and the path.
  if (creation.directory_failed) return util::err(jwt_error::CreateDir{os_error(creation.code), path});
  return util::err(jwt_error::Write{os_error(creation.code), path});
}

}  // namespace

// ---- errors ------------------------------------------------------------------------

std::string HexDecodeError::display() const {
  // A 'g' at index 3 gives "invalid character 'g' at position 3".
  return "invalid character " + quoted_char(byte) + " at position " + std::to_string(index);
}

std::string HexDecodeError::debug(bool alternate) const {
  // The character is already quoted by quoted_char, so Verbatim keeps it from being quoted again.
  return util::DebugStruct("InvalidHexCharacter", alternate)
      .field("c", Verbatim{quoted_char(byte)})
      .field("index", index)
      .finish();
}

std::string jwt_error::InvalidLength::display() const {
  // With 64 expected and 10 given: "JWT key is expected to have a length of 64 digits. 10 digits
  // key provided".
  return "JWT key is expected to have a length of " + std::to_string(expected) + " digits. " +
         std::to_string(given) + " digits key provided";
}

std::string jwt_error::InvalidLength::debug(bool alternate) const {
  return util::DebugTuple(name, alternate).field(expected).field(given).finish();
}

// ---- the secret ----------------------------------------------------------------------

util::Result<JwtSecret, JwtError> JwtSecret::from_hex(std::string_view text) {
  // Surrounding white space, including a trailing newline, is dropped before the length check.
  text = trim_white_space(text);
  while (text.starts_with("0x")) text.remove_prefix(2);
  // The length is counted in bytes after trimming, so a non-ASCII character counts as several.
  if (text.size() != kSecretDigits) {
    return util::err(jwt_error::InvalidLength{kSecretDigits, text.size()});
  }
  JwtSecret secret;
  for (std::size_t i = 0; i < kSecretDigits; ++i) {
    const int v = hex_value(text[i]);
    // The reported index counts from the trimmed text, not from the start of the file.
    if (v < 0) {
      return util::err(jwt_error::JwtSecretHexDecodeError{
          HexDecodeError{static_cast<std::uint8_t>(text[i]), i}});
    }
    auto& byte = secret.bytes_.data()[i / 2];
    // An even digit sets the high nibble and overwrites the byte; an odd digit ORs in the low
    // nibble. "a7" gives 0xa0, then 0xa7.
    byte = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : byte | v);
  }
  return secret;
}

util::Result<JwtSecret, JwtError> JwtSecret::from_file(const std::filesystem::path& path) {
  // Links are followed: secrets are commonly mounted as a link into a data
  // folder. Only creation refuses them, so that nothing is written through one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::err(jwt_error::Read{os_error(errno), path});
  struct stat st {};
  // The warning is only advisory and the secret is still read. If fstat fails, the check is
  // skipped.
  if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    log()->warn("the JWT secret file {} is readable by group or others (mode {:03o}); "
                "it should be readable by its owner only",
                path.string(), st.st_mode & 0777);
  }
  crypto::SecureBytes content;
  std::array<std::uint8_t, 4096> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      // The chunk buffer is wiped on the error path as well as after a full read.
      crypto::cleanse(chunk.data(), chunk.size());
      return util::err(jwt_error::Read{os_error(code), path});
    }
    if (n == 0) break;
    content.insert(content.end(), chunk.begin(), chunk.begin() + n);
  }
  ::close(fd);
  crypto::cleanse(chunk.data(), chunk.size());
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  // UTF-8 is checked before hex, so undecodable bytes give a Read error instead of a hex error.
  if (!valid_utf8(text)) return util::err(jwt_error::Read{not_utf8_error(), path});
  return from_hex(text);
}

util::Result<JwtSecret, JwtError> JwtSecret::try_create(const std::filesystem::path& path) {
  // Fails with Write and EEXIST when something is already at path.
  return creation_result(create_secret_file(path), path);
}

util::Result<JwtSecret, JwtError> JwtSecret::read_or_create(const std::filesystem::path& path) {
  struct stat meta {};
  // stat follows links. A dangling link fails stat, and creation then fails with EEXIST, so
  // from_file reports the open error.
  if (::stat(path.c_str(), &meta) == 0) return from_file(path);
  Creation creation = create_secret_file(path);
  // Another process put one there meanwhile: that one is the secret.
  if (!creation.secret && !creation.directory_failed && creation.code == EEXIST) return from_file(path);
  return creation_result(std::move(creation), path);
}

JwtSecret JwtSecret::random() {
  JwtSecret secret;
  // Fills all of the secret's bytes from the crypto random source.
  crypto::random_bytes(secret.bytes_.mutable_bytes());
  return secret;
}

// ---- tokens -----------------------------------------------------------------------------

util::Result<void, JwtError> JwtSecret::validate(std::string_view token) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A clock set before the epoch is clamped to 0.
  return validate_at(token, now < 0 ? 0 : static_cast<std::uint64_t>(now));
}

util::Result<void, JwtError> JwtSecret::validate_at(std::string_view token, std::uint64_t now) const {
  // Oversized tokens are refused before any decoding or parsing.
  if (token.size() > kMaxTokenBytes) {
    return decoding_error("token too long: " + std::to_string(token.size()) + " bytes, at most " +
                          std::to_string(kMaxTokenBytes));
  }
  const auto parts = split_token(token);
  // Any dot count other than two, including empty or four-part tokens, gives "InvalidToken".
  if (parts.size() != 3) return decoding_error("InvalidToken");

  // Header first: the algorithm decides everything after it.
  const auto header_bytes = SELVANE_TRY(base64url_decode(parts[0]));
  const auto header = SELVANE_TRY(parse_object(header_bytes, "header"));
  SELVANE_TRY(check_header(header));

  const auto signature = SELVANE_TRY(base64url_decode(parts[2]));
  // The MAC covers the exact header and payload text with the dot between them, which is the token
  // up to the second dot.
  const std::string_view signed_part = token.substr(0, parts[0].size() + 1 + parts[1].size());
  const crypto::Digest expected = crypto::hmac_sha256(bytes_.bytes(), as_bytes(signed_part));
  // The signature is checked before the payload is decoded, so claims from an unauthenticated
  // token are never parsed.
  if (!crypto::constant_time_equal(signature, expected)) {
    return util::err(jwt_error::InvalidSignature{});
  }

  const auto payload_bytes = SELVANE_TRY(base64url_decode(parts[1]));
  const auto payload = SELVANE_TRY(parse_object(payload_bytes, "payload"));
  const Claims claims = SELVANE_TRY(decode_claims(payload));
  // Expired means exp is more than the leeway before now: at now 1000, exp 939 fails and exp 940
  // passes. When now is 60 or less, no expiry check is made.
  if (claims.exp && now > kLeewaySeconds && *claims.exp < now - kLeewaySeconds) {
    return decoding_error("ExpiredSignature");
  }
  // No audience is configured, so a token addressed to one is not for us.
  if (const auto aud = payload.find("aud"); aud != payload.end() && !aud->is_null()) {
    return decoding_error("InvalidAudience");
  }

  // The absolute difference lets iat lie in the future as well: at now 1000, iat 1061 gives age 61
  // and fails. Expiry and audience are checked before this.
  const std::uint64_t age = now > claims.iat ? now - claims.iat : claims.iat - now;
  if (age > kLeewaySeconds) return util::err(jwt_error::InvalidIssuanceTimestamp{});
  return {};
}

}  // namespace selvane::client
