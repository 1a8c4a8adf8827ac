#pragma once
// The "Date" field: IMF-fixdate in UTC, "Sun, 06 Nov 1994 08:49:37 GMT".
#include <ctime>
#include <string>
#include <string_view>

namespace server {

std::string httpDate(std::time_t t);
// The current date text, formatted at most once a second per thread.
std::string_view httpDateNow();

}  // namespace server
