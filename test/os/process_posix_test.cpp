/*
 * Raises the open-file limit, then reads it back.
 */
#ifndef _WIN32
#include "os/process.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace {

TEST(OpenFileLimit, SoftRaisedToHard) {
  os::raiseOpenFileLimit();
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // An infinite hard limit can't be matched, as the soft one must stay finite.
  if (lim.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
  }
  EXPECT_NE(lim.rlim_cur, RLIM_INFINITY);
}

}  // namespace
#endif
