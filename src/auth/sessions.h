#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/error.h"
#include "http/request.h"
#include "http/response.h"

namespace qv::auth {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

inline constexpr const char* kAuthCookie = "auth_token";
inline constexpr std::size_t kTokenBytes = 32;

// 32 bytes from the system's random source as 64 lowercase hex digits.
Result<std::string> generateToken();

// Creates a session that lives ttl from now (and prunes expired ones); returns its token.
Result<std::string> newSession(Duration ttl);

struct SessionLookup {
  bool found = false;
  bool renewed = false;  // less than half of the lifetime was left: it starts again from now
  TimePoint expires{};
  Duration ttl{};
};
// Finds a live session; an expired one is removed. Renewal slides the expiry by the TTL.
SessionLookup lookupSession(const std::string& token);
void deleteSession(const std::string& token);
void clearAllSessions();

// The clock of the session table; tests replace it to move time. Pass nullptr for the system
// clock. Not to be called while requests are being served.
void setSessionClock(std::function<TimePoint()> clock);

// The connection is TLS, or a proxy in front of us says the browser used https.
bool requestIsSecure(const http::Request& req);
// The session cookie: HttpOnly, SameSite=Lax, Max-Age = the lifetime in whole seconds, Secure
// only when the request is secure.
void setAuthCookie(http::ResponseWriter& w, const http::Request& req, const std::string& token,
                   Duration ttl);
// Tells the browser to drop the session cookie at once.
void clearAuthCookie(http::ResponseWriter& w);

}  // namespace qv::auth
