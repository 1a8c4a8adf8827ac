/*
 * Checks the text form of date and time stamps. Fixed times with known fields are compared
 * exactly, while the two functions that read the current clock can be checked only for their
 * shape.
 */
#include "os/local_time.hpp"

#include <ctime>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "os/local_time_format.hpp"

namespace {

// Whether s has the stamp's shape: '9' in shape stands for any digit, the rest for itself.
bool shaped(const std::string& s, std::string_view shape) {
  // Equal lengths keep shape[i] in range below.
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (shape[i] == '9' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
  return true;
}

std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2. The
  // year 987 becomes -913 and must still print as 0987.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(FormatStamp, FieldsZeroPaddedOn24HourClock) {
  struct Case {
    std::tm t;
    char sep;
    const char* text;
  };
  // The separator applies to the date alone; the time keeps its colons.
  const Case cases[] = {
      {at(2024, 3, 7, 4, 5, 9), '-', "2024-03-07 04:05:09"},
      {at(2024, 3, 7, 4, 5, 9), '/', "2024/03/07 04:05:09"},
      {at(1999, 12, 31, 23, 59, 59), '-', "1999-12-31 23:59:59"},
      {at(2000, 1, 1, 0, 0, 0), '-', "2000-01-01 00:00:00"},
      {at(987, 6, 15, 13, 0, 0), '-', "0987-06-15 13:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(os::detail::formatStamp(c.t, c.sep), c.text);
  }
}

TEST(LocalTime, StampShapes) {
  EXPECT_TRUE(shaped(os::timeStamp(), "9999-99-99 99:99:99"));
  EXPECT_TRUE(shaped(os::logStamp(), "9999/99/99 99:99:99"));
}

}  // namespace
