/*
 * Percent-decodes and percent-encodes paths and query strings, splits a raw query into decoded
 * key/value pairs, and normalises slash-separated paths. The public functions are thin wrappers
 * over one decoder and one encoder. They choose whether '+' stands for a blank and which reserved
 * characters stay literal. parseQuery runs both halves of each pair through the query decoder and
 * drops any pair where either half fails.
 */
#include "http/url.h"

namespace qv::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two characters after '%': in "a%4" (size 3, i = 1) i + 2 is 3, so the text
      // is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The two hex digits form one byte, e.g. "%2F" gives 2 * 16 + 15 = 47.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string escape(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (unreserved(c) || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      // Converting to unsigned keeps bytes of 0x80 and above from shifting as negative values, so
      // both nibbles index the table.
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> pathUnescape(std::string_view s) { return unescape(s, false); }
std::optional<std::string> queryUnescape(std::string_view s) { return unescape(s, true); }
std::string pathEscape(std::string_view s) { return escape(s, "/$&+,:;=@", false); }
std::string pathSegmentEscape(std::string_view s) { return escape(s, "$&+,:;=@", false); }
std::string queryEscape(std::string_view s) { return escape(s, "", true); }

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Without a further '&' this pair is the last one and raw becomes empty, ending the loop.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2" or a trailing '&', give nothing.
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    // A key with no '=' gets an empty value.
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                              : queryUnescape(pair.substr(eq + 1));
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // Using <= lets the empty segment after a trailing slash be visited; the loop always ends
  // through the break below.
  while (i <= p.size()) {
    std::size_t slash = p.find('/', i);
    std::string_view seg =
        p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    // A ".." with nothing before it is dropped, so "/../a" becomes "/a" and the path never rises
    // above the root.
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  // When every segment cancels out, e.g. "a/..", the result is "/" and no extra slash is appended.
  if (out.empty()) return "/";
  // For example, "a//b/./" gives "/a/b/".
  if (p.ends_with('/')) out.push_back('/');
  return out;
}

}  // namespace qv::http
