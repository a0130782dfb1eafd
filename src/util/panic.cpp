/*
 * Holds one process-wide, replaceable hook behind a mutex. panic builds the description, copies
 * the hook under the lock, runs it without the lock held, and then throws Panic with the same
 * text.
 */
#include "util/panic.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace selvane::util {
namespace {

void default_report(const std::string& description) {
  std::fprintf(stderr, "%s\n", description.c_str());
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
PanicHook& current_hook() {
  static PanicHook hook = default_report;
  return hook;
}

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  PanicHook previous = std::move(current_hook());
  current_hook() = std::move(hook);
  return previous;
}

// Builds through a compiler cache may name sources relative to the build
// folder ("../../src/x.cpp"); reports always name them from the repository.
static std::string_view repository_path(std::string_view file) {
  while (file.starts_with("../") || file.starts_with("./")) file.remove_prefix(file.find('/') + 1);
  return file;
}

std::string panic_description(std::string_view message, const SourceLocation& where) {
  std::string description = fmt::format("panicked at {}:{}:{}:", repository_path(where.file_name()),
                                        where.line(), where.column());
  description += '\n';
  description += message;
  return description;
}

void panic(std::string_view message, SourceLocation where) {
  std::string description = panic_description(message, where);
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex());
    // The hook is copied so it runs after the lock is released; a hook that calls set_panic_hook
    // therefore does not deadlock.
    hook = current_hook();
  }
  // An empty hook is skipped, and Panic is still thrown.
  if (hook) hook(description);
  throw Panic(std::move(description));
}

}  // namespace selvane::util
