#pragma once

#include <cstddef>
#include <string_view>

namespace qv::auth {

// One decoded character: its code point (U+FFFD for a byte that starts no valid sequence)
// and how many bytes it took (1 for such a byte).
struct Rune {
  char32_t value;
  std::size_t size;
};
Rune decodeRune(std::string_view text, std::size_t at);

// Characters of a UTF-8 text; each invalid byte counts as one.
std::size_t runeCount(std::string_view text);

}  // namespace qv::auth
