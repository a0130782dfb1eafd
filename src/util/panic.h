#pragma once
// Broken invariants. `panic` reports through the installed hook and throws
// `Panic`, which unwinds the current task only: a gRPC handler that catches
// it ends its call, a background thread ends, and on the main thread it ends
// the process with status 101. Panic deliberately does not derive from
// std::exception, so generic handlers don't swallow it.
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

inline constexpr int kPanicExitStatus = 101;

// Called on the panicking thread with the description, before unwinding.
using PanicHook = std::function<void(const std::string& description)>;

// Installs a hook and returns the one it replaces. The first hook writes the
// description to standard error.
PanicHook set_panic_hook(PanicHook hook);

// Builds the description, runs the hook, throws Panic.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// "panicked at FILE:LINE:COL:" followed by a line break and the message.
std::string panic_description(std::string_view message, const std::source_location& where);

}  // namespace selvane::util
