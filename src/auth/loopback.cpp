/*
 * Decides whether a listen address, a Host header or a connection's peer address refers to this
 * machine. Each entry point strips ports and brackets in its own way, and all of them end in
 * isLoopbackName. That function accepts "localhost" in any letter case, or any text that inet_pton
 * parses as a loopback address.
 */
#include "auth/loopback.h"

#include <arpa/inet.h>

#include <optional>
#include <string>

#include "core/text.h"
#include "http/headers.h"

namespace qv::auth {
namespace {

// Removes every leading and trailing bracket, however many there are, so "[[::1]" becomes "::1";
// brackets inside the text are kept.
std::string_view trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

bool isLoopbackIP(std::string_view host) {
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool isLoopbackName(std::string_view host) {
  return http::equalFold(host, "localhost") || isLoopbackIP(host);
}

// "host:port" or "[host]:port" split at the port; nothing when the text has another form.
std::optional<std::string_view> hostOfHostPort(std::string_view s) {
  if (s.starts_with('[')) {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view host = s.substr(1, close - 1);
    std::string_view port = s.substr(close + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
    return host;
  }
  // Splits at the last colon. A bare IPv6 text like "::1" therefore leaves a host that still holds
  // colons and is rejected. An empty port, as in "host:", still yields "host".
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  if (host.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

bool isLoopbackBind(std::string_view bind) {
  std::string_view host = trimBrackets(trimSpace(bind));
  if (host.empty()) return false;
  return isLoopbackName(host);
}

bool isLoopbackHost(std::string_view hostHeader) {
  // Falls back to the whole value when no port can be split off, which is how an unbracketed "::1"
  // or a plain "localhost" still reaches the check.
  std::string_view host = hostOfHostPort(hostHeader).value_or(hostHeader);
  return isLoopbackName(trimBrackets(host));
}

std::string clientIP(const http::Request& req) {
  // A peer address of "[::1]:5000" yields "::1"; one without a port is only stripped of brackets.
  if (auto host = hostOfHostPort(req.remoteAddr)) return std::string(*host);
  return std::string(trimBrackets(req.remoteAddr));
}

bool requestIsLoopback(const http::Request& req) { return isLoopbackName(clientIP(req)); }

}  // namespace qv::auth
