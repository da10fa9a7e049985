#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http {

// Decodes %XX escapes; nothing when an escape is malformed. '+' stays as it is.
std::optional<std::string> pathUnescape(std::string_view s);
// Like pathUnescape, and '+' becomes a blank.
std::optional<std::string> queryUnescape(std::string_view s);
// Escapes a path so that it reads back unchanged ('/' kept).
std::string pathEscape(std::string_view s);
// Escapes one path segment ('/' escaped too).
std::string pathSegmentEscape(std::string_view s);
// Escapes a query value (blank as '+').
std::string queryEscape(std::string_view s);

// key=value pairs of a query, decoded; pairs with malformed escapes are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);

// Shortest equivalent of a slash-separated path: no "." or ".." segments, no double slashes,
// always absolute; a trailing slash of the input is kept.
std::string cleanPath(std::string_view p);

}  // namespace qv::http
