#pragma once
// Errors of reading configuration files: the operating system's I/O error,
// the UTF-8 check, the TOML reader, and `ConfigError`, the error of loading
// the main TOML file step by step.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace selvane::config {

// An I/O failure: an operating-system error number, or a failure of our own
// I/O layer with a kind and a message (a file that is not UTF-8 text).
class IoError final : public util::Error {
 public:
  static IoError from_errno(int code);
  static IoError custom(std::string_view kind, std::string message);

  // The operating system's description and the number, as in
  // "No such file or directory (os error 2)".
  std::string display() const override;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" }
  std::string debug(bool alternate = false) const override;

  std::optional<int> os_code() const { return code_; }
  std::string_view kind() const { return kind_; }
  friend bool operator==(const IoError& a, const IoError& b) {
    return a.code_ == b.code_ && a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  IoError(std::optional<int> code, std::string kind, std::string message)
      : code_(code), kind_(std::move(kind)), message_(std::move(message)) {}
  std::optional<int> code_;
  std::string kind_;
  std::string message_;
};

// Bytes that are not UTF-8. Keeps the bytes that were read.
class Utf8Error final : public util::Error {
 public:
  Utf8Error(std::vector<std::uint8_t> bytes, std::size_t valid_up_to,
            std::optional<std::uint8_t> error_len)
      : bytes_(std::move(bytes)), valid_up_to_(valid_up_to), error_len_(error_len) {}

  // "invalid utf-8 sequence of N bytes from index I", or
  // "incomplete utf-8 byte sequence from index I" when the bytes end
  // in the middle of a sequence.
  std::string display() const override;
  // The bytes themselves are summarised by their count: a debug text stays one
  // bounded line whatever the size of the file.
  std::string debug(bool alternate = false) const override;

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::size_t valid_up_to() const { return valid_up_to_; }
  std::optional<std::uint8_t> error_len() const { return error_len_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t valid_up_to_;
  std::optional<std::uint8_t> error_len_;
};

// Checks that `bytes` are UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF). Gives the text, or the error that keeps the bytes.
util::Result<std::string, Utf8Error> utf8_text(std::vector<std::uint8_t> bytes);
bool is_utf8(std::string_view bytes);

// A failure of reading a TOML document: the reader's syntax error or a
// break of the schema, with the 1-based position of the offending item.
class TomlError final : public util::Error {
 public:
  TomlError(std::string message, std::size_t line, std::size_t column, std::string rendered)
      : message_(std::move(message)), line_(line), column_(column), rendered_(std::move(rendered)) {}

  // "TOML parse error at line L, column C", the offending line with a caret
  // under the position, then the message.
  std::string display() const override { return rendered_; }
  std::string debug(bool alternate = false) const override;

  const std::string& message() const { return message_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  std::string message_;
  std::size_t line_;
  std::size_t column_;
  std::string rendered_;
};

namespace config_error {
using OpenConfig = util::Wrap<"OpenConfig", "Open config file: ", IoError, util::NoCause>;
using ParseConfig = util::Wrap<"ParseConfig", "Failed to parse config: ", TomlError, util::NoCause>;
using ParseUtf8 =
    util::Wrap<"ParseUtf8", "Failed to parse config as utf-8: ", Utf8Error, util::NoCause>;
using ReadConfig = util::Wrap<"ReadConfig", "Failed to read config file: ", IoError, util::NoCause>;
using ReadMeta = util::Wrap<"ReadMeta", "Failed to read config metadata: ", IoError, util::NoCause>;
// Kept for an external configuration loader; nothing produces it today.
using ReadEnvConfig =
    util::Wrap<"ReadEnvConfig", "Failed to read env config: ", util::PlatformError, util::NoCause>;
// Kept with its text; nothing produces it today.
using MissingConfigElement =
    util::Wrap<"MissingConfigElement", "Missing config element: ", util::Message, util::NoCause>;
}  // namespace config_error

// The error of loading the main TOML file; one variant per loading step.
// No variant reports a cause: the payload shows in the texts only.
struct ConfigError
    : util::ErrorEnum<ConfigError, config_error::OpenConfig, config_error::ParseConfig,
                      config_error::ParseUtf8, config_error::ReadConfig, config_error::ReadMeta,
                      config_error::ReadEnvConfig, config_error::MissingConfigElement> {
  using ErrorEnum::ErrorEnum;
};

}  // namespace selvane::config
