#pragma once

#include <string>
#include <string_view>

namespace qv::http {

// Content type for a file name's extension; empty when the extension is unknown.
std::string contentTypeByExtension(std::string_view name);
// A content type guessed from the first bytes of a body.
std::string sniffContentType(std::string_view head);

}  // namespace qv::http
