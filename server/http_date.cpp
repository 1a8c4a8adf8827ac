/*
 * Turns a time into the fixed-width UTC text of an HTTP date. Both public functions share one
 * formatter; httpDateNow() keeps its last result per thread, so no lock is needed.
 */
#include "server/http_date.hpp"

#include <algorithm>
#include <cstdio>

namespace server {

namespace {

constexpr std::size_t dateLength = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"

// Formats into out, which holds dateLength + 1 bytes. Own name tables: the locale must not
// change the text.
std::size_t format(std::time_t t, char* out) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // A time that can't be broken down gives length 0, hence an empty text.
  if (gmtime_r(&t, &tm) == nullptr) return 0;
  int n = std::snprintf(out, dateLength + 1, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                        tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // snprintf reports the length it wanted: a five-digit year gives 30, cut to the 29 characters
  // that fit.
  return n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), dateLength);
}

}  // namespace

std::string httpDate(std::time_t t) {
  char buf[dateLength + 1];
  return std::string(buf, format(t, buf));
}

// The view points into this thread's buffer, which a call in a later second overwrites.
std::string_view httpDateNow() {
  thread_local std::time_t second = -1;
  thread_local char buf[dateLength + 1];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != second) {
    length = format(now, buf);
    second = now;
  }
  return {buf, length};
}

}  // namespace server
