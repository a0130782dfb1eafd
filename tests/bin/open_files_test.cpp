/*
 * Checks that raise_open_files_limit lifts the soft descriptor limit to the hard one and returns
 * it, by first lowering the soft limit and restoring the original afterwards.
 */
#include "bin/server/open_files.h"

#include <gtest/gtest.h>

namespace selvane::server {
namespace {

TEST(OpenFilesLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max < 64) GTEST_SKIP() << "hard limit " << original.rlim_max;
  // Halving makes the raise observable: a hard limit of 1024 gives a soft limit of 512, expected
  // back at 1024.
  const rlimit lowered{original.rlim_max / 2, original.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const rlim_t reported = raise_open_files_limit();
  rlimit after{};
  // Read before the original is restored, so the checks see what the call left.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ::setrlimit(RLIMIT_NOFILE, &original);
  EXPECT_EQ(after.rlim_cur, original.rlim_max);
  EXPECT_EQ(after.rlim_max, original.rlim_max);
  EXPECT_EQ(reported, original.rlim_max);
}

}  // namespace
}  // namespace selvane::server
