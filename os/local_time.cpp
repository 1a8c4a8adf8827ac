/*
 * Builds the time texts: timeStamp and logStamp read the clock and differ only in the date
 * separator; stampAt applies the zone and has formatStamp write the fields.
 */
#include "os/local_time.hpp"

#include <ctime>

#include "os/local_time_format.hpp"

namespace os {
namespace detail {
namespace {

// The width is a minimum for the digits: 7 at width 2 gives "07", while 12345 at width 4 stays
// whole.
void appendPadded(std::string& s, long long v, int width) {
  if (v < 0) {
    s.push_back('-');
    v = -v;
  }
  char digits[24];
  int n = 0;
  // The body runs at least once, so zero still yields a digit.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) s.push_back('0');
  while (n > 0) s.push_back(digits[--n]);
}

}  // namespace

std::string formatStamp(const std::tm& t, char dateSeparator) {
  std::string s;
  s.reserve(19);
  appendPadded(s, t.tm_year + 1900LL, 4);
  s.push_back(dateSeparator);
  appendPadded(s, t.tm_mon + 1, 2);
  s.push_back(dateSeparator);
  appendPadded(s, t.tm_mday, 2);
  s.push_back(' ');
  appendPadded(s, t.tm_hour, 2);
  s.push_back(':');
  appendPadded(s, t.tm_min, 2);
  s.push_back(':');
  appendPadded(s, t.tm_sec, 2);
  return s;
}

}  // namespace detail

std::string timeStamp() { return detail::stampAt(std::time(nullptr), '-'); }

std::string logStamp() { return detail::stampAt(std::time(nullptr), '/'); }

}  // namespace os
