/*
 * Formats the configuration layer's errors and checks UTF-8. IoError carries an optional OS error
 * number with a kind name and a message. from_errno fills all three, while custom has no number,
 * so it displays without the "(os error N)" suffix and debugs as Custom instead of Os. check_utf8
 * walks the bytes one sequence at a time through sequence_length and reports where and why it
 * stops. is_utf8 and utf8_text both rest on check_utf8, and a failing utf8_text hands the bytes
 * back inside its Utf8Error.
 */
#include "config/error.h"

#include <cerrno>
#include <cstring>

namespace selvane::config {
namespace {

// A debug field whose text is already formed.
struct Raw {
  std::string text;
  std::string debug(bool) const { return text; }
};

// The kind names of the I/O layer for the error numbers that configuration
// and key files meet; anything else is Uncategorized.
std::string_view kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case EAGAIN: return "WouldBlock";
    case ENOSPC: return "StorageFull";
    case ENOMEM: return "OutOfMemory";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case ETIMEDOUT: return "TimedOut";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EADDRINUSE: return "AddrInUse";
    case EPIPE: return "BrokenPipe";
    default: return "Uncategorized";
  }
}

// The text is copied into the returned string, so a pointer into the local buffer never outlives
// the call.
std::string os_message(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  return strerror_r(code, buffer, sizeof buffer);
}

// Length of the UTF-8 sequence that starts at `i`, or 0 when it is invalid;
// `error_len` then gets the length of its maximal invalid prefix, and
// `incomplete` tells that the bytes ended inside a valid prefix.
std::size_t sequence_length(std::string_view s, std::size_t i, std::uint8_t& error_len,
                            bool& incomplete) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t first = byte(i);
  if (first < 0x80) return 1;
  std::size_t need;
  // Only the second byte's range depends on the lead byte. For "E0 80 80", lo is 0xA0, so the 0x80
  // fails with error_len 1.
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    need = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    need = 3;
    if (first == 0xE0) lo = 0xA0;  // no overlong forms
    if (first == 0xED) hi = 0x9F;  // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    need = 4;
    if (first == 0xF0) lo = 0x90;  // no overlong forms
    if (first == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // C0, C1, F5..FF and a lone continuation byte 80..BF never start a sequence; each is an
    // invalid sequence of length 1.
    error_len = 1;
    incomplete = false;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    // The input ends before the sequence does. "E2 82" at the very end is incomplete rather than
    // invalid, and no error_len is set.
    if (i + k >= s.size()) {
      incomplete = true;
      return 0;
    }
    const std::uint8_t b = byte(i + k);
    // Later bytes may be any continuation byte. error_len is k, the number of bytes that formed a
    // valid prefix, so "E2 82 41" gives 2.
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) {
      error_len = static_cast<std::uint8_t>(k);
      incomplete = false;
      return 0;
    }
  }
  return need;
}

struct Utf8Check {
  std::size_t valid_up_to;
  std::optional<std::uint8_t> error_len;
  bool ok;
};

// valid_up_to is where the first bad sequence starts. An incomplete tail yields no error_len,
// which display turns into the incomplete-sequence message.
Utf8Check check_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t error_len = 0;
    bool incomplete = false;
    const std::size_t n = sequence_length(s, i, error_len, incomplete);
    if (n == 0) {
      if (incomplete) return {i, std::nullopt, false};
      return {i, error_len, false};
    }
    i += n;
  }
  return {s.size(), std::nullopt, true};
}

}  // namespace

IoError IoError::from_errno(int code) {
  return IoError(code, std::string(kind_of_errno(code)), os_message(code));
}

IoError IoError::custom(std::string_view kind, std::string message) {
  return IoError(std::nullopt, std::string(kind), std::move(message));
}

std::string IoError::display() const {
  if (code_) return message_ + " (os error " + std::to_string(*code_) + ")";
  return message_;
}

std::string IoError::debug(bool alternate) const {
  if (code_) {
    util::DebugStruct d("Os", alternate);
    d.field("code", *code_);
    d.field("kind", Raw{std::string(kind_)});
    d.field("message", message_);
    return d.finish();
  }
  util::DebugStruct d("Custom", alternate);
  d.field("kind", Raw{std::string(kind_)});
  d.field("error", message_);
  return d.finish();
}

std::string Utf8Error::display() const {
  if (error_len_) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len_) + " bytes from index " +
           std::to_string(valid_up_to_);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to_);
}

std::string Utf8Error::debug(bool alternate) const {
  util::DebugStruct inner("Utf8Error", alternate);
  inner.field("valid_up_to", valid_up_to_);
  if (error_len_) {
    inner.field("error_len", Raw{"Some(" + std::to_string(*error_len_) + ")"});
  } else {
    inner.field("error_len", Raw{"None"});
  }
  util::DebugStruct outer("FromUtf8Error", alternate);
  // Only the byte count is shown, never the bytes themselves.
  outer.field("bytes", Raw{"<" + std::to_string(bytes_.size()) + " bytes>"});
  outer.field("error", Raw{inner.finish()});
  return outer.finish();
}

bool is_utf8(std::string_view bytes) { return check_utf8(bytes).ok; }

util::Result<std::string, Utf8Error> utf8_text(std::vector<std::uint8_t> bytes) {
  // The view aliases `bytes`. The check and the copy into the returned string happen before
  // `bytes` is moved into the error, so the view is never used after the move.
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const Utf8Check check = check_utf8(view);
  if (!check.ok) return Utf8Error(std::move(bytes), check.valid_up_to, check.error_len);
  return std::string(view);
}

std::string TomlError::debug(bool alternate) const {
  util::DebugStruct d("TomlError", alternate);
  d.field("message", message_);
  d.field("line", line_);
  d.field("column", column_);
  return d.finish();
}

}  // namespace selvane::config
