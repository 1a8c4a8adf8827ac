#pragma once
// Internal to the OS seam: the pieces of local_time.hpp that can be tested without the clock.
#include <ctime>
#include <string>

namespace os::detail {

// "YYYY<sep>MM<sep>DD HH:MM:SS" from broken-down time, every field zero-padded.
std::string formatStamp(const std::tm& t, char dateSeparator);

// formatStamp of the instant t in the process's local zone.
std::string stampAt(std::time_t t, char dateSeparator);

}  // namespace os::detail
