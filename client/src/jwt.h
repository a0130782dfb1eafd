#pragma once
// The secret shared with the chain node and the HS256 JSON Web Tokens it signs
// with it (RFC 7519, RFC 7515 compact form).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secure.h"
#include "util/error.h"
#include "util/result.h"

namespace selvane::client {

// A non-hexadecimal character in the secret's 64 digits.
struct HexDecodeError {
  std::uint8_t byte;   // the offending byte
  std::size_t index;   // from 0, in the 64-digit text
  // "invalid character 'g' at position 5"
  std::string display() const;
  // "InvalidHexCharacter { c: 'g', index: 5 }"
  std::string debug(bool alternate = false) const;
  friend bool operator==(const HexDecodeError&, const HexDecodeError&) = default;
};

namespace jwt_error {
using JwtSecretHexDecodeError =
    util::Wrap<"JwtSecretHexDecodeError", "", HexDecodeError, util::NoCause>;
struct InvalidLength {
  static constexpr std::string_view name = "InvalidLength";
  std::size_t expected;
  std::size_t given;
  std::string display() const;
  std::string debug(bool alternate) const;
  const util::Error* cause() const { return nullptr; }
};
using UnsupportedSignatureAlgorithm = util::Unit<"UnsupportedSignatureAlgorithm",
                                                 "unsupported signature algorithm. Only HS256 is supported">;
using InvalidSignature = util::Unit<"InvalidSignature", "provided signature is invalid">;
using InvalidIssuanceTimestamp =
    util::Unit<"InvalidIssuanceTimestamp",
               "IAT (issued-at) claim is not within \u00b160 seconds from the current time">;
using MissingOrInvalidAuthorizationHeader =
    util::Unit<"MissingOrInvalidAuthorizationHeader", "Authorization header is missing or invalid">;
using JwtDecodingError = util::Wrap<"JwtDecodingError", "JWT decoding error: ", util::Message,
                                    util::NoCause>;

// A file-system failure on the secret file: its I/O error and the path as given.
template <util::Literal Name, util::Literal Prefix>
struct FileFailure {
  static constexpr std::string_view name = Name.view();
  util::PlatformError source;
  std::filesystem::path path;
  std::string display() const {
    return std::string(Prefix.view()) + path.string() + ": " + source.display();
  }
  void debug_fields(util::DebugStruct& d) const {
    d.field("source", source).field("path", path.string());
  }
  const util::Error* cause() const { return &source; }
};
using CreateDir = FileFailure<"CreateDir", "failed to create dir ">;
using Read = FileFailure<"Read", "failed to read from ">;
using Write = FileFailure<"Write", "failed to write to ">;
}  // namespace jwt_error

struct JwtError
    : util::ErrorEnum<JwtError, jwt_error::JwtSecretHexDecodeError, jwt_error::InvalidLength,
                      jwt_error::UnsupportedSignatureAlgorithm, jwt_error::InvalidSignature,
                      jwt_error::InvalidIssuanceTimestamp,
                      jwt_error::MissingOrInvalidAuthorizationHeader, jwt_error::JwtDecodingError,
                      jwt_error::CreateDir, jwt_error::Read, jwt_error::Write> {
  using ErrorEnum::ErrorEnum;
};

// The token payload that validation reads: "iat" required, "exp" optional
// (absent or null), both whole seconds since the Unix epoch.
struct Claims {
  std::uint64_t iat = 0;
  std::optional<std::uint64_t> exp;
};

// The 32-byte HMAC key. Its file form is 64 hexadecimal digits.
class JwtSecret {
 public:
  // The secret file's text: surrounding Unicode white space and any number
  // of leading "0x" are dropped; exactly 64 hex digits of either case must
  // remain (InvalidLength otherwise, JwtSecretHexDecodeError on a non-digit).
  static util::Result<JwtSecret, JwtError> from_hex(std::string_view text);
  // Reads the file as UTF-8 text (Read on failure), then from_hex. A
  // symbolic link is followed; a file readable by group or others is read,
  // with a warning in the log.
  static util::Result<JwtSecret, JwtError> from_file(const std::filesystem::path& path);
  // Creates the missing parent directories, owner-only (CreateDir), a fresh
  // secret and a new file holding its 64 lower-case digits and nothing else
  // (Write; an existing file or link at the path is a Write failure). The
  // file is readable by its owner only, and appears whole or not at all.
  static util::Result<JwtSecret, JwtError> try_create(const std::filesystem::path& path);
  // from_file when there is a file at `path`, else try_create; a file that
  // appears there meanwhile is read rather than replaced.
  static util::Result<JwtSecret, JwtError> read_or_create(const std::filesystem::path& path);
  // 32 bytes from the OS random source.
  static JwtSecret random();

  // Checks a token in compact form against this secret and the system clock:
  // HS256 only, the signature, "exp" (with 60 s leeway) when present, no
  // "aud", and "iat" within 60 s of now either way. Gives
  // UnsupportedSignatureAlgorithm, InvalidSignature, JwtDecodingError or
  // InvalidIssuanceTimestamp. A token over 8 KiB is a JwtDecodingError
  // before any part of it is decoded.
  util::Result<void, JwtError> validate(std::string_view token) const;
  // The same at a given time (seconds since the Unix epoch).
  util::Result<void, JwtError> validate_at(std::string_view token, std::uint64_t now) const;

  const crypto::SecretArray<32>& bytes() const { return bytes_; }
  friend bool operator==(const JwtSecret&, const JwtSecret&) = default;

 private:
  JwtSecret() = default;
  crypto::SecretArray<32> bytes_;
};

}  // namespace selvane::client
