#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Removes leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string_view trimSpace(std::string_view s);
std::vector<std::string> splitString(std::string_view s, char sep);
// The text with the ASCII letters A-Z in lower case, every other byte as it is.
std::string asciiLower(std::string_view s);
// The text with & < > " ' written as HTML character references.
std::string htmlEscape(std::string_view s);

}  // namespace qv
