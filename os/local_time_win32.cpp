#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>

#include "os/local_time_format.hpp"

namespace os::detail {
namespace {

// The system's time-zone settings, read at first use and kept; the rules of each year are
// taken from them once. The C runtime's localtime isn't used: it follows TZ.
class Zone {
 public:
  // The zone's rules for one year; false when the system has no zone.
  bool rulesFor(WORD year, TIME_ZONE_INFORMATION& tzi) {
    std::lock_guard lock(m_);
    if (!read_) {
      known_ = GetDynamicTimeZoneInformation(&dynamic_) != TIME_ZONE_ID_INVALID;
      read_ = true;
    }
    if (!known_) return false;
    auto it = years_.find(year);
    if (it == years_.end()) {
      TIME_ZONE_INFORMATION y{};
      if (!GetTimeZoneInformationForYear(year, &dynamic_, &y)) {
        // The zone's standing rules, which lead the dynamic ones.
        y.Bias = dynamic_.Bias;
        std::copy(std::begin(dynamic_.StandardName), std::end(dynamic_.StandardName), y.StandardName);
        y.StandardDate = dynamic_.StandardDate;
        y.StandardBias = dynamic_.StandardBias;
        std::copy(std::begin(dynamic_.DaylightName), std::end(dynamic_.DaylightName), y.DaylightName);
        y.DaylightDate = dynamic_.DaylightDate;
        y.DaylightBias = dynamic_.DaylightBias;
      }
      it = years_.emplace(year, y).first;
    }
    tzi = it->second;
    return true;
  }

 private:
  std::mutex m_;
  bool read_ = false;
  bool known_ = false;
  DYNAMIC_TIME_ZONE_INFORMATION dynamic_{};
  std::map<WORD, TIME_ZONE_INFORMATION> years_;
};

Zone& zone() {
  static Zone* z = new Zone;  // never destroyed: a logger line may come while the process exits
  return *z;
}

}  // namespace

std::string stampAt(std::time_t t, char dateSeparator) {
  // FILETIME counts 100 ns ticks from 1601-01-01.
  constexpr std::int64_t epochOffset = 11644473600LL;
  const auto ticks = static_cast<std::uint64_t>((static_cast<std::int64_t>(t) + epochOffset) * 10000000LL);
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!FileTimeToSystemTime(&ft, &utc)) return formatStamp(std::tm{}, dateSeparator);
  TIME_ZONE_INFORMATION tzi{};
  // Without a zone, UTC.
  if (!zone().rulesFor(utc.wYear, tzi) || !SystemTimeToTzSpecificLocalTime(&tzi, &utc, &local)) local = utc;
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
