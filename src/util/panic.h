#pragma once
// Broken invariants. `panic` reports through the installed hook and throws
// `Panic`, which unwinds the current task only: a gRPC handler that catches
// it ends its call, a background thread ends, and on the main thread it ends
// the process with status 101. Panic deliberately does not derive from
// std::exception, so generic handlers don't swallow it.
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace selvane::util {

class Panic {
 public:
  explicit Panic(std::string description) : description_(std::move(description)) {}
  // "panicked at FILE:LINE:COL:\nMESSAGE".
  const std::string& description() const { return description_; }

 private:
  std::string description_;
};

// Where a panic was raised. Clang before 15 has no std::source_location with
// the GNU library; the same compiler builtins give the location there.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE(),
                                          std::uint_least32_t column = __builtin_COLUMN()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    where.column_ = column;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};
#endif

inline constexpr int kPanicExitStatus = 101;

// Called on the panicking thread with the description, before unwinding.
using PanicHook = std::function<void(const std::string& description)>;

// Installs a hook and returns the one it replaces. The first hook writes the
// description to standard error.
PanicHook set_panic_hook(PanicHook hook);

// Builds the description, runs the hook, throws Panic.
[[noreturn]] void panic(std::string_view message,
                        SourceLocation where = SourceLocation::current());

// "panicked at FILE:LINE:COL:" followed by a line break and the message.
std::string panic_description(std::string_view message, const SourceLocation& where);

}  // namespace selvane::util
