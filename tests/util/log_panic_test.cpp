/*
 * Checks log directive parsing, merging with the program's own directives and longest-prefix level
 * lookup, then that a panic calls the installed hook before throwing Panic.
 */
#include <gtest/gtest.h>

#include "util/log.h"
#include "util/panic.h"

namespace selvane::util {
namespace {

using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::trace;
using spdlog::level::warn;

TEST(LogDirectives, ParseMergeAndLongestPrefix) {
  // The entry with an unknown level is dropped, leaving four, and a bare target with no level gets
  // trace.
  auto env = parse_log_directives("warn, selvanelib::pegout_scheduler=debug,selvane::=error,bogus=loud,mymod");
  ASSERT_EQ(env.size(), 4u);
  EXPECT_EQ(env[0], (LogDirective{"", warn}));
  EXPECT_EQ(env[3], (LogDirective{"mymod", trace}));
  // The longest matching prefix wins, and "selvane" lacks the "selvane::" prefix, so it falls back
  // to the default.
  auto merged = merge_log_directives(env, program_log_directives());
  // The program's default and "selvane::" replace the environment's.
  EXPECT_EQ(level_for(merged, "selvane"), info);
  EXPECT_EQ(level_for(merged, "selvanelib::wallet"), info);
  EXPECT_EQ(level_for(merged, "selvane::x"), trace);
  EXPECT_EQ(level_for(merged, "selvanelib::pegout_scheduler"), debug);
  EXPECT_EQ(level_for(merged, std::string(kBitcoinNodeClientTarget)), trace);
  EXPECT_EQ(level_for({}, "anything"), info);
}

TEST(Panic, HookSeesDescriptionThenPanicUnwinds) {
  std::string seen;
  auto previous = set_panic_hook([&](const std::string& d) { seen = d; });
  int line = 0;
  try {
    // Set to the next line, the one panic reports.
    line = __LINE__ + 1;
    panic("valid address");
  } catch (const Panic& p) {
    EXPECT_EQ(p.description(), seen);
  }
  // Restores the earlier hook so later tests see it again.
  set_panic_hook(previous);
  EXPECT_TRUE(seen.starts_with("panicked at tests/util/log_panic_test.cpp:" + std::to_string(line) + ":"))
      << seen;
  EXPECT_TRUE(seen.ends_with(":\nvalid address")) << seen;
}

}  // namespace
}  // namespace selvane::util
