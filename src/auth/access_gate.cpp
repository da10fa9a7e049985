/*
 * Decides whether a request may reach its handler and, when it may not, how to refuse it: paths
 * under "/api/" get JSON errors, other paths get redirects to the login or setup page. The
 * middleware checks three things in order: the public path list, whether a password is configured,
 * and then the session cookie. It reissues the cookie when the session lookup reports a renewal.
 * It also turns the sessionDays setting into the length of a remembered session.
 */
#include "auth/access_gate.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "auth/password_store.h"
#include "core/app_config.h"
#include "http/reply.h"

namespace qv::auth {

bool isPublicPath(std::string_view path) {
  static constexpr std::array<std::string_view, 6> kPublic = {
      "/login", "/setup", "/api/login", "/api/setup", "/api/logout", "/favicon.svg"};
  return std::find(kPublic.begin(), kPublic.end(), path) != kPublic.end();
}

bool isAPIPath(std::string_view path) { return path.starts_with("/api/"); }

void writeUnauthorized(http::ResponseWriter& w, const http::Request& req) {
  if (isAPIPath(req.path)) {
    http::writeJSON(w, 401, nlohmann::json{{"error", "Unauthorized"}});
  } else {
    http::redirect(req, w, "/login", 302);
  }
}

void writeSetupRequired(http::ResponseWriter& w, const http::Request& req) {
  if (isAPIPath(req.path)) {
    http::writeJSON(w, 403, nlohmann::json{{"error", "setup required"}, {"setupRequired", true}});
  } else {
    http::redirect(req, w, "/setup", 302);
  }
}

http::Handler authMiddleware(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    // Public paths pass before the setup check, so the setup and login pages stay reachable while
    // no password exists.
    if (isPublicPath(req.path)) {
      next(req, w);
      return;
    }
    if (!authConfigured()) {
      writeSetupRequired(w, req);
      return;
    }
    auto token = req.cookie(kAuthCookie);
    if (!token || token->empty()) {
      writeUnauthorized(w, req);
      return;
    }
    SessionLookup session = lookupSession(*token);
    if (!session.found) {
      writeUnauthorized(w, req);
      return;
    }
    if (session.renewed) setAuthCookie(w, req, *token, session.ttl);
    next(req, w);
  };
}

Duration rememberedSessionLifetime() {
  int days = appSettings().sessionDays;
  // Example: sessionDays 0 gives 30 days, and 400 is capped at 365 days.
  if (days < 1) days = 30;
  days = std::min(days, 365);
  return std::chrono::hours(24) * days;
}

}  // namespace qv::auth
