#include "os/local_time.hpp"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "os/local_time_format.hpp"

namespace {

// The C runtime's localtime follows TZ; the program follows the system's settings alone.
TEST(WinLocalTime, SystemZoneNotTz) {
  _putenv("TZ=XYZ-13");  // 13 hours ahead, to the C runtime
  _tzset();
  const std::time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
  const std::string stamp = os::detail::stampAt(t, '-');
  _putenv("TZ=");
  _tzset();

  SYSTEMTIME utc{2023, 11, 2, 14, 22, 13, 20, 0}, local{};
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
  char want[32];
  std::snprintf(want, sizeof want, "%04d-%02d-%02d %02d:%02d:%02d", local.wYear, local.wMonth, local.wDay,
                local.wHour, local.wMinute, local.wSecond);
  EXPECT_EQ(stamp, want);
  EXPECT_EQ(os::detail::stampAt(t, '/').substr(4, 1), "/");
}

}  // namespace
