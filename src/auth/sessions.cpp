/*
 * Keeps login sessions in a process-wide token table guarded by one mutex, and writes the matching
 * browser cookie. A token from generateToken becomes a table key in newSession. lookupSession
 * checks that key and slides its expiry, and deleteSession or clearAllSessions end sessions. Every
 * table access reads the time through nowLocked while holding the mutex.
 */
#include "auth/sessions.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "http/headers.h"

namespace qv::auth {
namespace {

struct SessionInfo {
  TimePoint Expires;
  Duration TTL;
};

std::mutex sessionsMu;
std::unordered_map<std::string, SessionInfo> sessions;
// An empty function means the system clock is used.
std::function<TimePoint()> sessionClock;

// Called with sessionsMu held, so a test's clock change never races a lookup.
TimePoint nowLocked() { return sessionClock ? sessionClock() : Clock::now(); }

}  // namespace

Result<std::string> generateToken() {
  unsigned char bytes[kTokenBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked, so the loop runs until all 32 are filled; an
    // interrupted call is retried.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read random bytes", errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    // High nibble first: the byte 0xa7 becomes "a7".
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0F]);
  }
  return token;
}

Result<std::string> newSession(Duration ttl) {
  // The token is made before the lock is taken, so a slow random source does not block lookups.
  auto token = generateToken();
  if (!token) return token;
  std::lock_guard lock(sessionsMu);
  TimePoint now = nowLocked();
  // Expired entries are pruned on every creation, so stale sessions survive only until the next
  // login.
  std::erase_if(sessions, [&](const auto& entry) { return entry.second.Expires < now; });
  sessions[*token] = SessionInfo{now + ttl, ttl};
  return token;
}

SessionLookup lookupSession(const std::string& token) {
  std::lock_guard lock(sessionsMu);
  TimePoint now = nowLocked();
  auto it = sessions.find(token);
  if (it == sessions.end()) return {};
  SessionInfo& info = it->second;
  // A session whose expiry equals now is still live; only a later time removes it.
  if (now > info.Expires) {
    sessions.erase(it);
    return {};
  }
  SessionLookup result{.found = true};
  // With a 24h TTL and 11h left, now + 12h passes the expiry, so the expiry becomes now + 24h.
  // With 13h left, nothing changes.
  if (now + info.TTL / 2 > info.Expires) {
    info.Expires = now + info.TTL;
    result.renewed = true;
  }
  result.expires = info.Expires;
  result.ttl = info.TTL;
  return result;
}

void deleteSession(const std::string& token) {
  std::lock_guard lock(sessionsMu);
  sessions.erase(token);
}

void clearAllSessions() {
  // Declared before the lock, so the old table is destroyed only after the lock is released.
  std::unordered_map<std::string, SessionInfo> old;
  std::lock_guard lock(sessionsMu);
  old.swap(sessions);
}

void setSessionClock(std::function<TimePoint()> clock) {
  std::lock_guard lock(sessionsMu);
  sessionClock = std::move(clock);
}

bool requestIsSecure(const http::Request& req) {
  return req.tls || http::equalFold(req.header("X-Forwarded-Proto"), "https");
}

void setAuthCookie(http::ResponseWriter& w, const http::Request& req, const std::string& token,
                   Duration ttl) {
  long long maxAge = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  std::string cookie = std::string(kAuthCookie) + "=" + token + "; Path=/";
  // Whole seconds, truncated: a 90-minute TTL gives 5400. A TTL under one second adds no Max-Age
  // at all, which leaves a browser-session cookie.
  if (maxAge > 0) cookie += "; Max-Age=" + std::to_string(maxAge);
  cookie += "; HttpOnly";
  if (requestIsSecure(req)) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  w.header().add("Set-Cookie", std::move(cookie));
}

void clearAuthCookie(http::ResponseWriter& w) {
  // Both a past Expires and Max-Age=0 are sent, so a browser that reads either one drops the
  // cookie.
  w.header().add("Set-Cookie", std::string(kAuthCookie) +
                                   "=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; "
                                   "Max-Age=0; HttpOnly; SameSite=Lax");
}

}  // namespace qv::auth
