#include <windows.h>

#include <cstdint>
#include <mutex>

#include "os/local_time_format.hpp"

namespace os::detail {
namespace {

struct Zone {
  DYNAMIC_TIME_ZONE_INFORMATION info{};
  bool known = false;
};

// The system's time-zone settings, read once. The C runtime's localtime isn't used: it
// follows TZ.
const Zone& zone() {
  static Zone z;
  static std::once_flag read;
  std::call_once(read, [] { z.known = GetDynamicTimeZoneInformation(&z.info) != TIME_ZONE_ID_INVALID; });
  return z;
}

}  // namespace

std::string stampAt(std::time_t t, char dateSeparator) {
  // Seconds from 1601-01-01, the FILETIME epoch, in 100 ns ticks.
  constexpr std::int64_t epochOffset = 11644473600LL;
  const auto ticks = static_cast<std::uint64_t>((static_cast<std::int64_t>(t) + epochOffset) * 10000000LL);
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!FileTimeToSystemTime(&ft, &utc)) return formatStamp(std::tm{}, dateSeparator);
  const Zone& z = zone();
  // Without a zone, UTC.
  if (!z.known || !SystemTimeToTzSpecificLocalTimeEx(&z.info, &utc, &local)) local = utc;
  std::tm parts{};
  parts.tm_year = local.wYear - 1900;
  parts.tm_mon = local.wMonth - 1;
  parts.tm_mday = local.wDay;
  parts.tm_hour = local.wHour;
  parts.tm_min = local.wMinute;
  parts.tm_sec = local.wSecond;
  return formatStamp(parts, dateSeparator);
}

}  // namespace os::detail
