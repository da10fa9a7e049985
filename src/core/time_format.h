#pragma once

#include <chrono>
#include <string>

namespace qv {

using SystemTime = std::chrono::system_clock::time_point;

// Local time as "2006-01-02 15:04:05" (session times, listings, disk readings).
std::string formatTimestamp(SystemTime t);
// Local time as "15:04:05" (log entries, last measurement).
std::string formatClockTime(SystemTime t);

}  // namespace qv
