/*
 * Formats text and numbers in the forms the system's messages use. quote walks the text one UTF-8
 * character at a time and escapes whatever is not printable. formatFloatV chooses exponent or
 * fixed form from the shortest round-trip digits, and shortDigest abbreviates long digests.
 */
#include "core/go_format.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "core/utf8.h"

namespace qv {
namespace {

// Printable in the sense of letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t cp) {
  // ASCII controls and DEL are not printable; everything else below 0x7F is.
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp < 0xA1) return false;   // C1 controls and no-break space
  if (cp == 0xAD) return false;  // soft hyphen
  // Separator and format characters, such as zero-width and special spaces, line and paragraph
  // separators and the byte order mark.
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
      (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF ||
      (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF)
    return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // The supplementary private use planes.
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len, valid] = decodeRune(text, i);
    // A byte that starts no valid sequence is written as \xNN and the walk moves on by one byte,
    // so later valid characters still decode.
    if (!valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintable(cp)) {
          // Copies the character's original len bytes.
          out.append(text.substr(i, len));
        } else if (cp < 0x80) {
          // Non-printable ASCII, e.g. U+0001 becomes \x01.
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          // For example U+F0000 becomes \U000f0000.
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string formatFloatV(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form tell the decimal exponent.
  char sci[64];
  // With no precision, to_chars gives the shortest digits that read back to the same value, e.g.
  // "1e+06" for 1000000.
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
  std::size_t e = s.find('e');
  int exp = 0;
  // Skips a '+' sign because from_chars does not accept one; "1.5e-05" gives -5.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  // For example 1000000 has exponent 6 and prints as 1e+06, while 0.0001 has exponent -4 and stays
  // fixed as 0.0001.
  if (exp < -4 || exp >= 6) {
    std::string mantissa(s.substr(0, e));
    // The exponent gets at least two digits, as in 1.5e-05.
    return fmt::format("{}e{}{:02d}", mantissa, exp < 0 ? '-' : '+', std::abs(exp));
  }
  // Only values with an exponent from -4 to 5 reach this point, so their fixed digits are short.
  char fixed[400];
  auto fres = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed);
  return std::string(fixed, fres.ptr);
}

std::string formatFixed1(double value) { return fmt::format("{:.1f}", value); }

std::string shortDigest(std::string_view digest) {
  // Counts bytes, not characters; a 17-byte digest becomes its first 8 bytes, the ellipsis and its
  // last 8.
  if (digest.size() <= 16) return std::string(digest);
  return std::string(digest.substr(0, 8)) + "…" + std::string(digest.substr(digest.size() - 8));
}

}  // namespace qv
