/*
 * Picks a response content type, either from a fixed extension table or by looking at a body's
 * first bytes.
 */
#include "http/content_type.h"

#include <array>
#include <utility>

namespace qv::http {

std::string contentTypeByExtension(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> types{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".txt", "text/plain; charset=utf-8"},
      {".log", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".zip", "application/zip"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".bin", "application/octet-stream"},
  }};
  // A dot before the last slash belongs to a directory, so "a.d/file" has no extension. The
  // extension keeps its dot and is lowercased before lookup, so "LOGO.PNG" gives image/png.
  std::size_t dot = name.rfind('.');
  std::size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(name.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto [e, type] : types) {
    if (e == ext) return std::string(type);
  }
  return {};
}

std::string sniffContentType(std::string_view head) {
  // Only the first 512 bytes are looked at. Leading whitespace is skipped for the HTML checks but
  // not for the signature checks.
  std::string_view s = head.substr(0, 512);
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  std::string_view rest = s.substr(i);
  // The text is uppercased before comparing, so each prefix must be written in upper case.
  auto startsWithFold = [&](std::string_view prefix) {
    if (rest.size() < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k) {
      char c = rest[k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != prefix[k]) return false;
    }
    return true;
  };
  if (startsWithFold("<!DOCTYPE HTML") || startsWithFold("<HTML") || startsWithFold("<HEAD") ||
      startsWithFold("<BODY")) {
    return "text/html; charset=utf-8";
  }
  // Binary signatures are checked in order against the untrimmed head.
  if (s.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (s.starts_with("%PDF-")) return "application/pdf";
  if (s.starts_with("PK\x03\x04")) return "application/zip";
  // Any control byte other than newline, carriage return, tab, form feed or escape marks the body
  // as binary. Bytes of 0x80 and above and an empty head count as plain text.
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace qv::http
