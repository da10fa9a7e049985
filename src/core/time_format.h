#pragma once

#include <chrono>
#include <string>

namespace qv {

using SystemTime = std::chrono::system_clock::time_point;

// Local time as "2006-01-02 15:04:05" (session times, listings, disk readings).
std::string formatTimestamp(SystemTime t);
// Local time as "15:04:05" (log entries, last measurement).
std::string formatClockTime(SystemTime t);
// RFC 3339 without fractions: "2006-01-02T15:04:05Z" in UTC, "2006-01-02T15:04:05+09:00" in the
// local zone ("Z" there too when the local offset is zero).
std::string formatRFC3339UTC(SystemTime t);
std::string formatRFC3339Local(SystemTime t);

}  // namespace qv
