/*
 * Decodes UTF-8 one character at a time. It rejects bad leading bytes, truncated sequences,
 * overlong forms, surrogates and values past U+10FFFF.
 */
#include "core/utf8.h"

namespace qv {

Rune decodeRune(std::string_view text, std::size_t at) {
  constexpr Rune invalid{0xFFFD, 1, false};
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(at);
  // An ASCII byte is its own code point.
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    // The first byte gives the length and its payload bits; min is the smallest value that needs
    // this length, so longer encodings are rejected.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  // A sequence that runs past the end of the text is invalid.
  if (at + len > text.size()) return invalid;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(at + k);
    if ((b & 0xC0) != 0x80) return invalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  // For example C0 80 decodes to 0, which is below min 0x80, and is rejected as overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
  return {cp, len};
}

std::size_t runeCount(std::string_view text) {
  std::size_t count = 0;
  // Each invalid byte has size 1, so the loop always advances.
  for (std::size_t i = 0; i < text.size(); i += decodeRune(text, i).size) ++count;
  return count;
}

}  // namespace qv
