#pragma once

#include <cstddef>
#include <string_view>

namespace qv {

// One decoded UTF-8 character: its code point and how many bytes it took. A byte that starts
// no valid sequence decodes as U+FFFD of one byte, marked not valid.
struct Rune {
  char32_t value;
  std::size_t size;
  bool valid = true;
};
Rune decodeRune(std::string_view text, std::size_t at);

// Characters of a UTF-8 text; each invalid byte counts as one.
std::size_t runeCount(std::string_view text);

}  // namespace qv
