/*
 * Converts between time_t and HTTP dates in UTC, using gmtime_r with strftime in one direction and
 * strptime with timegm in the other.
 */
#include "http/http_date.h"

#include <cstring>

namespace qv::http {

std::string formatHTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::time_t> parseHTTPDate(std::string_view text) {
  std::string s(text);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    // A format counts only if it consumes the whole text; otherwise the next format is tried.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace qv::http
