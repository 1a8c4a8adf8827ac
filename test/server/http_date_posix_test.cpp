/*
 * Checks the HTTP date text against known timestamps, under a foreign time zone and locale, and
 * against the running clock.
 */
#include "server/http_date.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <string>

namespace {

using server::httpDate;

TEST(HttpDate, Format) {
  struct Case {
    std::time_t t;
    const char* want;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
      {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(httpDate(c.t), c.want);
  }
}

TEST(HttpDate, IgnoresTimeZoneAndLocale) {
  const char* oldTz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards oldTz only tells
  // whether TZ was set.
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  std::setlocale(LC_ALL, "");  // whatever the environment names
  // Shanghai is eight hours ahead, so local-time formatting would give 16:49:37 here. The check
  // waits until zone and locale are restored.
  std::string got = httpDate(784111777);
  std::setlocale(LC_ALL, "C");
  if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_EQ(got, "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(HttpDate, NowFollowsTheClock) {
  // Bounded retry in case the second changes between the reads.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::time_t before = std::time(nullptr);
    // Read between two clock samples: when they agree, this date must belong to that same second.
    std::string now(server::httpDateNow());
    std::time_t after = std::time(nullptr);
    if (before == after) {
      EXPECT_EQ(now, httpDate(before));
      return;
    }
  }
  FAIL() << "clock kept changing second";
}

}  // namespace
