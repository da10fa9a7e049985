/*
 * Formats wall-clock times with strftime, in the local zone or in UTC, with whole seconds as the
 * finest unit.
 */
#include "core/time_format.h"

#include <cstdio>
#include <ctime>

namespace qv {
namespace {
std::string formatLocal(SystemTime t, const char* pattern) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &local);
  return std::string(buf, n);
}
}  // namespace

std::string formatTimestamp(SystemTime t) { return formatLocal(t, "%Y-%m-%d %H:%M:%S"); }
std::string formatClockTime(SystemTime t) { return formatLocal(t, "%H:%M:%S"); }

std::string formatRFC3339UTC(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

std::string formatRFC3339Local(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  // tm_gmtoff is the zone's offset east of UTC in seconds; 32400 gives +09:00.
  long offset = local.tm_gmtoff;
  // A zero offset is written as Z, as in formatRFC3339UTC.
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  int hours = static_cast<int>(offset / 3600);
  // For example -19800 becomes 19800 after the sign is taken, which is 5 hours and 30 minutes,
  // written -05:30.
  int minutes = static_cast<int>((offset % 3600) / 60);
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, hours, minutes);
  return out + zone;
}

}  // namespace qv
