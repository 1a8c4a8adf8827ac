#pragma once
#include <string>

namespace os {

// Local time now as "YYYY-MM-DD HH:MM:SS". The zone comes from TZ, else the system's zone,
// fixed at first use; an unknown zone gives UTC.
std::string timeStamp();

// Local time now as "YYYY/MM/DD HH:MM:SS", for logger lines.
std::string logStamp();

}  // namespace os
