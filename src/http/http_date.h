#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qv::http {

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string formatHTTPDate(std::time_t t);
// Accepts the three date forms of HTTP/1.1; nothing for anything else.
std::optional<std::time_t> parseHTTPDate(std::string_view text);

}  // namespace qv::http
