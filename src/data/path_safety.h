#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "http/request.h"

namespace qv::data {

// Resolves a session name and a file name from a request to a path inside base. Each must be
// one plain name after lexical cleaning: no "..", no slash or backslash, no NUL, not ".". An
// empty file name gives the session directory.
Result<std::string> validatePathSafe(const std::string& base, std::string_view session,
                                     std::string_view file);

// The data file named by a request's "session" and "file" query parameters, resolved inside the
// data directory; "Missing session or file parameter" when either is empty.
Result<std::string> requestedDataFile(const http::Request& req);

// The lexically shortest equivalent of a slash-separated path: no "." or empty segments, ".."
// resolved where possible; "." for an empty result.
std::string cleanLexicalPath(std::string_view path);

}  // namespace qv::data
