#include "core/time_format.h"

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

}  // namespace qv
