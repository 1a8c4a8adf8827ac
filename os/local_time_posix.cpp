#include <mutex>

#include "os/local_time_format.hpp"

namespace os::detail {

std::string stampAt(std::time_t t, char dateSeparator) {
  // The zone is read once; glibc's localtime_r doesn't look at TZ again after that, so a
  // later change of TZ or of the system's zone isn't seen. A zone glibc can't load is UTC.
  static std::once_flag zoneRead;
  std::call_once(zoneRead, [] { tzset(); });
  std::tm parts{};
  if (localtime_r(&t, &parts) == nullptr) gmtime_r(&t, &parts);
  return formatStamp(parts, dateSeparator);
}

}  // namespace os::detail
